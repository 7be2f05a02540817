/*
 * Drives one AWG board: it turns waveforms and segment programs into an SRAM image and jump-table
 * bytes, uploads them per channel, and keeps host-side records of each channel's wave, levels,
 * output and keep mode. The upload paths share one order: place waves in a fresh Sram, compile the
 * program against it, check size and register values, adopt the first-wave index, and only then
 * send. In these paths a send that reports false becomes a ConnectionError through lostPacket. run
 * also leaves its compiler behind, and set_skelvin cannot work without it. Some calls count
 * channels from 0 and others from 1, so the conversions matter.
 */
#include <ferrask/tessmor.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ferrask/awg/belvane.hpp>
#include <ferrask/infrastructure/transparent.hpp>
#include <ferrask/infrastructure/transport_factory.hpp>
#include <ferrask/lvintrel.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/skelvin/compiler.hpp>
#include <ferrask/sram/sram.hpp>
#include <ferrask/wave/culmore.hpp>

namespace ferrask::drivers {

namespace {

constexpr std::string_view kRfsoc = awg::RFSOC_VERSION;
// The code for a fraction of 1.0. An amplitude may reach 32768 itself, while an offset stops at
// 32767, the top of the signed 16-bit range.
constexpr double kFullScale = 32768.0;
// Samples of the wave run plays when given none.
constexpr std::size_t kDefaultWaveSamples = 32;
// Pages one channel's SRAM holds, the upload's zero prefix included.
constexpr std::int64_t kPageBytes = 1024;

// An absent or null option means the error level. An unknown name raises ValueError, and a value
// that is neither integer nor string raises TypeError.
int levelOption(const Options& options) {
    const OptionValue* v = options.find("log_level");
    if (v == nullptr || std::holds_alternative<std::monostate>(*v)) return platform::levels::error;
    if (const auto* n = std::get_if<std::int64_t>(v)) return static_cast<int>(*n);
    if (const auto* name = std::get_if<std::string>(v)) {
        if (const auto level = platform::levelFromName(*name)) return *level;
        throw ValueError("Invalid Log Level: " + *name);
    }
    throw TypeError("log_level must be a level number or name");
}

// Rejects NaN, infinities, zero and negatives, so that the constructor can fall back to its own
// geometry.
bool usable(double v) { return std::isfinite(v) && v > 0; }

// A fraction's code: value x 32768 truncated toward zero, then clamped. The
// clamp runs on the real number so no out-of-range value reaches an integer.
std::int64_t code(const char* setting, double value, double scale, double lo, double hi) {
    // NaN compares false with both bounds below, so without this test it would slip past the clamp
    // into an integer cast that is undefined for it.
    if (std::isnan(value)) throw ValueError(fmt::format("{} {}: cannot convert float NaN to integer", setting, value));
    // Infinity is refused, whereas a finite value out of range is clamped: an amplitude of 1.5
    // becomes 49152 and then 32768.
    if (std::isinf(value)) {
        throw OverflowError(fmt::format("{} {}: cannot convert float infinity to integer", setting, value));
    }
    const double t = std::trunc(value * scale);
    if (t > hi) return static_cast<std::int64_t>(hi);
    if (t < lo) return static_cast<std::int64_t>(lo);
    return static_cast<std::int64_t>(t);
}

// A JSON value that counts as set: not null, false, zero or empty.
bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    // Json::empty() is false for a JSON string even when it has no characters, so the string
    // itself has to be asked.
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

const char* jsonKind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "None";
        case Json::value_t::string: return "str";
        case Json::value_t::array: return "list";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_float: return "float";
        // Signed and unsigned integers both arrive here and are reported as "int".
        default: return v.is_number() ? "int" : "object";
    }
}

}  // namespace

Tessmor::Tessmor(std::string host, Options options)
    : Tessmor(std::move(host), std::move(options), infrastructure::TransportFactory::standard(), std::cout) {}

Tessmor::Tessmor(std::string host, Options options, const infrastructure::TransportFactory& factory)
    : Tessmor(std::move(host), std::move(options), factory, std::cout) {}

// The other constructors end here. The logger's initialiser reads host_ and log_level_, so the
// class must declare those two before logger_: members are initialised in declaration order, not
// in the order of this list.
Tessmor::Tessmor(std::string host, Options options, const infrastructure::TransportFactory& factory,
                 std::ostream& out)
    : out_(out),
      host_(std::move(host)),
      log_level_(levelOption(options)),
      logger_(platform::ownLogger(host_, platform::levelName(log_level_))) {
    // The options have to be complete before the board is built below, because it receives them in
    // its constructor.
    options.set("logger", logger_);
    // The board and its transport read the level by name.
    options.set("log_level", platform::levelName(log_level_));
    handle_ = std::make_unique<awg::belvane>(host_, options, factory);
    version_ = handle_->version();
    const bool rfsoc = version_ == kRfsoc;
    srate_ = usable(handle_->srate()) ? handle_->srate() : (rfsoc ? 6.08e9 : 2e9);
    // Needs srate_ from the line above. The RFSoC fallback is 32 / 6.08e9, about 5.26 ns, so that
    // one clock holds 32 samples; on other boards 4 ns at 2e9 samples/s holds 8.
    clock_ = usable(handle_->clock()) ? handle_->clock() : (rfsoc ? 32 / srate_ : 4e-9);
    n_channels_ = handle_->n_channels() > 0 ? handle_->n_channels() : (rfsoc ? 8 : 4);
    const auto n = static_cast<std::size_t>(n_channels_);
    // One entry per channel, indexed from 0. These are host-side start values; no setter is called
    // here to send them.
    waves_.assign(n, nullptr);
    amplitudes_.assign(n, 2 * MAX_V);
    offsets_.assign(n, 0.0);
    outputs_.assign(n, true);
    keep_mode_.assign(n, 0);
    // Turns the zero-run threshold from seconds into samples at this board's rate, truncated.
    // split refuses a result below 1.
    continuous_zeros_pts_ = static_cast<std::int64_t>(continuous_zeros_thrd_ * srate_);
}

