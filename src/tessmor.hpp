#pragma once
// Tessmor: the AWG instrument a user script holds for one AWG board.
//
// It owns its board (`handle()`, a belvane) for its whole life and keeps,
// per board channel, the last waveform, amplitude, offset, output switch and
// keep mode it set. `run` builds one SRAM image and one jump-table program
// from waveforms and a segment program and, for every selected channel,
// writes amplitude and offset, uploads both images, loads the DDS table and
// starts the channel with the run register.
//
// Channel numbers: `run`, the setters and `set_*` count board channels from
// 0 (`c_index`); `trig` and `play` count from 1.
//
// Amplitude and offset are fractions of full scale (amplitude 0..1, offset
// -1..1), sent as 16-bit codes (amplitude 0..32768, offset -32768..32767).
//
// Lost packets: a send that the transport refuses is logged by the board
// and reported back as false. A setter then leaves its cache as it was and
// returns false; `run` stops at once with ConnectionError carrying the
// board's error line, so no channel is started on a half-written state.
//
// Every operation runs on the caller's thread. The board serialises its own
// packets, but the caches here are not guarded: use one driver from one
// thread at a time.
//
// Beside `run`, each channel can hold a wave of its own (`set_waver`,
// `flash_wave`, `flash_all`), take a new jump-table program over the last
// run's SRAM image (`set_skelvin`), or play a long wave whose silences the
// sequencer waits through instead of SRAM (`set_waver_compressed`). Every
// upload path builds and checks all it will send (images, program, run
// register) before its first packet, and a packet the board could not send
// ends it with ConnectionError before the channel is started.

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Only declared here: a program that builds or reads the JSON documents of
// `run`, `readback` or `set_skelvin` includes <nlohmann/json.hpp> itself, and
// one that reaches into the board (`handle()`), the compiler or a Culmore
// includes their headers. What the driver needs of them stays in tessmor.cpp.
#include <nlohmann/json_fwd.hpp>

#include <ferrask/awg/arguments.hpp>
#include <ferrask/infrastructure/board_holder.hpp>
#include <ferrask/platform/optional_json.hpp>
#include <ferrask/platform/options.hpp>

namespace ferrask::infrastructure {
class TransportFactory;
}  // namespace ferrask::infrastructure
namespace ferrask::awg {
class belvane;
}  // namespace ferrask::awg
namespace ferrask::skelvin {
class Compiler;
}  // namespace ferrask::skelvin
namespace ferrask::wave {
class Culmore;
}  // namespace ferrask::wave

