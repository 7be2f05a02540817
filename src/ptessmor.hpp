#pragma once
// PTessmor: the four-channel pulse AWG. One AWG board (belvane) on which each
// channel plays a short linear program: for every wave of the channel, an
// idle time (its trigger delay) and then the wave.
//
// A driver is built without a board; connect() names the board, builds it
// and checks it with readbacks. Between connect and start a script loads
// offsets, waves and trigger delays per channel, chooses run modes and play
// counts; start() sends one run register per channel, stop() and
// disconnect() stop channels.
//
// Channels count from 1 to TOTAL_CHANNEL in every public call; the board
// gets channel − 1. setRunMode and setCount also take 0 for all channels.
//
// Channel arguments are a ChannelSelection: one channel number, a list of
// channel numbers, or none. The guarded operations (start, stop,
// write_offset, write_wave, setTriggerDelays) and the two setters first run
// channel_check: a selection it refuses is logged at info level on the
// driver's logger and the call does nothing else, without an error.
// A selection the check accepts but the operation cannot use raises
// TypeError naming the argument: one number given to start or stop, a list
// given to write_offset, write_wave, setTriggerDelays, setRunMode or
// setCount.
//
// Run modes (setRunMode) and the run register start() sends for them:
//
//   mode  meaning                               board mode  cycle count
//   0     no output                             0           (default)
//   1     plays run-count times, no trigger     1           run count
//   2     plays run-count times per trigger     3           run count
//   3     endless, no trigger                   1           0
//   4     endless, per trigger                  3           0
//   5     one trigger, then the program loops   3           1
//   other stored, but start sends nothing for the channel
//
// In run mode 5 the program ends with a jump back to the image's first
// address, so the channel loops after one trigger.
//
// Not thread-safe: one caller at a time (the board itself is).

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <xtensor/xtensor.hpp>

// The board, its transports, the program and the SRAM image are only
// declared here: a program that reaches into them (`handle()`, `srmaers()`)
// includes their headers itself.
#include <ferrask/awg/arguments.hpp>
#include <ferrask/platform/options.hpp>

namespace ferrask::awg {
class belvane;
}  // namespace ferrask::awg
namespace ferrask::infrastructure {
class TransportFactory;
}  // namespace ferrask::infrastructure
namespace ferrask::skelvin {
class Skelvin;
}  // namespace ferrask::skelvin
namespace ferrask::sram {
class Sram;
}  // namespace ferrask::sram

namespace ferrask::drivers {

// A channel argument: none (std::nullopt), one channel number, or a list of
// them. Built implicitly from an integer of any width, from a braced list
// ({} is the empty list), or from a span or vector of integers of any width.
//
// Forms of a dynamic channel argument with no counterpart here: fixed pairs
// and other tuples, text, and single array scalars of integer widths other
// than 32 bits (all refused by the check's type branch), truth values
// (refused at compile time), elements that are not numbers, and the
// difference between a list and an integer array (both are lists here, so
// stop takes either). The only form the type branch still sees is none.
class ChannelSelection {
public:
    enum class Kind { None, Single, List };

    // An empty list ({} reads as one).
    ChannelSelection() = default;
    // None: refused by the check's type branch.
    ChannelSelection(std::nullopt_t) : kind_(Kind::None), text_("None") {}  // NOLINT: implicit on purpose
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    ChannelSelection(T ch) : kind_(Kind::Single), values_{clamp(ch)}, text_(std::to_string(shown(ch))) {}  // NOLINT
    ChannelSelection(bool) = delete;
    ChannelSelection(std::initializer_list<std::int64_t> list) : ChannelSelection(std::span(list.begin(), list.size())) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    ChannelSelection(std::span<const T> list) : kind_(Kind::List) {  // NOLINT
        values_.reserve(list.size());
        std::vector<decltype(shown(T{}))> numbers;
        numbers.reserve(list.size());
        for (T v : list) {
            values_.push_back(clamp(v));
            numbers.push_back(shown(v));
        }
        std::string text(1, '[');
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            if (i > 0) text.append(", ");
            text.append(std::to_string(numbers[i]));
        }
        text.push_back(']');
        text_ = std::move(text);
    }
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    ChannelSelection(const std::vector<T>& list) : ChannelSelection(std::span<const T>(list)) {}  // NOLINT

    Kind kind() const noexcept { return kind_; }
    // The channel numbers: one for Single, none for None.
    const std::vector<std::int64_t>& values() const noexcept { return values_; }
    // As the check's messages show it: "3", "[1, 3]", "[]", "None".
    const std::string& text() const noexcept { return text_; }

private:
    // Character-sized integers show as numbers too.
    template <std::integral T>
    static auto shown(T v) {
        if constexpr (std::is_signed_v<T>) {
            return static_cast<long long>(v);
        } else {
            return static_cast<unsigned long long>(v);
        }
    }
    // Numbers beyond 64 bits signed are out of range whatever they are.
    template <std::integral T>
    static std::int64_t clamp(T v) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (v > static_cast<T>(INT64_MAX)) return INT64_MAX;
        }
        return static_cast<std::int64_t>(v);
    }

    Kind kind_ = Kind::List;
    std::vector<std::int64_t> values_;
    std::string text_ = "[]";
};

