/*
 * Holds the waves, delays, run modes and counts of four channels and turns them into board uploads
 * and register writes. write_wave and setTriggerDelays may come in either order: whichever
 * completes the pair of image and delays compiles the channel's program, and both build everything
 * before they store it and store before they upload. Run modes and counts are only stored until
 * start reads them, except that compiling also looks at the run mode. Public methods check a
 * channel counted from 1 and subtract 1 for the vectors and the board. Whatever reaches the board
 * goes through handle_, which connect creates.
 */
#include <ferrask/ptessmor.hpp>

#include <algorithm>
#include <cmath>
#include <exception>

#include <fmt/format.h>
#include <xtensor/xview.hpp>

#include <ferrask/awg/belvane.hpp>
#include <ferrask/awg/parameter.hpp>
#include <ferrask/infrastructure/transport_factory.hpp>
#include <ferrask/lvintrel.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logger.hpp>
#include <ferrask/skelvin/common.hpp>
#include <ferrask/skelvin/sentrow.hpp>
#include <ferrask/skelvin/skelvin.hpp>
#include <ferrask/sram/sram.hpp>
#include <ferrask/wave/culmore.hpp>

namespace ferrask::drivers {

namespace {

constexpr const char* kNoHandle = "'PTessmor' object has no attribute 'handle'";
// The jump table's capacity in entries, which the board's upload holds too.
constexpr std::int64_t kMaxProgramEntries = awg::SRAM_ADR_MAX;
constexpr double kFullScaleCode = 32767.0;

// Takes an index counted from 0 that has already been checked; a negative one would wrap to a huge
// value.
std::size_t slot(std::int64_t ch) { return static_cast<std::size_t>(ch); }

}  // namespace

ChannelCheck channel_check(std::string_view func_name, std::int64_t total_count, const ChannelSelection& ch) {
    ChannelCheck out;
    out.message = fmt::format("[{}]: 通道值参数值[{}]超出范围[1,{}]，跳过过本次设置", func_name, ch.text(), total_count);
    if (ch.kind() == ChannelSelection::Kind::None) {
        out.message = fmt::format("[{}]: 通道参数类型[{}]异常，跳过本次设置", func_name, "<class 'NoneType'>");
        return out;
    }
    // all_of is true for an empty list, so start({}) passes the check and sends nothing.
    out.valid = std::all_of(ch.values().begin(), ch.values().end(),
                            [&](std::int64_t e) { return e >= 1 && e <= total_count; });
    return out;
}

PTessmor::PTessmor(double amp_trans_factor, Options options)
    : PTessmor(amp_trans_factor, std::move(options), infrastructure::TransportFactory::standard()) {}

// log_level_ is read from kwargs_, so kwargs_ must stay declared before it in the class: members
// are initialised in declaration order, not in the order of this list.
PTessmor::PTessmor(double amp_trans_factor, Options options, const infrastructure::TransportFactory& factory)
    : amp_trans_factor_(amp_trans_factor),
      waves_(TOTAL_CHANNEL),
      srmaers_(TOTAL_CHANNEL),
      delays_(TOTAL_CHANNEL),
      run_counts_(TOTAL_CHANNEL, 1),
      run_modes_(TOTAL_CHANNEL, 2),
      kwargs_(std::move(options)),
      log_level_(kwargs_.getString("log_level", "INFO")),
      factory_(&factory) {
    // Every offset and sample is scaled by it: a NaN would reach an integer
    // conversion.
    if (!std::isfinite(amp_trans_factor_)) {
        throw ValueError(fmt::format("amp_trans_factor需为有限数值：{}", amp_trans_factor_));
    }
    logger_ = platform::getLogger("temp", log_level_).second;
}

// Defined here because the header only declares belvane, and unique_ptr needs the complete type to
// delete it.
PTessmor::~PTessmor() = default;

awg::belvane& PTessmor::handle() const {
    if (!handle_) throw AttributeError(kNoHandle);
    return *handle_;
}

// ---- connection

void PTessmor::connect(const std::string& host, bool try_readback, std::int64_t retry) {
    host_ = host;
    logger_ = platform::ownLogger(host, log_level_);
    // The board is built from kwargs_, so the logger has to be in there before the construction
    // below.
    kwargs_.set("logger", logger_);
    // The earlier board's transport would stay open (and, over UDP, keep its
    // local port) under the new one.
    if (handle_) {
        handle_->close();
        // Emptied before the new board is built: if that construction throws, handle() reports a
        // missing board instead of returning the closed one.
        handle_.reset();
    }
    handle_ = std::make_unique<awg::belvane>(host, kwargs_, *factory_);
    handle_->open();
    if (!try_readback) return;
    for (std::int64_t i = 0; i < retry; ++i) {
        if (handle_->readback()) {
            logger_->info("设备初始化成功，可以连接至设备");
            return;
        }
    }
    // Closed but not released, since noAnswer is still asked of this object for the error text.
    handle_->close();
    throw ConnectionError(handle_->noAnswer(retry));
}

void PTessmor::disconnect() {
    // The registers go out while the board is still open. The braces make a list, the only kind
    // stop accepts.
    stop({1, 2, 3, 4});
    handle().close();
}

// ---- channel arguments

bool PTessmor::guard_(std::string_view func_name, const ChannelSelection& ch) const {
    const auto check = channel_check(func_name, TOTAL_CHANNEL, ch);
    if (!check.valid) logger_->info(check.message);
    return check.valid;
}

std::int64_t PTessmor::single_(std::string_view func_name, std::string_view arg, const ChannelSelection& ch) {
    // Callers run guard_ first, which has already turned none away, so what fails here is a list,
    // even one with a single element.
    if (ch.kind() != ChannelSelection::Kind::Single) {
        throw TypeError(fmt::format("[{}]: {}需为单个通道号，不是列表{}", func_name, arg, ch.text()));
    }
    return ch.values().front();
}

// ---- run modes and counts

void PTessmor::setRunMode(awg::StrictInt mode, const ChannelSelection& channel) {
    const std::int64_t m = mode.value;
    if (m > 5 || m < 0) logger_->info(fmt::format("[{}]-未知模式码: {}", "setRunMode", m));
    // Zero is taken before guard_, whose range starts at 1 and would refuse it. The kind is tested
    // first because front() on an empty list is undefined.
    if (channel.kind() == ChannelSelection::Kind::Single && channel.values().front() == 0) {
        run_modes_.assign(TOTAL_CHANNEL, m);
        return;
    }
    if (!guard_("setRunMode", channel)) return;
    // single_ throws for a list before the assignment happens, so no mode changes.
    run_modes_[slot(single_("setRunMode", "channel", channel) - 1)] = m;
}

void PTessmor::setCount(awg::StrictInt n, const ChannelSelection& channel) {
    const std::int64_t count = n.value;
    // A count outside 1..65535 is reported and stored all the same: 0 plays
    // without end, and one the run register cannot carry is refused by it at
    // the next start of a channel that sends it.
    if (count < 1 || count > kMaxRunCount) logger_->info(fmt::format("[{}]-运行次数{}设置异常", "setCount", count));
    // Same order as in setRunMode: setCount(10, 0) fills all four entries, while setCount(10, 3)
    // passes the check and writes index 2.
    if (channel.kind() == ChannelSelection::Kind::Single && channel.values().front() == 0) {
        run_counts_.assign(TOTAL_CHANNEL, count);
        return;
    }
    if (!guard_("setCount", channel)) return;
    run_counts_[slot(single_("setCount", "channel", channel) - 1)] = count;
}

// ---- start and stop

void PTessmor::start(const ChannelSelection& channels) {
    if (!guard_("start", channels)) return;
    // A single number in range gets this far: start(2) raises here, while start(9) was already
    // logged and dropped by guard_.
    if (channels.kind() != ChannelSelection::Kind::List) {
        throw TypeError(fmt::format("[start]: channels需为通道列表，不是{}", channels.text()));
    }
    // A channel listed twice gets its register sent twice.
    for (std::int64_t c : channels.values()) reg_(c - 1);
}

void PTessmor::reg_(std::int64_t ch) {
    const std::int64_t count = run_counts_[slot(ch)];
    // Stored modes and board modes are numbered differently: the initial state, run mode 2 with
    // count 1, goes out as board mode 3 with one cycle. Modes 3, 4 and 5 leave the stored count
    // unused, and it applies again once the mode returns to 1 or 2.
    switch (run_modes_[slot(ch)]) {
        case 0: handle().reg({.mode = 0, .channel = ch}); break;
        case 1: handle().reg({.mode = 1, .numcycles = count, .channel = ch}); break;
        case 2: handle().reg({.mode = 3, .numcycles = count, .channel = ch}); break;
        case 3: handle().reg({.mode = 1, .numcycles = 0, .channel = ch}); break;
        case 4: handle().reg({.mode = 3, .numcycles = 0, .channel = ch}); break;
        case 5: handle().reg({.mode = 3, .numcycles = 1, .channel = ch}); break;
        // setRunMode stores unknown modes too; such a channel is passed over and start goes on
        // with the next one.
        default: break;
    }
}

void PTessmor::stop(const ChannelSelection& channels) {
    if (!guard_("stop", channels)) return;
    if (channels.kind() != ChannelSelection::Kind::List) {
        throw TypeError(fmt::format("[stop]: channels需为通道列表，不是{}", channels.text()));
    }
    // Bypasses reg_, so the stored run mode has no influence on stopping.
    for (std::int64_t c : channels.values()) handle().reg({.mode = 0, .channel = c - 1});
}

// ---- DAC set-up and offsets

void PTessmor::initDAC() {
    // The stored state is cleared before the board is touched, so it is gone even when a reset
    // below fails.
    waves_.assign(TOTAL_CHANNEL, std::nullopt);
    srmaers_.assign(TOTAL_CHANNEL, nullptr);
    delays_.assign(TOTAL_CHANNEL, std::nullopt);
    run_counts_.assign(TOTAL_CHANNEL, 1);
    run_modes_.assign(TOTAL_CHANNEL, 2);
    if (!handle_) return;
    for (std::int64_t i = 0; i < TOTAL_CHANNEL; ++i) {
        try {
            // reset takes the board's numbering from 0, write_offset the public one from 1.
            handle_->reset(i);
            write_offset(0, i + 1);
        } catch (const std::exception& e) {
            logger_->error(fmt::format("[initDAC]: 通道{}初始化失败: {}", i + 1, e.what()));
            // Rethrows the original exception, so its type reaches the caller.
            throw;
        }
    }
}

void PTessmor::write_offset(double offset, const ChannelSelection& channel) {
    if (!guard_("write_offset", channel)) return;
    const std::int64_t c = single_("write_offset", "channel", channel);
    double v = offset * amp_trans_factor_;
    // Must come before the clamp, which lets NaN through to an integer conversion that is
    // undefined for it. An infinite offset also ends here when the factor is 0; otherwise it is
    // limited to full scale.
    if (std::isnan(v)) throw ValueError(fmt::format("[write_offset]: offset需为数值：{}", offset));
    v = std::clamp(v, -1.0, 1.0);
    // With a factor of 0.5, offset 1 gives 16383.5 and is sent as 16383, offset -1 as -16383.
    const auto code = static_cast<std::int64_t>(std::trunc(v * kFullScaleCode));
    handle().updateParameter(awg::parameter::OFFSET, code, c - 1);
}

// ---- waves, delays and programs

std::vector<double> PTessmor::trans_waver_(std::span<const double> wave) const {
    std::vector<double> out(wave.size());
    // NaN stays NaN here: the SRAM image refuses it.
    std::transform(wave.begin(), wave.end(), out.begin(), [f = amp_trans_factor_](double x) {
        const double v = x * f;
        // Both comparisons are false for NaN, which is how it passes through; infinities become 1
        // or -1.
        return v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v);
    });
    return out;
}