namespace ferrask::drivers {

using Json = nlohmann::ordered_json;
using WavePtr = std::shared_ptr<wave::Culmore>;
// One element of a list of waves: a ready waveform (kept under its own name)
// or samples in fractions of full scale (wrapped as "wave<position + 1>").
// A null waveform is reported on the driver's output and skipped.
using WaveItem = std::variant<WavePtr, std::vector<double>>;
// What `run` places in the SRAM image: none (32 zero samples as "wave1"),
// one waveform (its own name), samples ("wave1"), or a list of waves.
using WaveArg = std::variant<std::monostate, WavePtr, std::vector<double>, std::vector<WaveItem>>;

// Arguments of `run`. Integers refuse truth values and real numbers at
// compile time.
struct RunArgs {
    WaveArg wave = std::monostate{};
    // false: amplitude and offset only; no upload, DDS table or run register.
    bool execute = true;
    // The segment program, a JSON object. None: one wave segment "wave1"
    // playing "wave1" `wave_cycles` times. Never changed by run.
    platform::OptionalJson jt_settings = std::nullopt;
    // Board channels in processing order; none: every channel.
    std::optional<std::vector<std::int64_t>> channel = std::nullopt;
    std::optional<double> amplitude = std::nullopt;  // none: 1
    std::optional<double> offset = std::nullopt;     // none: 0
    // Sample shift of the waves run wraps itself; none: 1 on "v5", else 0.
    std::optional<int> rfsoc_flag = std::nullopt;
    awg::StrictInt jt_cycles = 0;   // program passes, 0 without end (0..65535)
    awg::StrictInt run_mode = 3;    // run register mode 0..3
    awg::StrictInt wave_cycles = 1; // count of the default program's segment
    // Upload bank (1 pong, else ping); the run register's bit stays 0.
    std::optional<awg::StrictInt> ping_pong = std::nullopt;
    awg::StrictInt keep_mode = 0;   // 0 last sample, 1 first sample, 2 zero
    bool transparent = false;       // forward through the transit device
    awg::StrictInt startdelay = 0;  // clocks from trigger to wave (0..65535)
    // Only read the board back and return its state.
    bool readback = false;
};

// The names scripts given to `Tessmor::waveform` bind their waves under.
// Every access holds the scope's lock, so scripts on several threads may use
// one scope; a script's several bindings are not one step, though, and
// scripts that bind the same name overwrite each other's waves.
class WaveScope {
public:
    void bind(std::string name, WaveArg wave);
    // The wave bound to `name`; nothing when the name is not bound.
    std::optional<WaveArg> find(const std::string& name) const;
    // True when the name was bound.
    bool unbind(const std::string& name);
    void clear();

private:
    mutable std::mutex mu_;
    std::map<std::string, WaveArg, std::less<>> waves_;
};

// A script that makes a wave: it runs with a scope and binds its wave there.
using WaveScript = std::function<void(WaveScope&)>;

// The envelope of `set_envelope`: one factor for every sample, or one per
// sample.
using Envelope = std::variant<double, std::vector<double>>;

// One piece of a wave cut by `split`: flag 1 a stretch that goes to SRAM,
// flag 0 a run of zero samples. Samples [start, end); a zero run that ends
// the wave may end past its last sample.
struct WavePiece {
    int flag = 1;
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const WavePiece&) const = default;
};

// Arguments of `set_waver_compressed`.
struct CompressedArgs {
    awg::StrictInt channel = 0;     // board channel, from 0
    awg::StrictInt run_mode = 3;    // run register mode 0..3
    awg::StrictInt startdelay = 0;  // clocks from trigger to wave (0..65535)
    awg::StrictInt jt_cycles = 0;   // program passes, 0 without end (0..65535)
};

// The run-register start commands `trig` and `play`.
struct StartArgs {
    // SRAM address at which the trigger fires; none: the board's default.
    awg::TriggerAddress trig_adr = std::monostate{};
    awg::StrictInt start_delay = 0;  // clocks from trigger to first sample
    awg::StrictInt cycles = 1;       // program passes, 0 without end
    awg::StrictInt cycle_delay = 0;  // clocks before each pass
    awg::StrictInt keep_mode = 0;
};

// One first-order IIR section: numerator {b0, b1}, denominator {a0, a1}.
struct IirSection {
    std::array<double, 2> b{};
    std::array<double, 2> a{};
    bool operator==(const IirSection&) const = default;
};

// A property value of `write` and `read`: a number (amplitude, offset), a
// flag (output), samples (waveform) or IIR sections.
using PropertyValue = std::variant<double, bool, std::vector<double>, std::vector<IirSection>>;

// A BoardHolder: the forwarding switch takes a driver for its board
// (`Transparent tp(tessmor)`).
class Tessmor : public infrastructure::BoardHolder {
public:
    // Peak volts of the older volt conversions.
    static constexpr double MAX_V = 0.408;