struct ChannelCheck {
    bool valid = false;
    std::string message;
};

// Checks a channel argument against 1..total_count. One number is valid in
// range; a list when every element is (an empty list is valid); none never
// is. The message is given either way:
//   "[<func_name>]: 通道值参数值[<ch>]超出范围[1,<total_count>]，跳过过本次设置"
// or, for none,
//   "[<func_name>]: 通道参数类型[<class 'NoneType'>]异常，跳过本次设置".
ChannelCheck channel_check(std::string_view func_name, std::int64_t total_count, const ChannelSelection& ch);

class PTessmor {
public:
    static constexpr std::int64_t TOTAL_CHANNEL = 4;
    // Published constants; the driver does not read them.
    static constexpr std::int64_t MAX_AMP = 690;
    static constexpr double SRATE = 2e9;
    // Input amplitude units to fractions of full scale, by default.
    static constexpr double kDefaultAmpTransFactor = 2.355072463768116e-05;
    // Trigger delays count in clock cycles of this many nanoseconds.
    static constexpr std::int64_t kDelayCycleNs = 4;
    // The longest idle one program operation carries, in cycles.
    static constexpr std::int64_t kMaxIdleCycles = 0x7FFF;
    static constexpr std::int64_t kMaxRunCount = 0xFFFF;

    // `amp_trans_factor`: input units to fractions of full scale (ValueError
    // when not finite). `options`: "log_level" (default "INFO") names the
    // level of the driver's loggers; "samplerate" and "clock" (seconds) set
    // the SRAM image geometry (default 2e9 and 4e-9); every option goes on to
    // the board, its transport and the image and program builders, "logger"
    // replaced by the board logger at connect. `factory` builds the board's
    // transport (tests hand in their own); it must outlive the driver.
    // Builds no board and sends nothing; the logger is "temp" until connect.
    // Without a factory the board uses TransportFactory::standard().
    explicit PTessmor(double amp_trans_factor = kDefaultAmpTransFactor, Options options = {});
    PTessmor(double amp_trans_factor, Options options, const infrastructure::TransportFactory& factory);
    ~PTessmor();

    PTessmor(const PTessmor&) = delete;
    PTessmor& operator=(const PTessmor&) = delete;

    // Builds and opens the board named `host` with the driver's options and
    // its logger (getLogger(host, log_level); an existing logger with
    // handlers is reused with the warning "Logger for <host> already exists",
    // one without raises ValueError "Problem creating logger for <host>").
    // A board from an earlier connect is closed first. With `try_readback`,
    // up to `retry` readbacks (board channel 0, 1 s each): the first reply
    // logs "设备初始化成功，可以连接至设备"; none (also for retry <= 0) closes
    // the board, which stays the driver's board, and raises ConnectionError
    // "无法连接至设备, 驱动程序关闭: <board, address, ports> …". Errors of the board's construction
    // (unknown board, missing settings) reach the caller; the driver then
    // has no board.
    void connect(const std::string& host, bool try_readback = true, std::int64_t retry = 3);
    // Stops channels 1..4 (board channels 0..3, in order), then closes the
    // board. AttributeError before the first connect.
    void disconnect();

    // Stores `mode` for `channel` (0: all). A mode outside 0..5 logs
    // "[setRunMode]-未知模式码: <mode>" at info level and is stored all the
    // same. Sends nothing; the mode reaches the board at the next start and,
    // for mode 5's closing jump, at the next upload of the channel's program.
    void setRunMode(awg::StrictInt mode = 3, const ChannelSelection& channel = 0);
    // Stores the play count `n` for `channel` (0: all). A count outside
    // 1..65535 logs "[setCount]-运行次数<n>设置异常" at info level and is
    // stored all the same: 0 is sent as cycle count 0 (play without end),
    // and a count the run register refuses (negative, above 65535) raises
    // its error at the next start of a channel in run mode 1 or 2. Sends
    // nothing.
    void setCount(awg::StrictInt n, const ChannelSelection& channel = 0);

    // Sends each listed channel's run register, in the given order. An error
    // of the board (AttributeError without a board, the run register's
    // errors) ends the loop; the channels before it have started.
    void start(const ChannelSelection& channels);
    // Sends board mode 0 to each listed channel, in order. Run modes and
    // counts stay. AttributeError without a board.
    void stop(const ChannelSelection& channels);

    // Forgets every channel's waves, image and delays and returns run modes
    // to 2 and counts to 1. Then, with a board, resets each board channel
    // and gives it offset 0, channel after channel; a board error is logged
    // as "[initDAC]: 通道<c>初始化失败: <error>" and raised (later channels
    // are not reset). Without a board it does nothing more.
    void initDAC();