// Defaulted here, where the board and compiler types are complete, as a unique_ptr needs them to
// be for deletion. It does not call close() itself.
Tessmor::~Tessmor() = default;

// Bounds check for the per-channel vectors: valid indices run from 0 to n_channels_ - 1, so a
// channel counted from 1 must be reduced by one first.
std::size_t Tessmor::slot(std::int64_t c_index) const {
    if (c_index < 0 || c_index >= n_channels_) throw IndexError("list index out of range");
    return static_cast<std::size_t>(c_index);
}

// Never returns normally: callers write it after a failed send and rely on the throw to stop the
// sequence. The board's own failure text is preferred, with a general line when there is none.
void Tessmor::lostPacket() const {
    std::string line = handle_->lastFailure();
    if (line.empty()) line = "Send packet to board-" + host_ + " failed";
    throw ConnectionError(line);
}

void Tessmor::checkPages(const Bytes& sram_content) {
    // Adds the 1024-byte prefix and rounds up to whole pages. An image of 1024 bytes gives (1024 +
    // 1024 + 1023) / 1024 = 2 pages, and one of 1025 bytes gives 3. A count equal to the limit
    // still passes.
    const auto pages = (kPageBytes + static_cast<std::int64_t>(sram_content.size()) + kPageBytes - 1) / kPageBytes;
    if (pages > awg::SRAM_ADR_MAX) {
        throw ValueError(fmt::format("sram数据超出范围：{}页，每通道最多{}页", pages, awg::SRAM_ADR_MAX));
    }
}

// Sets the new index first so that checkReg judges the registers with it in place, and restores
// the previous index when one is refused. Callers run this after their other checks and before
// their first upload. With no registers the index is simply adopted.
void Tessmor::adoptFirstwave(std::int64_t index, std::span<const awg::RegArgs> registers) {
    const std::int64_t previous = handle_->firstwave_index();
    handle_->set_firstwave(index);
    try {
        for (const auto& r : registers) handle_->checkReg(r);
    } catch (...) {
        handle_->set_firstwave(previous);
        throw;
    }
}

// ---- life cycle

void Tessmor::open(bool try_readback, std::int64_t retry) {
    handle_->open();
    if (!try_readback) return;
    // A retry count of 0 or less asks the board nothing and goes straight to the failure below.
    for (std::int64_t i = 0; i < retry; ++i) {
        if (handle_->readback()) {
            logger_->info("设备初始化成功，可以连接至设备");
            return;
        }
    }
    // The connection is not left open behind the error. An exception thrown by close() itself
    // takes the place of the ConnectionError.
    close();
    throw ConnectionError(handle_->noAnswer(retry));
}