std::shared_ptr<skelvin::Skelvin> PTessmor::compile_(const sram::Sram& image, std::size_t nwaves,
                                                     std::vector<std::int64_t>& delays, std::int64_t run_mode) const {
    // Fills up the caller's own vector, and that longer list is what gets stored. Delays beyond
    // the last wave stay in the list but are not used here.
    if (delays.size() < nwaves) delays.resize(nwaves, 0);

    // Count the entries first: a long delay becomes many idles, and a
    // program the jump table cannot hold is refused before it is built.
    std::int64_t entries = 1 + (run_mode == 5 ? 1 : 0);
    // Leaving the loop at the first excess keeps the sum from overflowing, as one delay alone can
    // add about 7e13 entries.
    for (std::size_t i = 0; i < nwaves && entries <= kMaxProgramEntries; ++i) {
        // Integer division drops a partial cycle: 10 ns gives 2 cycles, 3 ns gives none and
        // therefore no idle.
        const std::int64_t d = delays[i] / kDelayCycleNs;
        entries += d / kMaxIdleCycles + (d % kMaxIdleCycles > 0 ? 1 : 0);
    }
    if (entries > kMaxProgramEntries) {
        throw ValueError(fmt::format("触发延时过长，程序指令数超出jump table容量{}", kMaxProgramEntries));
    }

    skelvin::Sentrow program(image, kwargs_);
    for (std::size_t i = 0; i < nwaves; ++i) {
        const std::int64_t d = delays[i] / kDelayCycleNs;
        // A delay of 200000 ns is 50000 cycles: one full idle of 32767, then one of 17233. The
        // count above splits the same way, so the two must change together.
        for (std::int64_t q = d / kMaxIdleCycles; q > 0; --q) program.addOpt(skelvin::OP_IDLE, {kMaxIdleCycles});
        if (const std::int64_t r = d % kMaxIdleCycles; r > 0) program.addOpt(skelvin::OP_IDLE, {r});
        // write_wave gave the image its waves under these same names, numbered from 1.
        program.addWave(fmt::format("wave{}", i + 1));
    }
    if (run_mode == 5) program.addOpt(skelvin::OP_JUMP, {image.BaseAddress()});
    program.addOpt(skelvin::OP_END);
    return program.compile();
}