    // Builds the board named `host` (nothing is sent). Options: "log_level",
    // a level number or name (default ERROR): below WARNING, run prints its
    // tables to `out`; "logger" is replaced by the driver's own logger
    // (getLogger(host, log_level)); every option goes on to the board, the
    // level as its name. Raises ValueError "Problem creating logger for
    // <host>" for an existing logger without handlers (an existing one with
    // handlers is used after the warning "Logger for <host> already
    // exists"), ValueError "Invalid Log Level: <name>" for an unknown level,
    // TypeError for a level of another kind; board errors propagate.
    // `out` must outlive the driver.
    // Without a factory the board uses TransportFactory::standard(); without
    // `out`, standard output.
    explicit Tessmor(std::string host, Options options = {});
    Tessmor(std::string host, Options options, const infrastructure::TransportFactory& factory);
    Tessmor(std::string host, Options options, const infrastructure::TransportFactory& factory, std::ostream& out);
    // Closes the board's transport without sending anything.
    ~Tessmor();
    Tessmor(const Tessmor&) = delete;
    Tessmor& operator=(const Tessmor&) = delete;

    // ---- Life cycle.

    // Opens the board (no traffic); with `try_readback` asks for a readback
    // (1 s) up to `retry` times and logs "设备初始化成功，可以连接至设备" at
    // the first reply. When none came (also for retry <= 0) it closes the
    // driver (every channel reset) and raises ConnectionError
    // "无法连接至设备, 驱动程序关闭: <board, address, ports> …". Board errors during an attempt propagate
    // at once.
    void open(bool try_readback = true, std::int64_t retry = 3);
    // Resets every channel in order, then closes the board whatever happened,
    // then rethrows the first error a reset raised. A second call does
    // nothing.
    void close();
    bool closed() const noexcept { return closed_; }
    // The board's state decoded from one readback (1 s); nothing when the
    // board did not answer.
    platform::OptionalJson readback();

    // ---- Run.

    // Builds the images and runs them on the selected channels (see RunArgs).
    // Before the first packet it refuses, with these errors:
    //   AssertionError (empty) for run_mode outside 0..3, then keep_mode
    //   outside 0..2; TypeError for jt_settings that is no JSON object;
    //   the board's channel ValueError for any selected channel; the run
    //   register's errors for jt_cycles or startdelay outside 0..65535 and
    //   for a default trigger address the first wave leaves no room for;
    //   ValueError/OverflowError for a NaN/infinite amplitude or offset;
    //   the compiler's errors; ValueError for an image over 2047 pages;
    //   the DDS table's errors.
    // The driver's compiler is replaced only by a successful compile, and the
    // board's first-wave index is set then (also when execute is false).
    // A packet the board could not send ends run with ConnectionError
    // carrying the board's error line; that channel gets nothing more and
    // later channels nothing. Forwarding, when asked for, is on from before
    // the first packet until run returns or raises.
    // Readback mode returns the decoded readback (or nothing after a
    // time-out) and sends only the request; otherwise nothing is returned.
    // The arguments are taken by value: samples handed over by move become
    // the wave's own storage, uncopied.
    platform::OptionalJson run(RunArgs args = {});

    // ---- Channel settings. Each returns true when the board took the packet
    // (and then updates its cache), false when the send failed.

    // ValueError/OverflowError for a NaN/infinite value, then the board's
    // channel ValueError; nothing sent or cached.
    bool set_amplitude(double value, std::int64_t c_index);
    bool set_offset(double value, std::int64_t c_index);
    // Sends only when the switch changes: on plays the channel endlessly
    // (mode 3), off sends a mode-0 run register. IndexError "list index out of
    // range" for a channel outside 0..n_channels-1.
    bool set_output(bool value, std::int64_t c_index);
    // Stored only; used by the next flash or compressed upload. IndexError as
    // set_output.
    void set_keep_mode(std::int64_t keep_mode, std::int64_t c_index);
    // Loads the sections as filters 1, 2, ... of the channel. Every section
    // is checked first (at most 10 sections: AssertionError
    // "通道设置错误，值需为1-10的整型"; coefficients outside (-8, 8)), so a
    // refused value sends nothing. True when every packet went; sending stops
    // at the first lost packet.
    bool set_iir(std::span<const IirSection> value, std::int64_t c_index);
    // At most 65 coefficients (board errors otherwise); fewer are padded.
    bool set_fir(std::span<const double> value, std::int64_t c_index);