void Tessmor::close() {
    if (closed_) return;
    // Set before the work starts, so a close that fails part way is not run again by a later call.
    closed_ = true;
    // Holds the first error only. A channel that fails to reset stops neither the remaining resets
    // nor the closing of the board; the error is rethrown once all have been tried.
    std::exception_ptr first;
    for (std::int64_t c = 0; c < n_channels_; ++c) {
        try {
            handle_->reset(c);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    try {
        handle_->close();
    } catch (...) {
        if (!first) first = std::current_exception();
    }
    if (first) std::rethrow_exception(first);
}

platform::OptionalJson Tessmor::readback() { return handle_->registry().parseReadBack(handle_->readback()); }

// ---- run

platform::OptionalJson Tessmor::run(RunArgs a) {
    const std::int64_t run_mode = a.run_mode, keep_mode = a.keep_mode;
    if (run_mode < 0 || run_mode > 3) throw AssertionError("");
    if (keep_mode < 0 || keep_mode > 2) throw AssertionError("");
    const std::int64_t ping_pong = a.ping_pong.value_or(0);

    // The caller's program is never changed: the compiler works on a copy.
    Json program;
    // The default program plays "wave1", which is also the name given below to a bare sample list
    // and to a sample list in first place of a wave list.
    if (!a.jt_settings) {
        program = Json::object();
        program["wave1"] = Json{{"type", "wave"}, {"waveType", "wave1"}, {"count", a.wave_cycles.value}};
    } else if (!a.jt_settings->is_object()) {
        throw TypeError(fmt::format("jt_settings须为段程序字典，不能是{}", jsonKind(*a.jt_settings)));
    } else {
        program = *a.jt_settings;
    }

    // tp is declared before the scope that refers to it, so the scope is destroyed first. The
    // scope lasts until run returns or throws, and so covers the readback and every send below.
    infrastructure::Transparent tp(*handle_);
    std::optional<infrastructure::Transparent::Scope> forwarding;
    if (a.transparent) forwarding.emplace(tp);

    // A readback request ends the call here, with waves, channels and levels unused. The mode and
    // program-type checks above have already run.
    if (a.readback) return handle_->registry().parseReadBack(handle_->readback());

    std::vector<std::int64_t> channels;
    if (a.channel) {
        channels = *a.channel;
    } else {
        for (std::int64_t c = 0; c < n_channels_; ++c) channels.push_back(c);
    }
    // The whole list is checked before any send, so a bad channel at its end does not leave the
    // earlier ones already changed.
    for (const auto c : channels) {
        handle_->checkChannel(c);
        slot(c);
    }
    // One builder serves both the check before the upload and the real send at the end, so the
    // register that was checked is the one that goes out.
    const auto regArgs = [&](std::int64_t chn) {
        return awg::RegArgs{.mode = run_mode, .numcycles = a.jt_cycles, .startdelay = a.startdelay,
                            .channel = chn, .keep_mode = keep_mode};
    };
    const double amplitude = a.amplitude.value_or(1.0);
    const double offset = a.offset.value_or(0.0);
    // Called only for its exceptions: a NaN or infinite level is refused here, before anything
    // reaches the board. The next line does the same for the offset.
    amplitudePercent2DoubleBytes(amplitude);
    offsetPercent2DoubleBytes(offset);
    const int rfsoc_flag = a.rfsoc_flag.value_or(version_ == kRfsoc ? 1 : 0);

    // Works on the copy, so the caller keeps the entry. A "counters" that is null, zero, false or
    // empty is not removed.
    if (const auto it = program.find("counters"); it != program.end() && truthy(*it)) program.erase(it);

    sram::Sram sram(srate_, clock_, Options{{"logger", logger_}});
    if (auto* list = std::get_if<std::vector<WaveItem>>(&a.wave)) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            // In a list, a null waveform is reported on the output stream and skipped, and the
            // rest still play. A null passed as the only wave raises TypeError instead.
            if (const auto* ready = std::get_if<WavePtr>(&(*list)[i])) {
                if (!*ready) {
                    out_ << "Tessmor.run: 不支持的波形类型" << "NoneType" << "\n";
                    continue;
                }
                sram.addWave(*ready, 1);
            } else {
                // The name follows the position in the list, not the number of sample lists so
                // far: in a list of a ready waveform and then samples, the samples become "wave2".
                // Programs must use these names.
                sram.addWave(std::make_shared<wave::Culmore>(
                                 std::move(std::get<std::vector<double>>((*list)[i])),
                                 wave::CulmoreOptions{.name = fmt::format("wave{}", i + 1), .rfsoc_flag = rfsoc_flag}),
                             1);
            }
        }
    } else if (const auto* ready = std::get_if<WavePtr>(&a.wave)) {
        if (!*ready) throw TypeError("wave is a null waveform");
        sram.addWave(*ready, 1);
    } else {
        std::vector<double> samples;
        if (auto* s = std::get_if<std::vector<double>>(&a.wave)) {
            samples = std::move(*s);
        } else {
            // With no wave given, 32 zeros are played, exactly one BITWIDTH unit.
            samples.assign(kDefaultWaveSamples, 0.0);
        }
        sram.addWave(std::make_shared<wave::Culmore>(
                         std::move(samples), wave::CulmoreOptions{.name = "wave1", .rfsoc_flag = rfsoc_flag}),
                     1);
    }

    auto compiler = std::make_unique<skelvin::Compiler>(sram, out_);
    const skelvin::Skelvin jt = compiler->compile(program);
    const Bytes jt_content = jt.getSkelvinContent();
    // Built into a member so that repeated runs reuse its capacity. set_waver_compressed writes to
    // the same buffer, so the content is valid only until the next upload of either kind.
    sram.getSramContent(run_image_);
    const Bytes& sram_content = run_image_;
    checkPages(sram_content);
    // A rehearsal: the DDS load goes to checkDds instead of the board, so a refused value surfaces
    // before the first upload. The empty test also protects channels.front().
    if (a.execute && !channels.empty()) {
        compiler->set_dds([&](const skelvin::DdsLoadArgs& d) { handle_->checkDds(d); }, channels.front());
    }
    std::vector<awg::RegArgs> registers;
    // Without execute no run register will be sent, so none is checked.
    if (a.execute) {
        for (const auto c : channels) registers.push_back(regArgs(c));
    }
    adoptFirstwave(jt._firstwave_index, registers);
    // Replaced only once the program has passed its checks, so a refused run leaves the earlier
    // compiler in place for set_skelvin.
    compiler_ = std::move(compiler);

    if (log_level_ < platform::levels::warning) {
        sram.printSramTable(out_);
        jt.print(out_);
    }

    // Channels are served one after another, and the first lost packet throws: channels already
    // done keep their new content, later ones are untouched. Without execute only the levels are
    // sent and the keep mode recorded.
    for (const auto chn : channels) {
        keep_mode_[slot(chn)] = keep_mode;
        if (!set_amplitude(amplitude, chn)) lostPacket();
        if (!set_offset(offset, chn)) lostPacket();
        if (!a.execute) continue;
        if (!handle_->flushSramContent(sram_content, {.channel = chn, .ping_pong = ping_pong})) lostPacket();
        if (!handle_->flushSkelvinContent(jt_content, {.channel = chn, .ping_pong = ping_pong})) lostPacket();
        // Starts as false, so a set_dds that never calls back also counts as a lost packet.
        bool dds_sent = false;
        compiler_->set_dds([&](const skelvin::DdsLoadArgs& d) { dds_sent = handle_->dds_load(d); }, chn);
        if (!dds_sent) lostPacket();
        // The run register goes last because it can start playback; waves, jump table and DDS must
        // already be on the board.
        if (!handle_->reg(regArgs(chn))) lostPacket();
    }
    return std::nullopt;
}

infrastructure::Corvath& Tessmor::heldBoard() { return *handle_; }

// ---- channel settings

std::int64_t Tessmor::amplitudePercent2DoubleBytes(double value) {
    // 0.5 gives 16384, 1.0 gives 32768, and a negative fraction gives 0.
    return code("amplitude", value, kFullScale, 0, kFullScale);
}

std::int64_t Tessmor::offsetPercent2DoubleBytes(double value) {
    // -1.0 gives -32768, while 1.0 would give 32768 and is clamped to 32767.
    return code("offset", value, kFullScale, -kFullScale, kFullScale - 1);
}