void PTessmor::flushSram_(std::string_view func_name, std::int64_t ch, std::span<const std::uint8_t> content) {
    // The board reports a failed upload by returning false; it becomes an exception here, with the
    // channel shown in public numbering.
    if (!handle().flushSramContent(content, {.channel = ch})) {
        throw ConnectionError(fmt::format("[{}]: 通道{}上传失败", func_name, ch + 1));
    }
}

void PTessmor::flushOptTable_(std::string_view func_name, std::int64_t ch, const skelvin::Skelvin& optTable) {
    const Bytes content = optTable.getSkelvinContent();
    if (!handle().flushSkelvinContent(content, {.channel = ch})) {
        throw ConnectionError(fmt::format("[{}]: 通道{}上传失败", func_name, ch + 1));
    }
}

void PTessmor::write_wave(std::span<const std::vector<double>> waves, const ChannelSelection& channel) {
    if (!guard_("write_wave", channel)) return;
    const std::int64_t c = single_("write_wave", "channel", channel);
    // Also true when there are no waves at all. One non-empty wave is enough to go on, and empty
    // ones beside it are then added to the image as well.
    const bool empty = std::all_of(waves.begin(), waves.end(), [](const auto& w) { return w.empty(); });
    if (empty) {
        logger_->warning("[write_wave]:传入的波形数据为空，跳过设置");
        return;
    }
    const std::size_t ch = slot(c - 1);

    auto image = std::make_shared<sram::Sram>(kwargs_.getDouble("samplerate", 2e9), kwargs_.getDouble("clock", 4e-9),
                                              kwargs_);
    for (std::size_t k = 0; k < waves.size(); ++k) {
        image->addWave(std::make_shared<wave::Culmore>(trans_waver_(waves[k]), fmt::format("wave{}", k + 1)), 1);
    }
    // The bytes are produced before any member changes, so a sample refused here leaves the
    // channel's earlier waves in place.
    const Bytes content = image->getSramContent();
    std::shared_ptr<skelvin::Skelvin> program;
    // A copy, because compile_ may lengthen the list or throw, and delays_ must not change before
    // the rest is ready.
    std::optional<std::vector<std::int64_t>> delays = delays_[ch];
    if (delays) program = compile_(*image, waves.size(), *delays, run_modes_[ch]);

    // Everything is built: the channel takes waves, image and delays together.
    waves_[ch] = std::vector<std::vector<double>>(waves.begin(), waves.end());
    // Kept so that setTriggerDelays can compile a new program later without the waves being passed
    // again.
    srmaers_[ch] = image;
    delays_[ch] = std::move(delays);
    // The image goes up before the program that plays from it. Without a board this throws after
    // the state is stored, and connect does not send that state later.
    flushSram_("write_wave", c - 1, content);
    if (program) flushOptTable_("write_wave", c - 1, *program);
}