    // Codes of a fraction of full scale: value x 32768, truncated toward
    // zero, clamped to 0..32768 (amplitude) or -32768..32767 (offset). NaN
    // raises ValueError and an infinity OverflowError, naming the setting.
    static std::int64_t amplitudePercent2DoubleBytes(double value);
    static std::int64_t offsetPercent2DoubleBytes(double value);
    // Older volt conversions (MAX_V): peak-to-peak volts to the amplitude
    // code, volts to the offset code. The volts are clamped first (0..2 x
    // MAX_V, -MAX_V..MAX_V), so +inf gives the full-scale code and -inf the
    // lowest; NaN raises ValueError naming the setting.
    static std::int64_t amplitudeVppToInt(double value);
    static std::int64_t offsetVToInt(double value);

    // Run register of channel `ch` (counted from 1) in mode 1 (trig: play
    // and send the daisy-chain signal) or mode 3 (play: play after the
    // daisy-chain signal). Nothing is uploaded. Board errors before sending.
    bool trig(std::int64_t ch = 1, const StartArgs& args = {});
    bool play(std::int64_t ch, const StartArgs& args = {});

    // The usage text of the run register's arguments; sends nothing.
    static std::string help();

    // ---- Per-channel waves.

    // Stores `wave` (fractions of full scale) as channel `c_index`'s wave and
    // flashes it without end. The first call on a channel makes a Culmore
    // "array_waver" (shifted on "v5"); later calls replace its samples only.
    // IndexError for a channel outside 0..n_channels-1. Everything is built
    // and checked before the wave is stored (a NaN sample, the channel's
    // stored keep mode, an image over one channel's SRAM: nothing stored,
    // nothing sent). The wave stays stored when a packet is then lost, so
    // flash_wave can send it again.
    void set_waver(std::vector<double> wave, awg::StrictInt c_index);
    // Uploads channel `channel`'s (from 1) stored wave as a one-wave image
    // with a one-segment program "wave1" and plays it once (mode 1) or
    // without end (mode 2) with the channel's keep mode. Without a stored
    // wave it logs the warning "[<host>]-通道[<channel>]：尚未设置波形，无法烧写"
    // and sends nothing. Another mode uploads both images, logs
    // "无法识别的波形发送模式，跳过设置reg指令过程" and leaves the channel
    // stopped. Refused before anything: IndexError above n_channels, the
    // board's channel ValueError at 0 or below; then the compiler's errors,
    // ValueError for an image over one channel's SRAM and the run register's
    // errors. A lost packet raises ConnectionError.
    void flash_wave(std::int64_t channel, std::int64_t mode = 2);
    // flash_wave for channels 1..n_channels in order; the first error ends it.
    void flash_all(std::int64_t mode = 2);
    // Compiles `jt_settings` once with the last run's compiler (so it can
    // name only that run's waves) and uploads the program to each channel
    // (from 0; none: every channel) into bank `ping_pong` (none: 0). Nothing
    // else is sent: the channels keep their SRAM, first-wave index and run
    // state. The caller sees what compiling does to `jt_settings`
    // ("counters" removed, "index" set per segment). Refused before
    // anything: TypeError when jt_settings is no object; ValueError
    // "未知模式，ping_pong仅支持0,1"; the board's channel ValueError for any
    // channel; AttributeError "compiler is none: run() has not compiled a
    // program yet"; then the compiler's errors. A lost packet raises
    // ConnectionError (channels before it have the new program).
    void set_skelvin(Json& jt_settings, std::optional<std::vector<std::int64_t>> channel = std::nullopt,
                     std::optional<std::int64_t> ping_pong = std::nullopt);
    void set_skelvin(Json& jt_settings, std::int64_t channel, std::optional<std::int64_t> ping_pong = std::nullopt);