// The volt conversions clamp before they convert, so an infinity is the
// full-scale or lowest code; only NaN, which no clamp orders, is refused.
std::int64_t Tessmor::amplitudeVppToInt(double value) {
    // Borrowed only for its NaN error; the scale and bounds passed here are never used.
    if (std::isnan(value)) return code("amplitude", value, 1, 0, 0);
    const double v = std::clamp(value, 0.0, 2 * MAX_V);
    // Maps 0 to 2 × MAX_V onto 0 to 32768, so a value of MAX_V gives 16384.
    return static_cast<std::int64_t>(std::trunc(v * kFullScale / (2 * MAX_V)));
}

std::int64_t Tessmor::offsetVToInt(double value) {
    if (std::isnan(value)) return code("offset", value, 1, 0, 0);
    const double v = std::clamp(value, -MAX_V, MAX_V);
    // The half step keeps both ends inside 16 bits after truncation toward zero: MAX_V gives
    // 32767.5 and so 32767, -MAX_V gives -32768.5 and so -32768, and 0 gives -0.5 and so 0.
    return static_cast<std::int64_t>(std::trunc(kFullScale * v / MAX_V - 0.5));
}

bool Tessmor::set_amplitude(double value, std::int64_t c_index) {
    // Converted first, so a NaN or infinity throws before anything is sent.
    const std::int64_t word = amplitudePercent2DoubleBytes(value);
    if (!handle_->updateParameter(awg::parameter::AMPLITUDE, word, c_index, 2)) return false;
    // Recorded only after the board took the word, so a lost packet leaves the old record. What is
    // kept is the fraction as given, not the clamped one: after setting 1.5, reading the property
    // returns 1.5.
    amplitudes_[slot(c_index)] = value;
    return true;
}

bool Tessmor::set_offset(double value, std::int64_t c_index) {
    const std::int64_t word = offsetPercent2DoubleBytes(value);
    if (!handle_->updateParameter(awg::parameter::OFFSET, word, c_index, 2)) return false;
    // As for the amplitude, the record holds the fraction as given and changes only after a
    // successful send.
    offsets_[slot(c_index)] = value;
    return true;
}

bool Tessmor::set_output(bool value, std::int64_t c_index) {
    const std::size_t i = slot(c_index);
    // The record starts as true, so switching on a channel that was never switched off sends
    // nothing.
    if (outputs_[i] == value) return true;
    // On is a mode 3 start with 0 cycles, which plays without end; off is mode 0. play counts
    // channels from 1 and the register from 0, hence the + 1 on one side only.
    const bool sent = value ? play(c_index + 1, {.cycles = 0}) : handle_->reg({.mode = 0, .channel = c_index});
    if (sent) outputs_[i] = value;
    return sent;
}

// Only recorded; nothing is sent. It takes effect with the next flash or compressed upload of the
// channel, and run overwrites it with its own keep mode.
void Tessmor::set_keep_mode(std::int64_t keep_mode, std::int64_t c_index) { keep_mode_[slot(c_index)] = keep_mode; }

bool Tessmor::set_iir(std::span<const IirSection> value, std::int64_t c_index) {
    // The board numbers sections 1..10; the first one past them is refused
    // here, before any section goes out.
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto& s = value[i];
        // Of each section only b[0], b[1] and a[1] are used, the last with its sign turned: a[1] =
        // -0.9 goes out as 0.9.
        handle_->checkIir(c_index, static_cast<std::int64_t>(i) + 1, s.b[0], s.b[1], -s.a[1]);
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto& s = value[i];
        // Must pass the same values as the check above. A lost packet stops here with the earlier
        // sections already loaded; an empty list sends nothing and returns true.
        if (!handle_->iir_filter_coe_load(c_index, static_cast<std::int64_t>(i) + 1, s.b[0], s.b[1], -s.a[1])) {
            return false;
        }
    }
    return true;
}

bool Tessmor::set_fir(std::span<const double> value, std::int64_t c_index) {
    return handle_->fir_filter_coe_load(c_index, value, out_);
}

// Takes a channel counted from 1 and stores it counted from 0. Callers that hold an index from 0
// add one first, as set_output and sendFlash do.
awg::RegArgs Tessmor::startRegister(std::int64_t mode, std::int64_t ch, const StartArgs& a) {
    return {.mode = mode, .numcycles = a.cycles, .numdelay = a.cycle_delay, .startdelay = a.start_delay,
            .channel = ch - 1, .keep_mode = a.keep_mode, .sramAdrTrig = a.trig_adr};
}

// Mode 1 runs as the main board and sends the daisy-chain signal, while play's mode 3 starts once
// that signal is received.
bool Tessmor::trig(std::int64_t ch, const StartArgs& a) { return handle_->reg(startRegister(1, ch, a)); }

bool Tessmor::play(std::int64_t ch, const StartArgs& a) { return handle_->reg(startRegister(3, ch, a)); }

std::string Tessmor::help() {
    return "reg(mode, numcycles=1, numdelay=0, sramAdrTrig=None, startdelay=0, channel=0, keep_mode=0,\n"
           "    marker_enable=0, ping_pong=0): the run register of one channel.\n"
           "  mode:          0 SRAM not run, the daisy-chain signal passed on;\n"
           "                 1 run SRAM as the main board and send the daisy-chain signal;\n"
           "                 2 test mode;\n"
           "                 3 subordinate: run SRAM after the daisy-chain signal is received.\n"
           "  numcycles:     passes through the jump table (0 without end).\n"
           "  numdelay:      delay in clock cycles before each pass through the jump table.\n"
           "  sramAdrTrig:   SRAM address at which the trigger fires: a decimal integer, 3 bytes\n"
           "                 holding the address big-endian, or big-endian hexadecimal text such\n"
           "                 as 'f2e1d0'.\n"
           "  startdelay:    clock cycles between the trigger being sent or received and the first\n"
           "                 sample.\n"
           "  channel:       board channel, default 0.\n"
           "  keep_mode:     level after the jump table ends: 0 the last sample, 1 the first\n"
           "                 sample, 2 zero. With very few SRAM samples (a dozen or two) keep modes\n"
           "                 other than 0 do not take effect.\n"
           "  marker_enable: 0 (default); 1 outputs the lowest data bit as a marker.\n"
           "  ping_pong:     0 ping, 1 pong, where the hardware supports it.\n";
}