    // Sends the channel's offset code: offset × amp_trans_factor, limited to
    // -1..1, times 32767 truncated toward zero. ValueError for NaN before
    // anything is sent; AttributeError without a board.
    void write_offset(double offset, const ChannelSelection& channel);

    // Replaces the channel's waves: each wave (input units) becomes fractions
    // of full scale (× amp_trans_factor, limited to -1..1) and then 16-bit
    // samples, laid into a new SRAM image as "wave1", "wave2", ... When the
    // channel has trigger delays, its program is compiled too. Only then are
    // waves and image stored; the image is uploaded, and the program after
    // it. No wave or no sample at all: the warning
    // "[write_wave]:传入的波形数据为空，跳过设置", nothing changes. Errors of
    // the image or program (ValueError for a NaN sample or a program longer
    // than the jump table) leave the channel as it was. AttributeError
    // without a board (waves and image stored); ConnectionError
    // "[write_wave]: 通道<c>上传失败" when the board reports a failed upload
    // (it has logged why).
    void write_wave(std::span<const std::vector<double>> waves, const ChannelSelection& channel);
    void write_wave(std::initializer_list<std::vector<double>> waves, const ChannelSelection& channel) {
        write_wave(std::span(waves.begin(), waves.size()), channel);
    }
    // One wave per row.
    void write_wave(const xt::xtensor<double, 2>& waves, const ChannelSelection& channel);

    // Replaces the channel's trigger delays (nanoseconds, one per wave, in
    // wave order; fractions dropped). When the channel has an image, its
    // program is compiled, the delays stored, and the program uploaded. No
    // delay: the warning "[setTriggerDelays]:传入的波形数据为空，跳过设置",
    // nothing changes. ValueError, nothing changed, for a delay that is
    // negative, not finite or beyond 64 bits, and for a program longer than
    // the jump table. AttributeError without a board (delays stored);
    // ConnectionError "[setTriggerDelays]: 通道<c>上传失败" when the board
    // reports a failed upload.
    void setTriggerDelays(std::span<const double> delays, const ChannelSelection& channel);
    void setTriggerDelays(std::initializer_list<double> delays, const ChannelSelection& channel) {
        setTriggerDelays(std::span(delays.begin(), delays.size()), channel);
    }
    // Whole nanoseconds; the same refusals.
    void setTriggerDelays(std::span<const std::int64_t> delays, const ChannelSelection& channel);

    // ---- State.
    double amp_trans_factor() const noexcept { return amp_trans_factor_; }
    // Per channel (index = channel − 1); nothing when unset.
    const std::vector<std::optional<std::vector<std::vector<double>>>>& waves() const noexcept { return waves_; }
    const std::vector<std::shared_ptr<sram::Sram>>& srmaers() const noexcept { return srmaers_; }
    const std::vector<std::optional<std::vector<std::int64_t>>>& delays() const noexcept { return delays_; }
    const std::vector<std::int64_t>& run_counts() const noexcept { return run_counts_; }
    const std::vector<std::int64_t>& run_modes() const noexcept { return run_modes_; }
    const Options& kwargs() const noexcept { return kwargs_; }
    const std::string& log_level() const noexcept { return log_level_; }
    const platform::LoggerPtr& logger() const noexcept { return logger_; }
    // The board name of the last connect; nothing before.
    const std::optional<std::string>& host() const noexcept { return host_; }
    bool has_handle() const noexcept { return handle_ != nullptr; }
    // The board; AttributeError before a connect built one.
    awg::belvane& handle() const;

private:
    // The run register of board channel `ch` for its run mode and count.
    void reg_(std::int64_t ch);
    // The guarded form: false (message logged) when the check refuses.
    bool guard_(std::string_view func_name, const ChannelSelection& ch) const;
    // One channel number of a checked selection; TypeError naming `arg` for
    // a list.
    static std::int64_t single_(std::string_view func_name, std::string_view arg, const ChannelSelection& ch);
    std::vector<double> trans_waver_(std::span<const double> wave) const;
    void setDelays_(std::vector<std::int64_t> ns, std::int64_t c);
    std::shared_ptr<skelvin::Skelvin> compile_(const sram::Sram& image, std::size_t nwaves,
                                               std::vector<std::int64_t>& delays, std::int64_t run_mode) const;
    void flushSram_(std::string_view func_name, std::int64_t ch, std::span<const std::uint8_t> content);
    void flushOptTable_(std::string_view func_name, std::int64_t ch, const skelvin::Skelvin& optTable);

    double amp_trans_factor_;
    std::vector<std::optional<std::vector<std::vector<double>>>> waves_;
    std::vector<std::shared_ptr<sram::Sram>> srmaers_;
    std::vector<std::optional<std::vector<std::int64_t>>> delays_;
    std::vector<std::int64_t> run_counts_;
    std::vector<std::int64_t> run_modes_;
    Options kwargs_;
    std::string log_level_;
    platform::LoggerPtr logger_;
    std::optional<std::string> host_;
    const infrastructure::TransportFactory* factory_;
    std::unique_ptr<awg::belvane> handle_;
};

}  // namespace ferrask::drivers