    // ---- Compressed upload.

    // Cuts `wave` into stretches for SRAM and zero runs the sequencer waits
    // through. A zero run is found where `zeros` (continuous_zeros_pts) zero
    // samples begin at a scanned position: positions advance in steps of 800
    // samples (waves up to 400000 samples), 4000 (up to 1000000) or 8000,
    // from the start and from the end of each zero run, and a run grows in
    // the same steps while the window from its start stays zero. Zeros
    // between scanned positions stay with the stretch before them. A wave of
    // at most `zeros` samples is one stretch. Linear in the wave's length.
    // ValueError for zeros below 1.
    std::vector<WavePiece> split(std::span<const double> wave) const;
    static std::vector<WavePiece> split(std::span<const double> wave, std::int64_t zeros);
    // Plays `wave` on one channel with its stretches in SRAM ("wave<k>", k
    // the piece's position from 1, each played once) and its zero runs as
    // idle segments ("blank<k>") of (end - start - 1) / d sequencer clocks,
    // d the samples per clock (32 on "v5", 8 elsewhere); a zero run that
    // ends the wave adds nothing. Sends the SRAM image, the program and the
    // run register with the channel's keep mode. A wave that is zero
    // everywhere is set_waver of 320 zeros instead (played without end).
    // Refused before anything: ValueError for an empty wave; the board's
    // channel ValueError; the run register's errors for run_mode, startdelay
    // and jt_cycles (also for an all-zero wave) and for the stored keep mode;
    // the compiler's errors (an idle of more than 2^20 - 2 clocks);
    // ValueError for an image over one channel's SRAM. Below WARNING the
    // SRAM table and the program are printed to `out`. A lost packet raises
    // ConnectionError and the channel is not started.
    void set_waver_compressed(std::span<const double> wave, const CompressedArgs& args = {});

    // ---- Waves made for run.

    // The one scope every driver's `waveform` runs its scripts with, for the
    // life of the process: what a script binds there stays for later scripts
    // and later calls, of this driver and of every other.
    static WaveScope& scriptScope();
    // Runs `script` with scriptScope(), then `run` with `args` and, as its
    // wave, what is bound to `key` then (nothing bound: run's default wave).
    // The script is a C++ callable: no script text is read or run anywhere.
    // TypeError before the script runs when `args.wave` is set (the wave
    // would be given twice) or the script is empty; an error of the script
    // reaches the caller and run is not called. run's result is dropped.
    void waveform(const WaveScript& script, const std::string& key = "wave", RunArgs args = {});
    // Runs `args` with the wave envelope × sin(2π freq t + phase), t = k ×
    // duration / N for k = 0..N-1, N = trunc(srate × duration) samples
    // (`duration` in seconds, `phase` in radians, `freq` in Hz). A vector
    // envelope holds N factors or one. Refused with nothing made or sent:
    // TypeError when `args.wave` is set; ValueError for a negative, NaN or
    // infinite duration, for "envelope of <N> samples exceeds one channel's
    // SRAM (1048064)", and for an envelope whose length is neither N nor 1.
    // NaN samples (from phase or freq) are refused by run before it sends.
    void set_envelope(const Envelope& envelope, double duration, double phase = 0, double freq = 1e9,
                      RunArgs args = {});

    // ---- Properties by name; `ch` counts channels from 1.