// ---- per-channel waves

Tessmor::Flash Tessmor::prepareFlash(const WavePtr& wave, std::int64_t ch, std::int64_t mode) {
    // Does everything that can refuse the wave and leaves the sending to sendFlash. Here ch counts
    // from 0, and the wave must not be null, since its name is read below.
    sram::Sram sram(srate_, clock_, Options{{"logger", logger_}});
    sram.addWave(wave, 1);
    Flash f{.sram = sram.getSramContent(), .jt = {}, .ch = ch, .mode = mode};
    checkPages(f.sram);
    // The program is compiled before anything is uploaded, so a program the
    // compiler refuses leaves the channel's SRAM as it was.
    skelvin::Compiler compiler(sram, out_);
    Json program = Json::object();
    // The segment refers to the wave by its own name, the one under which addWave has just placed
    // it.
    program["wave1"] = Json{{"type", "wave"}, {"waveType", wave->name()}};
    const skelvin::Skelvin jt = compiler.compile(program);
    f.jt = jt.getSkelvinContent();
    std::vector<awg::RegArgs> registers;
    // Mode 1 plays once and mode 2 without end (0 cycles). Any other mode starts nothing, so there
    // is no register to check. This must stay equal to the register sendFlash sends through play,
    // or the check covers the wrong values.
    if (mode == 1 || mode == 2) {
        registers.push_back(startRegister(3, ch + 1, {.cycles = mode == 1 ? 1 : 0, .keep_mode = keep_mode_[slot(ch)]}));
    }
    adoptFirstwave(jt._firstwave_index, registers);
    return f;
}

void Tessmor::sendFlash(const Flash& f) {
    if (!handle_->flushSramContent(f.sram, {.channel = f.ch})) lostPacket();
    if (!handle_->flushSkelvinContent(f.jt, {.channel = f.ch})) lostPacket();
    // An unknown mode still uploads the wave and its jump table; only the start is left out, with
    // a warning.
    if (f.mode != 1 && f.mode != 2) {
        logger_->warning("无法识别的波形发送模式，跳过设置reg指令过程");
        return;
    }
    if (!play(f.ch + 1, {.cycles = f.mode == 1 ? 1 : 0, .keep_mode = keep_mode_[slot(f.ch)]})) lostPacket();
}

void Tessmor::set_waver(std::vector<double> wave, awg::StrictInt c_index) {
    const std::size_t i = slot(c_index);
    handle_->checkChannel(c_index);
    // Held as one shared constant vector, so the same samples can be given to the twin and then to
    // the stored wave.
    auto samples = std::make_shared<const std::vector<double>>(std::move(wave));
    WavePtr& stored = waves_[i];
    // The flash is built from a twin of what the channel will hold, so a
    // refused wave leaves the stored one untouched.
    auto twin = stored ? std::make_shared<wave::Culmore>(*stored)
                       : std::make_shared<wave::Culmore>(
                             samples, wave::CulmoreOptions{.rfsoc_flag = version_ == kRfsoc ? 1 : 0});
    twin->setWave(samples);
    // Mode 2: setting a wave also starts it, repeating without end under the channel's recorded
    // keep mode.
    const Flash f = prepareFlash(twin, c_index, 2);
    if (stored) {
        // An existing wave object is updated in place and not replaced, so whoever shares it sees
        // the new samples.
        stored->setWave(samples);
    } else {
        stored = std::move(twin);
    }
    // Sent after the wave is stored, so if a packet is lost here, flash_wave can send the same
    // wave again.
    sendFlash(f);
}

void Tessmor::flash_wave(std::int64_t channel, std::int64_t mode) {
    // This call counts channels from 1. Only the upper end is tested here; channel 0 becomes index
    // -1, which slot refuses.
    if (channel > n_channels_) throw IndexError("list index out of range");
    const std::int64_t ch = channel - 1;
    handle_->checkChannel(ch);
    const WavePtr& wave = waves_[slot(ch)];
    // An unset channel gives a warning and not an error, which lets flash_all pass over it and go
    // on.
    if (!wave) {
        logger_->warning(fmt::format("[{}]-通道[{}]：尚未设置波形，无法烧写", host_, channel));
        return;
    }
    sendFlash(prepareFlash(wave, ch, mode));
}

void Tessmor::flash_all(std::int64_t mode) {
    // An exception, such as a lost packet, ends the loop and leaves the later channels unsent.
    for (std::int64_t channel = 1; channel <= n_channels_; ++channel) flash_wave(channel, mode);
}

void Tessmor::set_skelvin(Json& jt_settings, std::int64_t channel, std::optional<std::int64_t> ping_pong) {
    set_skelvin(jt_settings, std::vector<std::int64_t>{channel}, ping_pong);
}