void PTessmor::write_wave(const xt::xtensor<double, 2>& waves, const ChannelSelection& channel) {
    // Each row is copied into its own vector: a 2 by 3 tensor becomes two waves of three samples.
    // Zero rows end in the empty-data warning of the other overload.
    std::vector<std::vector<double>> rows(waves.shape(0));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto row = xt::row(waves, static_cast<std::ptrdiff_t>(r));
        rows[r].assign(row.begin(), row.end());
    }
    write_wave(std::span<const std::vector<double>>(rows), channel);
}

void PTessmor::setTriggerDelays(std::span<const double> delays, const ChannelSelection& channel) {
    if (!guard_("setTriggerDelays", channel)) return;
    const std::int64_t c = single_("setTriggerDelays", "channel", channel);
    std::vector<std::int64_t> ns;
    ns.reserve(delays.size());
    // The whole list is checked before setDelays_ runs, so one bad value leaves the stored delays
    // alone. The range test has to precede the cast, which is undefined for a double that does not
    // fit.
    for (double d : delays) {
        // 2^63 itself is out: the largest double below it is the last to fit.
        if (!std::isfinite(d) || d < 0 || d >= 9223372036854775808.0) {
            throw ValueError(fmt::format("[setTriggerDelays]: 触发延时需为0至2^63纳秒的有限数值：{}", d));
        }
        // 7.9 becomes 7 here and then one 4 ns cycle in compile_.
        ns.push_back(static_cast<std::int64_t>(d));
    }
    setDelays_(std::move(ns), c);
}