    // Sets one property of channel `ch`: "Waveform" (samples: set_waver),
    // "Amplitude" and "Offset" (numbers), "Output" (a flag), "IIR"
    // (sections). Any other name ("Marker1", "Marker2", "amplitude")
    // changes nothing, sends nothing and raises nothing. For a known name,
    // raises IndexError "list index out of range: …" saying channels count
    // from 1 for ch below 1 (also in read);
    // TypeError "属性<name>的值须为<kind>"
    // for a value of another kind; then the setter's errors (the board's
    // channel ValueError above n_channels for "Amplitude", "Offset" and
    // "IIR", IndexError for "Waveform" and "Output"). A packet the board
    // could not send raises ConnectionError with the cache unchanged.
    void write(std::string_view name, const PropertyValue& value, std::int64_t ch = 1);
    // The last value set for channel `ch`, from the caches (nothing is
    // sent): "Waveform" (the stored samples), "Amplitude", "Offset",
    // "Output"; nothing for any other name. IndexError for a channel outside
    // 1..n_channels; AttributeError "[<host>]-通道[<ch>]：尚未设置波形" for
    // "Waveform" of a channel without a wave.
    std::optional<PropertyValue> read(std::string_view name, std::int64_t ch = 1) const;

    // ---- Attributes.
    const std::string& host() const noexcept { return host_; }
    int log_level() const noexcept { return log_level_; }
    const platform::LoggerPtr& logger() const noexcept { return logger_; }
    awg::belvane& handle() noexcept { return *handle_; }
    const awg::belvane& handle() const noexcept { return *handle_; }
    // handle(), as the board base.
    infrastructure::Corvath& heldBoard() override;
    const std::string& version() const noexcept { return version_; }
    double srate() const noexcept { return srate_; }
    double clock() const noexcept { return clock_; }
    std::int64_t n_channels() const noexcept { return n_channels_; }
    const std::vector<WavePtr>& waves() const noexcept { return waves_; }
    const std::vector<double>& amplitudes() const noexcept { return amplitudes_; }
    const std::vector<double>& offsets() const noexcept { return offsets_; }
    const std::vector<bool>& outputs() const noexcept { return outputs_; }
    const std::vector<std::int64_t>& keep_mode() const noexcept { return keep_mode_; }
    // The compiler of the last successful run; null before one.
    const skelvin::Compiler* compiler() const noexcept { return compiler_.get(); }
    double continuous_zeros_thrd() const noexcept { return continuous_zeros_thrd_; }
    std::int64_t continuous_zeros_pts() const noexcept { return continuous_zeros_pts_; }

private:
    // Index into the per-channel lists; IndexError outside them.
    std::size_t slot(std::int64_t c_index) const;
    [[noreturn]] void lostPacket() const;
    // The handlers of one property name; null for a name that is none.
    struct Property;
    static const Property* property(std::string_view name);
    // ValueError when an image (behind the upload's prefix) overflows one
    // channel's SRAM.
    static void checkPages(const Bytes& sram_content);
    // Makes `index` the board's first-wave index, which the default trigger
    // address follows, and checks each run register under it; on refusal
    // the previous index is kept.
    void adoptFirstwave(std::int64_t index, std::span<const awg::RegArgs> registers);
    static awg::RegArgs startRegister(std::int64_t mode, std::int64_t ch, const StartArgs& args);
    // Images of a one-wave flash, built and checked.
    struct Flash {
        Bytes sram;
        Bytes jt;
        std::int64_t ch = 0;
        std::int64_t mode = 2;
    };
    Flash prepareFlash(const WavePtr& wave, std::int64_t ch, std::int64_t mode);
    void sendFlash(const Flash& flash);

    std::ostream& out_;
    std::string host_;
    int log_level_;
    platform::LoggerPtr logger_;
    std::unique_ptr<awg::belvane> handle_;
    std::string version_;
    double srate_;
    double clock_;
    std::int64_t n_channels_;
    std::vector<WavePtr> waves_;
    std::vector<double> amplitudes_;
    std::vector<double> offsets_;
    std::vector<bool> outputs_;
    std::vector<std::int64_t> keep_mode_;
    std::unique_ptr<skelvin::Compiler> compiler_;
    // run()'s SRAM image, kept so that each run writes into pages already
    // mapped instead of a fresh allocation.
    Bytes run_image_;
    double continuous_zeros_thrd_ = 1e-6;
    std::int64_t continuous_zeros_pts_;
    bool closed_ = false;
};

}  // namespace ferrask::drivers