void Tessmor::set_skelvin(Json& jt_settings, std::optional<std::vector<std::int64_t>> channel,
                          std::optional<std::int64_t> ping_pong) {
    // Unlike run, this hands the caller's own program to the compiler and not a copy.
    if (!jt_settings.is_object()) {
        throw TypeError(fmt::format("jt_settings须为段程序字典，不能是{}", jsonKind(jt_settings)));
    }
    const std::int64_t bank = ping_pong.value_or(0);
    // A bank other than ping or pong would go out as ping without a word.
    if (bank != 0 && bank != 1) throw ValueError("未知模式，ping_pong仅支持0,1");
    std::vector<std::int64_t> channels;
    if (channel) {
        channels = std::move(*channel);
    } else {
        for (std::int64_t c = 0; c < n_channels_; ++c) channels.push_back(c);
    }
    for (const auto c : channels) handle_->checkChannel(c);
    // Only run fills compiler_. Flashes and compressed uploads use compilers of their own, so
    // after one of them this call still works with the compiler of the last run.
    if (!compiler_) throw AttributeError("compiler is none: run() has not compiled a program yet");
    // One compilation serves every channel: the program does not depend on
    // the channel, and a refused program then reaches none of them.
    const Bytes jt = compiler_->compile(jt_settings).getSkelvinContent();
    // Only the jump table is replaced; the channel's SRAM, levels and run register are not sent
    // again.
    for (const auto c : channels) {
        if (!handle_->flushSkelvinContent(jt, {.channel = c, .ping_pong = bank})) lostPacket();
    }
}

// ---- compressed upload

namespace {

// Every window the scan tests begins at the scan position, which only moves
// forward. So "is [a, b) all zero" is "does the first non-zero sample at or
// after a lie at or past b": one comparison, with that first non-zero sample
// found by a forward search that resumes where the last one ended. No
// sample is searched twice, so the whole cut is linear in the wave's length
// (and reads only the zero runs and the samples next to scanned positions).
class ZeroWindows {
public:
    explicit ZeroWindows(std::span<const double> wave) : wave_(wave), n_(static_cast<std::int64_t>(wave.size())) {}

    // The window is cut at the wave's end, so samples past it count as zero. If the first non-zero
    // sample at or after 2 is at 7, [2, 7) is all zero and [2, 8) is not.
    bool allZero(std::int64_t from, std::int64_t to) { return nonZeroFrom(from) >= std::min(to, n_); }

private:
    std::int64_t nonZeroFrom(std::int64_t from) {
        if (from < searched_ || from > found_) {
            // from must not exceed the wave's length. Negative zero counts as zero, while NaN
            // differs from 0.0 and so ends a run.
            const auto it = std::find_if(wave_.begin() + from, wave_.end(), [](double x) { return x != 0.0; });
            searched_ = from;
            found_ = it - wave_.begin();
        }
        return found_;
    }

    // Only a view: the caller's samples must outlive this object and stay unchanged, or the
    // remembered position is wrong.
    std::span<const double> wave_;
    std::int64_t n_;
    // No non-zero sample lies in [searched_, found_); found_ is one or n_.
    std::int64_t searched_ = 0;
    // Lies below any position, so the first query is certain to search.
    std::int64_t found_ = -1;
};

}  // namespace

std::vector<WavePiece> Tessmor::split(std::span<const double> wave) const {
    return split(wave, continuous_zeros_pts_);
}

std::vector<WavePiece> Tessmor::split(std::span<const double> wave, std::int64_t zeros) {
    // A window of no samples is always zero: the scan would stand still.
    if (zeros < 1) throw ValueError(fmt::format("continuous_zeros_pts须至少为1，当前为{}", zeros));
    const auto n = static_cast<std::int64_t>(wave.size());
    // A wave no longer than the threshold stays whole as one wave piece, whatever it holds; an
    // empty one gives {1, 0, 0}.
    if (n <= zeros) return {{1, 0, n}};
    // The scan tests a window only every step samples, coarser for long waves. A zero run shorter
    // than zeros + step - 1 samples can therefore be missed, and then simply stays inside a wave
    // piece.
    const std::int64_t step = n <= 400000 ? 800 : n <= 1000000 ? 4000 : 8000;
    ZeroWindows windows(wave);
    std::vector<WavePiece> pieces;
    std::int64_t start = 0, i = 0;
    while (i < n - zeros) {
        if (!windows.allZero(i, i + zeros)) {
            i += step;
            continue;
        }
        // Closes the wave piece before this zero run. When two zero runs meet, start equals i and
        // no empty piece is made.
        if (i > 0 && start != i) pieces.push_back({1, start, i});
        std::int64_t j = i + step;
        while (j < n && windows.allZero(i, j + zeros)) j += step;
        // The last j failed the test, so the run ends one step earlier. With zeros = 1000, step =
        // 800 and zeros from 500 up to 4000, i is 800, j stops at 3200 and the piece is [800,
        // 3400). Because windows are cut at the wave's end, a zero run that reaches it can get an
        // end beyond n; no piece follows such a run.
        const std::int64_t end = j - step + zeros;
        pieces.push_back({0, i, end});
        i = start = end;
    }
    // Whatever follows the last zero run is a wave piece, including a tail too short for another
    // window.
    if (start < n) pieces.push_back({1, start, n});
    return pieces;
}