void PTessmor::setTriggerDelays(std::span<const std::int64_t> delays, const ChannelSelection& channel) {
    if (!guard_("setTriggerDelays", channel)) return;
    const std::int64_t c = single_("setTriggerDelays", "channel", channel);
    // Staying in integers keeps values above 2^53 exact, which double could not. Only the sign
    // needs a test, as the type itself sets the upper limit.
    for (std::int64_t d : delays) {
        if (d < 0) throw ValueError(fmt::format("[setTriggerDelays]: 触发延时需为0至2^63纳秒的有限数值：{}", d));
    }
    setDelays_(std::vector<std::int64_t>(delays.begin(), delays.end()), c);
}

void PTessmor::setDelays_(std::vector<std::int64_t> ns, std::int64_t c) {
    if (ns.empty()) {
        logger_->warning("[setTriggerDelays]:传入的波形数据为空，跳过设置");
        return;
    }
    const std::size_t ch = slot(c - 1);
    std::shared_ptr<skelvin::Skelvin> program;
    // Without an image the delays are only stored, and write_wave compiles them later. compile_
    // works on ns itself, so the zeros it adds are stored too.
    if (srmaers_[ch]) program = compile_(*srmaers_[ch], waves_[ch] ? waves_[ch]->size() : 0, ns, run_modes_[ch]);

    // Reached only once compile_ has accepted the list. The upload follows, so if it fails the new
    // delays remain stored.
    delays_[ch] = std::move(ns);
    if (program) flushOptTable_("setTriggerDelays", c - 1, *program);
}

}  // namespace ferrask::drivers