void Tessmor::set_waver_compressed(std::span<const double> wave, const CompressedArgs& a) {
    if (wave.empty()) throw ValueError("wave没有采样点，无法压缩下发");
    const std::int64_t ch = a.channel;
    handle_->checkChannel(ch);
    awg::RegArgs reg{.mode = a.run_mode, .numcycles = a.jt_cycles, .startdelay = a.startdelay, .channel = ch,
                     .keep_mode = keep_mode_[slot(ch)]};
    // The register's own values are checked now, under a trigger address
    // that is always valid; the default one is checked once the program
    // gives the first wave.
    awg::RegArgs values = reg;
    values.sramAdrTrig = std::int64_t{0};
    handle_->checkReg(values);

    // split could otherwise leave a program with no wave in it. This route goes through set_waver,
    // so it stores the 320 zeros as the channel's wave and plays them without end, whatever cycles
    // or delay were asked for.
    if (std::all_of(wave.begin(), wave.end(), [](double x) { return x == 0.0; })) {
        set_waver(std::vector<double>(320, 0.0), ch);
        return;
    }
    const std::vector<WavePiece> pieces = split(wave);
    const int rfsoc_flag = version_ == kRfsoc ? 1 : 0;
    sram::Sram sram(srate_, clock_, Options{{"logger", logger_}});
    // Idle counts are sequencer clocks, each playing one SRAM address.
    const std::int64_t per_clock = sram.samplesPerAddress();
    Json program = Json::object();
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const WavePiece& p = pieces[k];
        if (p.flag == 1) {
            // Numbered by piece, so names stay unique but have gaps: wave, zeros, wave become
            // wave1, blank2, wave3.
            const std::string name = fmt::format("wave{}", k + 1);
            sram.addWave(std::make_shared<wave::Culmore>(
                             std::vector<double>(wave.begin() + p.start, wave.begin() + p.end),
                             wave::CulmoreOptions{.name = name, .rfsoc_flag = rfsoc_flag}),
                         1);
            program[name] = Json{{"type", "wave"}, {"waveType", name}, {"count", 1}};
        } else if (k + 1 < pieces.size()) {
            // The count is the run's clocks rounded up, less one: 2600 zeros at 8 samples per
            // address give 2599 / 8 = 324, and 2601 give 325. A zero run at the very end gets no
            // segment, so its end, which may lie past the wave, is never used.
            program[fmt::format("blank{}", k + 1)] =
                Json{{"type", "idle"}, {"count", (p.end - p.start - 1) / per_clock}};
        }
    }
    skelvin::Compiler compiler(sram, out_);
    const skelvin::Skelvin jt = compiler.compile(program);
    const Bytes jt_content = jt.getSkelvinContent();
    sram.getSramContent(run_image_);
    const Bytes& sram_content = run_image_;
    checkPages(sram_content);
    adoptFirstwave(jt._firstwave_index, std::span<const awg::RegArgs>(&reg, 1));
    if (log_level_ < platform::levels::warning) {
        sram.printSramTable(out_);
        jt.print(out_);
    }
    // SRAM and jump table go before the register that starts them. Unlike run, this sends no
    // amplitude, offset or DDS load, so the channel keeps those it has.
    if (!handle_->flushSramContent(sram_content, {.channel = ch})) lostPacket();
    if (!handle_->flushSkelvinContent(jt_content, {.channel = ch})) lostPacket();
    if (!handle_->reg(reg)) lostPacket();
}

// ---- waves made for run

void WaveScope::bind(std::string name, WaveArg wave) {
    const std::lock_guard lock(mu_);
    // Binding a name again replaces its earlier wave.
    waves_.insert_or_assign(std::move(name), std::move(wave));
}

std::optional<WaveArg> WaveScope::find(const std::string& name) const {
    const std::lock_guard lock(mu_);
    const auto it = waves_.find(name);
    if (it == waves_.end()) return std::nullopt;
    // A copy, made while the lock is still held, so the caller can use it while another thread
    // rebinds the name. A copied waveform pointer still refers to the same waveform.
    return it->second;
}

bool WaveScope::unbind(const std::string& name) {
    const std::lock_guard lock(mu_);
    return waves_.erase(name) > 0;
}

void WaveScope::clear() {
    const std::lock_guard lock(mu_);
    waves_.clear();
}

WaveScope& Tessmor::scriptScope() {
    // One scope for the whole process, shared by all drivers. Names bound by one script stay until
    // they are unbound, replaced or cleared, so a later script can build on them.
    static WaveScope scope;
    return scope;
}

void Tessmor::waveform(const WaveScript& script, const std::string& key, RunArgs args) {
    // The wave comes from the script, so a caller that also supplies one is refused before the
    // script runs.
    if (!std::holds_alternative<std::monostate>(args.wave)) {
        throw TypeError("waveform() got multiple values for argument 'wave'");
    }
    if (!script) throw TypeError("waveform须为可调用的波形脚本");
    WaveScope& scope = scriptScope();
    script(scope);
    // A key that nobody bound is no error: args.wave stays empty and run plays its default zeros.
    // A key left by an earlier script is found as well.
    if (auto wave = scope.find(key)) args.wave = std::move(*wave);
    run(std::move(args));
}

void Tessmor::set_envelope(const Envelope& envelope, double duration, double phase, double freq, RunArgs args) {
    if (!std::holds_alternative<std::monostate>(args.wave)) {
        throw TypeError("set_envelope() got multiple values for argument 'wave'");
    }
    // Written as a negated comparison so that NaN is refused too.
    if (!(duration >= 0) || std::isinf(duration)) {
        throw ValueError(fmt::format("duration须为非负有限秒数，当前为{}", duration));
    }
    // One channel's SRAM after the upload's prefix, in samples.
    constexpr std::int64_t kMaxSamples = (awg::SRAM_ADR_MAX * kPageBytes - awg::PREFIX_LENGTH) / 2;
    // Kept as a double until the limit is checked, since converting a huge value to an integer
    // first would be undefined.
    const double samples = std::trunc(srate_ * duration);
    if (!(samples <= static_cast<double>(kMaxSamples))) {
        throw ValueError(
            fmt::format("envelope of {:.0f} samples exceeds one channel's SRAM ({})", samples, kMaxSamples));
    }
    const auto n = static_cast<std::size_t>(samples);
    const auto* factors = std::get_if<std::vector<double>>(&envelope);
    // A list must match the sample count exactly, except that a list of one value acts as a
    // constant envelope.
    if (factors && factors->size() != n && factors->size() != 1) {
        throw ValueError(fmt::format("envelope of {} samples does not match the carrier's {} samples",
                                     factors->size(), n));
    }
    std::vector<double> wave(n);
    // The samples divide the duration evenly and need not sit at 1 / srate_: 10.3 ns at 2e9
    // samples/s truncates to 20 samples, spaced 0.515 ns and not 0.5 ns. The test avoids dividing
    // by zero when no sample fits.
    const double step = n > 0 ? duration / static_cast<double>(n) : 0.0;
    const double omega = 2 * M_PI * freq;
    for (std::size_t k = 0; k < n; ++k) {
        const double factor = factors ? (*factors)[factors->size() == 1 ? 0 : k] : std::get<double>(envelope);
        wave[k] = factor * std::sin(omega * (static_cast<double>(k) * step) + phase);
    }
    args.wave = std::move(wave);
    run(std::move(args));
}

// ---- properties by name

namespace {

// Indexed by the position of an alternative in PropertyValue, so the two must keep the same order
// or the error text names the wrong kind.
constexpr const char* kKindNames[] = {"number", "flag", "samples", "IIR sections"};

// Counts through the alternatives until T matches. A T that PropertyValue lacks fails to compile,
// as the search runs past the last alternative.
template <typename T, std::size_t I = 0>
constexpr std::size_t kindIndex() {
    if constexpr (std::is_same_v<T, std::variant_alternative_t<I, PropertyValue>>) {
        return I;
    } else {
        return kindIndex<T, I + 1>();
    }
}

template <typename T>
const T& propertyOf(std::string_view name, const PropertyValue& value) {
    // Only the exact alternative is accepted: a flag is not taken as a number, nor a number as a
    // flag.
    if (const T* v = std::get_if<T>(&value)) return *v;
    throw TypeError(fmt::format("属性{}的值须为{}，不能是{}", name, kKindNames[kindIndex<T>()], kKindNames[value.index()]));
}

}  // namespace

struct Tessmor::Property {
    std::string_view name;
    // The name is passed along only for the error text. A write reports failure by throwing, as it
    // has no result.
    void (*write)(Tessmor&, std::string_view, const PropertyValue&, std::int64_t c_index);
    // Null: the name is write-only.
    std::optional<PropertyValue> (*read)(const Tessmor&, std::int64_t c_index);
};

// Maps a name, matched exactly, to its handlers. The table is static, so the returned pointer
// stays valid; the lambdas capture nothing, which lets them become plain function pointers.
// Handlers take channels counted from 0.
const Tessmor::Property* Tessmor::property(std::string_view name) {
    static constexpr Property kTable[] = {
        {"Waveform",
         [](Tessmor& t, std::string_view n, const PropertyValue& v, std::int64_t c) {
             // Not a mere assignment: it uploads the wave and starts it.
             t.set_waver(propertyOf<std::vector<double>>(n, v), c);
         },
         [](const Tessmor& t, std::int64_t c) -> std::optional<PropertyValue> {
             const WavePtr& w = t.waves_[t.slot(c)];
             if (!w) throw AttributeError(fmt::format("[{}]-通道[{}]：尚未设置波形", t.host_, c + 1));
             // Returns a copy of the samples, so the caller cannot change the stored wave through
             // it.
             return *w->getWave();
         }},
        {"Amplitude",
         [](Tessmor& t, std::string_view n, const PropertyValue& v, std::int64_t c) {
             // The setters return false on a lost packet; by name, that becomes a ConnectionError.
             if (!t.set_amplitude(propertyOf<double>(n, v), c)) t.lostPacket();
         },
         [](const Tessmor& t, std::int64_t c) -> std::optional<PropertyValue> { return t.amplitudes_[t.slot(c)]; }},
        {"Offset",
         [](Tessmor& t, std::string_view n, const PropertyValue& v, std::int64_t c) {
             if (!t.set_offset(propertyOf<double>(n, v), c)) t.lostPacket();
         },
         [](const Tessmor& t, std::int64_t c) -> std::optional<PropertyValue> { return t.offsets_[t.slot(c)]; }},
        {"Output",
         [](Tessmor& t, std::string_view n, const PropertyValue& v, std::int64_t c) {
             if (!t.set_output(propertyOf<bool>(n, v), c)) t.lostPacket();
         },
         [](const Tessmor& t, std::int64_t c) -> std::optional<PropertyValue> {
             // The cast yields a plain bool whatever the vector's element type, so the result
             // holds the flag alternative.
             return static_cast<bool>(t.outputs_[t.slot(c)]);
         }},
        {"IIR",
         [](Tessmor& t, std::string_view n, const PropertyValue& v, std::int64_t c) {
             if (!t.set_iir(propertyOf<std::vector<IirSection>>(n, v), c)) t.lostPacket();
         },
         nullptr},
    };
    for (const Property& p : kTable) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

namespace {

[[noreturn]] void channelFromOne(std::string_view name, std::int64_t ch) {
    throw IndexError(fmt::format("list index out of range: channels count from 1 here, {} got channel {}", name, ch));
}

}  // namespace

void Tessmor::write(std::string_view name, const PropertyValue& value, std::int64_t ch) {
    const Property* p = property(name);
    // A name outside the table ("Marker1" among them) changes nothing,
    // sends nothing and raises nothing, whatever the channel.
    if (p == nullptr) return;
    // Tested before the subtraction so that the message shows the caller's number. Channels past
    // the last are left to the handlers.
    if (ch < 1) channelFromOne(name, ch);
    p->write(*this, name, value, ch - 1);
}

std::optional<PropertyValue> Tessmor::read(std::string_view name, std::int64_t ch) const {
    // Here the channel is tested before the name, so a channel below 1 raises even for an unknown
    // name, where write would ignore the call.
    if (ch < 1) channelFromOne(name, ch);
    const Property* p = property(name);
    // An unknown name and a write-only one such as "IIR" look the same to the caller: no value and
    // no error.
    if (p == nullptr || p->read == nullptr) return std::nullopt;
    return p->read(*this, ch - 1);
}

}  // namespace ferrask::drivers
