/*
 * Programs an ADC board and captures its results: settings, mix tables, window tables and feedback
 * records are packed into packets, and the payloads that come back are decoded. A capture arms a
 * receive for a computed packet length and count, lets the register packets go out, waits, and
 * decodes the batch. The packet generators are members shared by the senders, so a packet is
 * filled and sent under builder_lock. The version string selects the variant: "v5" puts a channel
 * word before most packets and numbers its sample payloads, "v9" delivers average and demodulation
 * results over a second transport.
 */
#include <ferrask/adc/pellora.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <type_traits>

#include <fmt/format.h>

#include <ferrask/adc/fields.hpp>
#include <ferrask/platform/config.hpp>

namespace ferrask::adc {

using infrastructure::ArmedReceive;
using infrastructure::RecvBatch;
using platform::ByteOrder;

namespace {

// A logger the caller put in the options wins; the board's logger fills in only when the entry is
// absent or None.
Options withLogger(Options options, const platform::LoggerPtr& logger) {
    if (options.isAbsentOrNone("logger")) options.set("logger", logger);
    return options;
}

// Rounds up, so 2.1 packets become 3 and 0 stays 0. The range test comes before the cast because
// converting a double too large for int64 is undefined; 9.0e15 is a little below 2^53, up to which
// a double holds whole numbers exactly.
std::int64_t ceilCount(double value) {
    if (!std::isfinite(value) || value < 0 || value > 9.0e15)
        throw ValueError(fmt::format("packet count {} is not a usable number", value));
    return static_cast<std::int64_t>(std::ceil(value));
}

// NaN needs the isfinite test, since NaN < 0 is false. Zero is accepted.
void checkTime(const char* name, double t) {
    if (!std::isfinite(t) || t < 0)
        throw ValueError(fmt::format("{} must be a finite time of 0 ns or more, not {}", name, t));
}

void checkWindows(std::span<const WindowSetting> windows) {
    for (const auto& [delay, length] : windows) {
        checkTime("window delay", delay);
        checkTime("window length", length);
    }
}

}  // namespace

// Returns its argument so that it can stand inside the base class initialiser, ahead of any
// member. The values read here are dropped; the constructor reads them again, so a default changed
// in one place must be changed in the other.
const Options& pellora::checked(const Options& options) {
    // Kinds are checked before the base builds a transport.
    (void)options.getDouble("demod_freq", 6.5, "demod_freq需要为数值");
    (void)options.getDouble("demod_phase", 0.0, "demod_phase需要为数值");
    (void)options.getInt("window_len", 1000, "window_len需要为整数");
    (void)options.getDouble("sampling_rate", 2.56, "sampling_rate需要为数值");
    (void)options.getDouble("period", 4.0, "period需要为数值");
    (void)options.getInt("windowsnumber", 50, "windowsnumber需要为整数");
    // The same object goes back, not a copy, so the caller's options must outlive the use of the
    // result.
    return options;
}

// The options are not moved into the base, because the member initialisers below still read them.
// logger() belongs to the base, which is complete before the members are built. The executor's
// size is at least 1, even when n_channels() reports 0.
pellora::pellora(std::string host, Options options, const infrastructure::TransportFactory& factory)
    : Corvath(std::move(host), checked(options), factory),
      fenlow(withLogger(options, logger())),
      mix_table_generator(withLogger(options, logger())),
      readback_generator(withLogger(options, logger())),
      sorvane(sorvane::PKT_LEN, withLogger(options, logger())),
      lumbrak(withLogger(options, logger())),
      windowsnumber(options.getInt("windowsnumber", 50)),
      sampling_rate(options.getDouble("sampling_rate", 2.56)),
      period(options.getDouble("period", 4.0)),
      demod_freq(options.getDouble("demod_freq", 6.5)),
      demod_phase(options.getDouble("demod_phase", 0.0)),
      window_len(options.getInt("window_len", 1000)),
      executor_(static_cast<std::size_t>(std::max<std::int64_t>(n_channels(), 1))) {
    // A constructor that throws never reaches its own destructor, so a failure in this block has
    // to close the executor and the base by hand.
    try {
        // "v9" gets a second transport for its results, with the host MAC added to a copy of the
        // options.
        if (version() == "v9") {
            Options o = withLogger(options, logger());
            o.set("host_mac", host_mac());
            lorbin_ = infrastructure::makeTransport(infrastructure::DatagramCaptureEndpoint{src_mac_v9(), ospel(), o},
                                                    factory);
            lorbin_->describePeer(whereabouts());
        }
        // On "v5" the values looked up for the host replace those from the options. The rate is
        // divided by 1e9, so 2.56e9 becomes 2.56 GHz. A missing or zero rate keeps the option's
        // value, but a missing period ends construction.
        if (version() == "v5") {
            const auto rate = platform::QueryHostSamplerate(host_);
            if (rate && *rate != 0) sampling_rate = *rate / 1e9;
            const auto configured = platform::QueryHostPeriod(host_);
            if (!configured) throw ValueError("未配置板卡时钟周期: " + host_);
            period = *configured;
        }
    } catch (...) {
        executor_.close();
        // An error while closing is swallowed here so that the rethrow below reports what went
        // wrong in the first place.
        try {
            Corvath::close();
        } catch (...) {
        }
        throw;
    }
}

// An exception leaving a destructor would end the program, so errors from close() are dropped. A
// caller who wants to see them calls close() beforehand. The executor is shut down here and not in
// close().
pellora::~pellora() {
    try {
        close();
    } catch (...) {
    }
    executor_.close();
}

// Closes both transports even when the first one fails. The first error is kept and thrown at the
// end; a later one is lost. lorbin_ is not reset, so a second call closes it again.
void pellora::close() {
    std::exception_ptr first;
    try {
        Corvath::close();
    } catch (...) {
        first = std::current_exception();
    }
    if (lorbin_) {
        try {
            lorbin_->close();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

// ---- helpers

std::array<std::uint8_t, 2> pellora::channelWord(std::int64_t channel) {
    // Refused here because the cast below would wrap silently: 256 would become channel 0.
    if (channel < 0 || channel > 255)
        throw OverflowError(fmt::format("channel {} does not fit the channel word (0..255)", channel));
    // The channel goes in the first byte and the second is 0, so channel 5 gives the bytes 5, 0.
    return {static_cast<std::uint8_t>(channel), 0};
}

// The time is checked before the period, so when both are bad the error names the time.
std::int64_t pellora::periods(const char* name, double time_ns) const {
    checkTime(name, time_ns);
    detail::checkPeriod(period);
    return detail::periodsUp(name, time_ns, period, 2);
}

// An absent channel sends the payload as it is; channel 0 is a real channel and still gets its
// word. Callers hold builder_lock across this call, since the payload can be a generator's own
// buffer that another sender would overwrite.
void pellora::sendFramed(std::span<const std::uint8_t> payload, std::optional<std::int64_t> channel) {
    if (!channel) return blindsend(payload);
    // One buffer per packet; packets are at most 1026 bytes.
    Bytes framed(board::PKTNUM_LENGTH + payload.size());
    // channelWord may throw, and does so before anything is sent.
    const auto word = channelWord(*channel);
    std::copy(word.begin(), word.end(), framed.begin());
    std::copy(payload.begin(), payload.end(), framed.begin() + board::PKTNUM_LENGTH);
    blindsend(framed);
}

// Only "v9" has a separate result transport; the other versions receive on the socket they send
// from. The mode argument serves the error text alone.
infrastructure::Transport& pellora::resultTransport(const char* mode) {
    if (version() == "v9") {
        if (!lorbin_) throw AttributeError(fmt::format("{}: the board has no result transport", mode));
        return *lorbin_;
    }
    return get_sock();
}

// Returns the error instead of throwing it, so the throw stays visible at the call site.
ValueError pellora::captureError(const std::string& what) const {
    return ValueError(fmt::format("{} (capture from {})", what, whereabouts()));
}

// Fills up a "v5" sample capture in which repeated packets took the place of missing ones. It
// counts distinct packet numbers and asks for the difference. With 10 expected and 10 received, 2
// of them repeats, distinct is 8 and the next round asks for 2. With only 9 received the last
// receive ended short, so it returns and leaves the incomplete batch to the decoder. The receive
// must have been armed as extensible.
void pellora::completeNumbered(ArmedReceive& armed, RecvBatch& batch, std::int64_t expected, double timeout) {
    // More than 65536 packets cannot be told apart by their 16-bit numbers.
    if (version() != "v5" || expected <= 0 || expected > 65536) return;
    // One flag for each value a 16-bit packet number can take.
    std::vector<bool> seen(65536);
    std::int64_t distinct = 0;
    // Keeps its value between rounds, so a later round looks only at the payloads just appended.
    std::size_t counted = 0;
    std::int64_t asked = expected;  // what the last receive waited for
    std::int64_t got = batch.count;  // and what it brought
    for (;;) {
        for (; counted < batch.payloads.size(); ++counted) {
            const PayloadView p = batch.payloads[counted];
            // Too short to hold a number. It still counts in what the receive brought, but not as
            // a distinct packet.
            if (p.size() < 2) continue;
            // The number is big-endian in the first two bytes: 1, 2 reads as 258.
            const std::size_t number = (std::size_t{p[0]} << 8) | p[1];
            if (!seen[number]) {
                seen[number] = true;
                ++distinct;
            }
        }
        // Whole; or the last receive ended short: a silence, or a close.
        if (distinct >= expected || got < asked || closed()) return;
        // The same receive waits for the rest: its registration stayed live,
        // so what came right after the last payload it handed out is there.
        asked = expected - distinct;
        armed.extend(asked);
        // Each round passes the full timeout again, so the whole call can last longer than one
        // timeout.
        RecvBatch more = armed.wait(timeout);
        // Compared with asked at the top of the next round, after the new payloads have been
        // counted.
        got = more.count;
        for (const PayloadView p : more.payloads) batch.payloads.push_back(p);
        // Keeps count in step with the payloads just appended.
        batch.count = static_cast<std::int64_t>(batch.payloads.size());
    }
}

// Leaves an empty batch behind under the lock, so two captures at once cannot be given the same
// buffer; the second starts with an empty one.
RecvBatch pellora::takeSpareBatch() {
    std::lock_guard lock(spare_mu_);
    return std::exchange(spare_batch_, RecvBatch{});
}

// Runs in the destructors of the Keep guards, possibly while a decoding error is unwinding, so it
// must not throw. A batch that is no larger than the spare is not moved from and goes away with
// its owner.
void pellora::keepBatch(RecvBatch&& batch) noexcept {
    std::lock_guard lock(spare_mu_);
    // The larger buffer stays: it serves the next capture of either size.
    if (batch.payloads.byteCapacity() > spare_batch_.payloads.byteCapacity()) spare_batch_ = std::move(batch);
}

// Runs the senders on the executor while this thread waits on a receive that is already armed. The
// tasks hold a reference to armed, so this function must not return or throw until they have
// finished. It returns the batch only if the senders and the wait all succeeded.
RecvBatch pellora::captureWith(ArmedReceive& armed, double timeout, std::vector<std::function<void()>> senders) {
    std::vector<platform::Future<void>> sent;
    // Reserved before the first submit, so storing a future does not have to allocate while tasks
    // are already running.
    sent.reserve(senders.size());
    for (auto& s : senders)
        sent.push_back(executor_.submit([&armed, s = std::move(s)] {
            try {
                s();
            } catch (...) {
                // If a sender fails, the packets waited for may never come; cancelling ends the
                // wait early instead of letting it use up the timeout.
                armed.cancel();
                // The rethrow stores the error in the task's future, where the loop below picks it
                // up.
                throw;
            }
        }));
    RecvBatch batch;
    // A failed wait is put aside and not thrown at once, because the senders may still be using
    // armed.
    std::exception_ptr wait_error;
    try {
        batch = armed.wait(timeout);
    } catch (...) {
        wait_error = std::current_exception();
    }
    // Every sender ends before the armed receive may go away; the first
    // sender error wins over a short batch.
    std::exception_ptr first;
    // The loop goes on after a failure, so no task is left running with the reference.
    for (auto& f : sent) {
        try {
            f.get();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
    // Reached only when no sender failed; a wait error that merely follows from the cancel is thus
    // hidden behind its cause.
    if (wait_error) std::rethrow_exception(wait_error);
    return batch;
}

// ---- status

std::optional<Bytes> pellora::readback(double timeout, std::int64_t readdata) {
    // The payload length to wait for depends on the socket type.
    const std::int64_t reply_len =
        socket_type() == "krenwith" ? wistrel::READBACK_RECV_UDP : wistrel::READBACK_RECV;
    // Declared outside the locked block so that the wait below runs without builder_lock and other
    // senders are not held up.
    std::unique_ptr<ArmedReceive> armed;
    {
        std::lock_guard lock(builder_lock);
        // Zero asks for the readback request, and any other value for the readdata request.
        const Bytes request = readdata == 0 ? readback_generator.readback() : readback_generator.readdata();
        // Armed before the request goes out, so a quick reply finds the receive ready.
        armed = arm(reply_len, 1);
        // On "v5" the request carries the word of channel 0; other versions get it bare.
        sendFramed(request, version() == "v5" ? std::optional<std::int64_t>(0) : std::nullopt);
    }
    logger()->info(fmt::format("Send readback option to {}", host()));
    RecvBatch batch = armed->wait(timeout);
    // No reply is an ordinary outcome here and gives nullopt, not an error.
    if (batch.payloads.empty()) return std::nullopt;
    const auto reply = batch.payloads.front();
    // Copied out because the batch that holds the payload ends with this function.
    return Bytes(reply.begin(), reply.end());
}

void pellora::reset() {
    {
        std::lock_guard lock(builder_lock);
        // Goes out without a channel word on every version, "v5" included, and no reply is
        // awaited.
        blindsend(readback_generator.reset());
    }
    logger()->info(fmt::format("Send reset option to {}", host()));
}

// ---- raw and average

std::int64_t pellora::rawPacketCount(double width) const {
    checkTime("width", width);
    // Nanoseconds times GHz gives samples: 1000 ns at 2 GHz is 2000 per channel. width is a
    // double, so the division keeps its fraction and a partly filled last packet is counted. A
    // width of 0 gives 0 packets.
    return ceilCount(board::ADC_N_CHANNELS * width * sampling_rate * board::FREQ_WIDTH / board::RAW_MODE_PKT_LENGTH);
}

std::int64_t pellora::avgPacketCount(double width) const {
    checkTime("width", width);
    // The same count without the channel factor that the raw one has.
    return ceilCount(width * sampling_rate * board::FREQ_WIDTH / board::AVG_MODE_PKT_LENGTH);
}

// Converts and checks its arguments before taking the lock, so a refused argument neither changes
// the shared generator nor sends a packet.
void pellora::sampleModeReg(bool raw, double start_delay, std::int64_t trig_count, double width, std::int64_t n,
                            std::int64_t channel) {
    const std::int64_t width_time = periods("width", width);
    const std::int64_t start_delay_time = periods("start_delay", start_delay);
    // Computed on all versions, so a channel outside 0..255 is refused even where no channel word
    // is sent.
    const auto word = channelWord(channel);
    detail::checkUnsigned("trig_count", trig_count, 2);
    detail::checkUnsigned("n", n, 1);
    {
        // Held from filling the generator until the packet is sent; otherwise another thread's
        // settings could end up in this packet.
        std::lock_guard lock(builder_lock);
        if (raw)
            fenlow.raw_mode(start_delay_time, trig_count, width_time, n);
        else
            fenlow.average_mode(start_delay_time, trig_count, width_time, n);
        const Bytes payload = fenlow.getPayload();
        if (version() == "v5") {
            Bytes framed(word.begin(), word.end());
            framed.insert(framed.end(), payload.begin(), payload.end());
            blindsend(framed);
        } else {
            blindsend(payload);
        }
    }
    logger()->info(raw ? "Send raw_mode adc registry option to " + host()
                       : fmt::format("Send average_mode adc registry option to {}", host()));
}

void pellora::raw_mode_reg(double start_delay, std::int64_t trig_count, double width, std::int64_t n,
                           std::int64_t channel) {
    sampleModeReg(true, start_delay, trig_count, width, n, channel);
}

void pellora::avg_mode_reg(double start_delay, std::int64_t trig_count, double width, std::int64_t n,
                           std::int64_t channel) {
    sampleModeReg(false, start_delay, trig_count, width, n, channel);
}

namespace {

// The payload length a raw capture is armed with; "v5" has a length of its own.
std::int64_t rawType(const std::string& version) {
    return version == "v5" ? trumvel::RAW_MODE_DATA_LEN_V5 : board::RAW_MODE_PKT_LENGTH;
}

std::int64_t avgType(const std::string& version) {
    return version == "v5" ? trumvel::AVG_MODE_DATA_LEN_V5 : trumvel::AVG_MODE_DATA_LEN;
}

}  // namespace

// A "v5" capture may take repeats and ask for more (completeNumbered).
std::unique_ptr<ArmedReceive> pellora::raw_mode_arm(double width) {
    const std::int64_t total = rawPacketCount(width);
    if (version() == "v5") return arm_extensible(rawType(version()), total);
    // "v9" raw captures also come this way; only its average and demodulation results use the
    // second transport.
    return arm(rawType(version()), total);
}

std::unique_ptr<ArmedReceive> pellora::avg_mode_arm(double width) {
    const std::int64_t total = avgPacketCount(width);
    // Tested before the general case below, which would arm on the wrong transport for "v9".
    if (version() == "v9") return resultTransport("avg_mode").arm(trumvel::AVG_MODE_DATA_LEN, total);
    if (version() == "v5") return arm_extensible(avgType(version()), total);
    return arm(avgType(version()), total);
}

// Raw and average results decode alike: "v5" boards number their payloads,
// which may arrive in any order. A capture is whole or refused: a packet
// lost at either end would shift or shorten the trace as surely as one lost
// in the middle. One that got nothing at all decodes as on any version.
template <class Decoder>
auto pellora::decodeSamples(const RecvBatch& batch, std::int64_t trig_count, double width, std::int64_t n) const {
    // The decoder takes the board's present period and sampling rate, so these must not change
    // between the capture and its decoding.
    Decoder decoder(period, sampling_rate);
    try {
        // Declared outside the branch so that the ordered views last until get_list has run.
        std::vector<PayloadView> ordered;
        if (version() == "v5" && !batch.payloads.empty()) {
            // Recomputed from width, which must therefore be the width the receive was armed for.
            const std::int64_t expected =
                std::is_same_v<Decoder, RawData> ? rawPacketCount(width) : avgPacketCount(width);
            ordered = SampleData::parse_unordered_data(batch.payloads, static_cast<std::size_t>(expected));
            decoder.set_data(ordered);
        } else {
            decoder.set_data(batch.payloads);
        }
        return decoder.get_list(static_cast<double>(trig_count), width, static_cast<double>(n));
    } catch (const ValueError& e) {
        // Adds the board's whereabouts to a ValueError; other exception types pass through
        // unchanged.
        throw captureError(e.what());
    }
}

RawResult pellora::decodeRaw(const RecvBatch& batch, std::int64_t trig_count, double width, std::int64_t n) const {
    return decodeSamples<RawData>(batch, trig_count, width, n);
}

AvgResult pellora::decodeAvg(const RecvBatch& batch, std::int64_t trig_count, double width, std::int64_t n) const {
    return decodeSamples<AvgData>(batch, trig_count, width, n);
}

// Takes a receive from raw_mode_arm. The width must be the one given there, since the expected
// packet count is worked out from it again both for the top-up and for decoding.
RawResult pellora::raw_mode_collect(ArmedReceive& armed, std::int64_t trig_count, double width, std::int64_t n,
                                    double timeout) {
    RecvBatch batch = armed.wait(timeout);
    completeNumbered(armed, batch, rawPacketCount(width), timeout);
    return decodeRaw(batch, trig_count, width, n);
}

// Works like raw_mode_collect, with the average packet count.
AvgResult pellora::avg_mode_collect(ArmedReceive& armed, std::int64_t trig_count, double width, std::int64_t n,
                                    double timeout) {
    RecvBatch batch = armed.wait(timeout);
    completeNumbered(armed, batch, avgPacketCount(width), timeout);
    return decodeAvg(batch, trig_count, width, n);
}

// Sends nothing itself: the registers that make the board deliver have to be written by another
// call.
RawResult pellora::raw_mode_receive(std::int64_t trig_count, double width, std::int64_t n, double timeout) {
    const auto armed = raw_mode_arm(width);
    return raw_mode_collect(*armed, trig_count, width, n, timeout);
}

AvgResult pellora::avg_mode_receive(std::int64_t trig_count, double width, std::int64_t n, double timeout) {
    const auto armed = avg_mode_arm(width);
    return avg_mode_collect(*armed, trig_count, width, n, timeout);
}

// Arms, sends the registers and decodes in one call, with the trigger count and n fixed at 1.
RawResult pellora::raw_mode(double start_delay, double width, std::int64_t channel, double timeout) {
    const auto armed = raw_mode_arm(width);
    RecvBatch batch =
        captureWith(*armed, timeout, {[=, this] { raw_mode_reg(start_delay, 1, width, 1, channel); }});
    // Runs after captureWith, when the sender has ended, so a failed send is reported before any
    // further waiting.
    completeNumbered(*armed, batch, rawPacketCount(width), timeout);
    return decodeRaw(batch, 1, width, 1);
}

AvgResult pellora::avg_mode(double start_delay, std::int64_t trig_count, double width, std::int64_t n,
                            std::int64_t channel, double timeout) {
    const auto armed = avg_mode_arm(width);
    // The sender copies its arguments, as it runs on an executor thread.
    RecvBatch batch =
        captureWith(*armed, timeout, {[=, this] { avg_mode_reg(start_delay, trig_count, width, n, channel); }});
    completeNumbered(*armed, batch, avgPacketCount(width), timeout);
    return decodeAvg(batch, trig_count, width, n);
}

// ---- mix tables

MixerTable pellora::mixer_table(std::optional<double> demod_freq_, std::optional<double> demod_phase_,
                                std::optional<double> window_len_, std::optional<double> sampling_rate_) const {
    // An argument left out falls back to the member of the same name, so the table follows the
    // board's current settings.
    const double f = demod_freq_.value_or(demod_freq);
    const double phase = demod_phase_.value_or(demod_phase);
    const double len = window_len_.value_or(static_cast<double>(window_len));
    const double rate = sampling_rate_.value_or(sampling_rate);
    // Tested first so that a zero rate gets its own error type; the division below would otherwise
    // yield an infinite step.
    if (rate == 0) throw ZeroDivisionError("float division by zero");
    for (double v : {f, phase, len, rate})
        if (!std::isfinite(v)) throw ValueError(fmt::format("mixer_table needs finite numbers, got {}", v));
    const double tstep = 1.0 / rate;
    // Only whole samples count: 10.7 ns at 2 GHz is 21.4 steps of 0.5 ns and gives 21.
    const double samples = std::floor(len / tstep);
    constexpr double kMaxSamples = 1 << 24;
    // Negative values end up here too: 1000 ns at -1 GHz gives -1000 samples. The negated
    // comparison would also refuse NaN.
    if (!(samples >= 1))
        throw ValueError(fmt::format("a {} ns window at {} GHz holds no sample: the mix table would be empty", len,
                                     rate));
    // Checked before the cast and the allocation, so a huge window, or a quotient that overflowed
    // to infinity, is refused. The limit is 16777216.
    if (samples > kMaxSamples)
        throw ValueError(fmt::format("a {} ns window at {} GHz holds more than {} samples", len, rate, kMaxSamples));
    const auto n = static_cast<std::size_t>(samples);
    std::vector<std::complex<double>> m(n);
    double largest = 0;
    for (std::size_t k = 0; k < n; ++k) {
        // The phase is in radians. At 0.25 GHz, 1 GHz sampling and phase 0, sample 1 has theta =
        // pi/2, which gives I = 0 and Q = -127.
        const double theta = ((2 * std::numbers::pi * f) * static_cast<double>(k)) * tstep + phase;
        m[k] = std::complex<double>(std::cos(theta), -std::sin(theta));  // times the window weight 1
        // There is at least one sample, of magnitude about 1, so the division below cannot be by
        // zero.
        largest = std::max(largest, std::abs(m[k]));
    }
    MixerTable table;
    table.I.resize(n);
    table.Q.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::complex<double> v = m[k] / largest;
        // Truncation goes towards zero, so 63.5 becomes 63 and -63.5 becomes -63. Results stay
        // within -127..127, inside the range checkMixTable accepts.
        table.I[k] = static_cast<std::int64_t>(std::trunc(127 * v.real()));
        table.Q[k] = static_cast<std::int64_t>(std::trunc(127 * v.imag()));
    }
    return table;
}

ChannelMixTable pellora::_generate_mixtable(std::span<const MixerTable> _mt_list) {
    ChannelMixTable out;
    out.reserve(_mt_list.size());
    for (const MixerTable& t : _mt_list) {
        // A shorter Q would be read past its end in the loop below; surplus Q values are ignored.
        if (t.Q.size() < t.I.size())
            throw IndexError(fmt::format("Q holds {} values for {} I values", t.Q.size(), t.I.size()));
        IQPairs pairs(t.I.size());
        for (std::size_t k = 0; k < pairs.size(); ++k) pairs[k] = {t.I[k], t.Q[k]};
        out.push_back(std::move(pairs));
    }
    return out;
}

// Throws on the first table that write_mixtable could not send faithfully. demodulation_mode also
// calls it for its whole plan before the first packet goes out.
void pellora::checkMixTable(const ChannelMixTable& mix_table, std::int64_t channel) const {
    if (mix_table.size() > board::MAX_MIX_TABLES)
        throw ValueError(fmt::format("channel {}: at most {} mix tables per channel, got {}", channel,
                                     board::MAX_MIX_TABLES, mix_table.size()));
    for (std::size_t i = 0; i < mix_table.size(); ++i) {
        if (2 * mix_table[i].size() > board::MAX_MIX_TABLE_BYTES) {
            // One pair per sample: say which window is too long, and how
            // long a window the board's table can follow at this rate.
            constexpr std::size_t fit = board::MAX_MIX_TABLE_BYTES / 2;
            const std::string longest =
                sampling_rate > 0 && std::isfinite(sampling_rate)
                    ? fmt::format(": at {} GHz a window of at most {:.6g} ns fits", sampling_rate,
                                  static_cast<double>(fit) / sampling_rate)
                    : std::string();
            throw ValueError(fmt::format("channel {}, window {}: its mix table holds {} pairs, at most {} fit{}",
                                         channel, i, mix_table[i].size(), fit, longest));
        }
        for (const auto& pair : mix_table[i])
            for (std::int64_t v : pair)
                if (v < -128 || v > 127)
                    throw ValueError(
                        fmt::format("channel {}, window {}: its mix table holds {}, outside -128..127", channel, i, v));
    }
    // Only "v5" puts the channel into the packet number, so on other versions this function sets
    // no limit on it.
    if (version() == "v5" && (channel < 0 || channel > 7))
        throw OverflowError(fmt::format("channel {} does not fit a mix-table packet number (0..7)", channel));
}

void pellora::write_mixtable(const ChannelMixTable& mix_table, std::int64_t channel) {
    // Checked as a whole first, so a refused table sends no packet.
    checkMixTable(mix_table, channel);
    const std::int64_t channel_bits = version() == "v5" ? channel << board::CHANNEL_MIXTABLE : 0;
    std::array<std::uint8_t, pemble::PIECE_LEN> piece{};
    for (std::size_t i = 0; i < mix_table.size(); ++i) {
        const IQPairs& table = mix_table[i];
        // A short table still gets its full number of packets; those past its end carry zeros,
        // which overwrite what an earlier, longer table left on the board.
        for (std::size_t j = 0; j < board::MIX_PACKETS_PER_TABLE; ++j) {
            // Pairs j*512 .. j*512+511 as signed bytes; past the table's end the
            // piece is zero, never an earlier packet's bytes.
            piece.fill(0);
            const std::size_t first = j * pemble::PIECE_LEN / 2;
            // For a table of 600 pairs, packet 1 covers pairs 512 to 599 and fills bytes 0 to 175.
            // When first lies beyond the table, last is smaller than first and the copy loop does
            // not run.
            const std::size_t last = std::min(table.size(), first + pemble::PIECE_LEN / 2);
            for (std::size_t k = first; k < last; ++k) {
                // The value was checked to lie in -128..127, so the casts keep its two's
                // complement byte: -1 is sent as 255.
                piece[2 * (k - first)] = static_cast<std::uint8_t>(static_cast<std::int8_t>(table[k][0]));
                piece[2 * (k - first) + 1] = static_cast<std::uint8_t>(static_cast<std::int8_t>(table[k][1]));
            }
            // The low five bits hold the packet, the bits above them the window: window 2, packet
            // 3 gives 67, plus the channel bits on "v5".
            const std::int64_t number = channel_bits + static_cast<std::int64_t>(i << 5) + static_cast<std::int64_t>(j);
            // Taken per packet and not per table, so packets of channels sent in parallel can
            // interleave. Number, payload and send must stay together under it.
            std::lock_guard lock(builder_lock);
            mix_table_generator.setDoubleBytes(pemble::PKT_NUM, number, ByteOrder::Big);
            mix_table_generator.set_payload(piece);
            blindsend(mix_table_generator.payload());
        }
    }
}

// ---- demodulation

std::int64_t pellora::_wid_count(std::span<const WindowSetting> dmo_settings) {
    // A window of length 0 is not counted: lengths 1000, 0 and 500 give 2.
    return std::count_if(dmo_settings.begin(), dmo_settings.end(), [](const WindowSetting& w) { return w.second != 0; });
}

std::int64_t pellora::_total_pkts_count_to_receive(std::int64_t M, std::span<const WindowSetting> dmo_settings) {
    // One packet per trigger and counted window: 100 triggers with 2 such windows give 200.
    return M * _wid_count(dmo_settings);
}

// A dry run of demodulation_mode_reg: it makes the conversions and field checks and drops the
// results, so a bad argument is found before anything is sent. A check or field width changed
// there must be changed here too.
void pellora::checkDemodulationReg(double start_delay, std::int64_t M, std::span<const WindowSetting> dmo_settings,
                                   const DemodulationRegArgs& a) const {
    (void)periods("start_delay", start_delay);
    if (windowsnumber == fenlow::OLD_LAYOUT_WINDOWS) {
        // The control packet converts its (at most three) windows itself.
        for (std::size_t i = 0; i < std::min(dmo_settings.size(), fenlow::OLD_LAYOUT_WINDOWS); ++i) {
            (void)detail::oldLayoutPeriods("window delay", dmo_settings[i].first, 4);
            (void)detail::oldLayoutPeriods("window length", dmo_settings[i].second, 2);
        }
        detail::checkUnsigned("M", M, 2);
        detail::checkUnsigned("feedback", a.feedback, 1);
        // The older layout checks feedback_id against 3 bytes, the newer one below against 1.
        detail::checkUnsigned("feedback_id", a.feedback_id, 3);
        return;
    }
    // Looks at the whole list, including windows beyond windowsnumber that the table will not
    // hold.
    checkWindows(dmo_settings);
    const std::int64_t wid = _wid_count(dmo_settings);
    detail::checkPeriod(period);
    // Of 60 windows with windowsnumber 50, the first 50 are converted. The inner max matters
    // because a negative windowsnumber would turn into a huge unsigned value.
    const std::size_t n = std::min<std::size_t>(dmo_settings.size(), std::max<std::int64_t>(windowsnumber, 0));
    if (n > sorvane::MAX_WINDOWS)
        throw IndexError(fmt::format("{} windows do not fit the {}-entry window table", n, sorvane::MAX_WINDOWS));
    for (std::size_t i = 0; i < n; ++i) {
        (void)detail::periodsUp("window delay", dmo_settings[i].first, period, 4);
        (void)detail::periodsUp("window length", dmo_settings[i].second, period, 2);
    }
    detail::checkUnsigned("M", M, 4);
    detail::checkUnsigned("wid_count", wid, 1);
    detail::checkUnsigned("readout_delay", a.readout_delay, 1);
    detail::checkUnsigned("feedback", a.feedback, 1);
    detail::checkUnsigned("feedback_id", a.feedback_id, 1);
    // The test fields are checked only when test_cnt is not 0.
    if (a.test_cnt != 0) {
        detail::checkUnsigned("test_feedback", a.test_feedback, 2);
        detail::checkUnsigned("test_cnt", a.test_cnt, 2);
    }
    // Narrower than the channel word itself, which would take channels up to 255.
    if (version() == "v5" && (a.channel < 0 || a.channel >= 8)) throw AssertionError("");
}

void pellora::demodulation_mode_reg(double start_delay, std::int64_t M, std::span<const WindowSetting> dmo_settings,
                                    const DemodulationRegArgs& a) {
    // Repeats the check for callers that come here directly; everything that can be refused is
    // looked at before the lock is taken.
    checkDemodulationReg(start_delay, M, dmo_settings, a);
    const std::int64_t wid = _wid_count(dmo_settings);
    const std::int64_t start = periods("start_delay", start_delay);
    // Without a word, as on versions other than "v5", sendFramed sends the bare payload.
    const std::optional<std::int64_t> word =
        version() == "v5" ? std::optional<std::int64_t>(a.channel) : std::nullopt;
    if (word) (void)channelWord(*word);
    // One lock spans both packets, so no other sender using it can slip a packet between the
    // window table and the control packet that belongs to it.
    std::lock_guard lock(builder_lock);
    if (windowsnumber == fenlow::OLD_LAYOUT_WINDOWS) {
        fenlow.demodulation_mode_old(start, M, dmo_settings, a.feedback, a.feedback_id);
    } else {
        // The window table is shared by the channels, so it is cleared before this channel's
        // windows go in, and it is sent ahead of the control packet.
        sorvane.clear();
        sorvane.set_dmo_settings(dmo_settings, period, windowsnumber);
        sendFramed(sorvane.payload(), word);
        fenlow.demodulation_mode(start, M, wid,
                                 {.feedback = a.feedback,
                                  .feedback_id = a.feedback_id,
                                  .test_feedback = a.test_feedback,
                                  .test_cnt = a.test_cnt,
                                  .readout_delay = a.readout_delay});
    }
    // Shared by both layouts; for the older one this is the only packet, as its windows travel
    // inside it.
    sendFramed(fenlow.payload(), word);
}

std::int64_t pellora::demodulationPacketLength(std::int64_t wid_count, std::int64_t freq_cnt) const {
    // The limits also keep the products below small: the largest "v5" length is 33423426 bytes.
    if (wid_count < 0 || wid_count > 255 || freq_cnt < 0 || freq_cnt > 4096)
        throw ValueError(fmt::format("no demodulation packet for {} windows of {} frequencies", wid_count, freq_cnt));
    if (version() == "v9") return 80 * wid_count + 8;
    // Two windows of 10 frequencies give 640 + 66 = 706 bytes. The other versions ignore freq_cnt
    // here: two windows make 168 bytes on "v9" and 164 elsewhere.
    if (version() == "v5") return wid_count * 8 * freq_cnt * 4 + 64 + 2;
    return 80 * wid_count + 4;
}

void pellora::checkOldLayoutWindows(std::int64_t wid_count) const {
    // Other layouts pass with any window count, and the older one with 0 or 1.
    if (windowsnumber == fenlow::OLD_LAYOUT_WINDOWS && wid_count > 1)
        throw ValueError(fmt::format(
            "{} windows with windowsnumber 3: the older demodulation layout sends one result packet per window of a "
            "trigger, and a capture receives and decodes one packet per trigger, so it takes one window only",
            wid_count));
}

// Arms for M packets, one per trigger, and hands over the spare batch so its memory can be used
// again. M = 0 is allowed. Collecting needs the same M and wid_count, since decoding checks the
// packet count against them.
std::unique_ptr<ArmedReceive> pellora::demodulation_mode_arm(std::int64_t M, std::int64_t wid_count,
                                                             std::int64_t freq_cnt) {
    if (M < 0) throw ValueError(fmt::format("M must not be negative, got {}", M));
    checkOldLayoutWindows(wid_count);
    return resultTransport("demodulation_mode")
        .arm_into(demodulationPacketLength(wid_count, freq_cnt), M, takeSpareBatch());
}

DemodulationDecoded pellora::decodeDemodulation(const RecvBatch& batch, std::int64_t M, std::int64_t wid_count,
                                                std::int64_t freq_cnt, std::int64_t channel_cnt,
                                                DemodulationBuffer reuse) const {
    if (M < 0) throw ValueError(fmt::format("M must not be negative, got {}", M));
    DemodulationData decoder;
    // The payloads in arrival order are the triggers in order; there is no
    // partial result.
    decoder.set_data(batch.payloads);
    if (windowsnumber == fenlow::OLD_LAYOUT_WINDOWS) {
        std::int64_t expected = 0;
        // A negative wid_count or an overflowing product skips the count check and goes straight
        // to the decoder. Otherwise 100 triggers with one window must have brought exactly 100
        // packets.
        if (wid_count >= 0 && !__builtin_mul_overflow(M, wid_count, &expected) &&
            static_cast<std::int64_t>(batch.payloads.size()) != expected)
            throw captureError(
                fmt::format("{} of {} demodulation result packets came", batch.payloads.size(), expected));
        return decoder.get_list_old(M, wid_count);
    }
    // This layout sends one packet per trigger whatever the number of windows, so wid_count plays
    // no part in the count.
    if (static_cast<std::int64_t>(batch.payloads.size()) != M)
        throw captureError(fmt::format("{} of {} demodulation result packets came", batch.payloads.size(), M));
    // A "v5" packet begins with a 2-byte head that is skipped.
    const std::int64_t offset = version() == "v5" ? 2 : 0;
    return decoder.get_list(M, wid_count, {.freq_cnt = freq_cnt, .channel_cnt = channel_cnt, .offset = offset},
                            std::move(reuse));
}

DemodulationDecoded pellora::demodulation_mode_collect(ArmedReceive& armed, std::int64_t M, std::int64_t wid_count,
                                                       std::int64_t freq_cnt, std::int64_t channel_cnt,
                                                       double timeout) {
    // The empty buffer means there is no earlier result memory to reuse.
    return demodulation_mode_collect(armed, M, wid_count, freq_cnt, channel_cnt, timeout, DemodulationBuffer{});
}

DemodulationDecoded pellora::demodulation_mode_collect(ArmedReceive& armed, std::int64_t M, std::int64_t wid_count,
                                                       std::int64_t freq_cnt, std::int64_t channel_cnt, double timeout,
                                                       DemodulationBuffer reuse) {
    // Declared before the guard, so it is destroyed after it and the guard's reference stays
    // valid.
    RecvBatch batch = armed.wait(timeout);
    // Handed back even when decoding refuses the capture.
    struct Keep {
        pellora& board;
        RecvBatch& batch;
        // Runs once the return value has been built, so decoding has finished with the batch
        // before it is moved away.
        ~Keep() { board.keepBatch(std::move(batch)); }
    } keep{*this, batch};
    return decodeDemodulation(batch, M, wid_count, freq_cnt, channel_cnt, std::move(reuse));
}

DemodulationDecoded pellora::demodulation_mode_receive(std::int64_t M, std::int64_t wid_count, std::int64_t freq_cnt,
                                                       std::int64_t channel_cnt, double timeout) {
    // Only arms and collects; mix tables and registers must be written by other calls.
    const auto armed = demodulation_mode_arm(M, wid_count, freq_cnt);
    return demodulation_mode_collect(*armed, M, wid_count, freq_cnt, channel_cnt, timeout);
}

// Programs several channels and captures their result in one call. It builds a plan with one entry
// per channel, checks the whole plan, arms the receive, runs one sender per channel in parallel
// and decodes what arrives.
DemodulationDecoded pellora::demodulation_mode(
    const platform::OrderedTable<std::int64_t, ChannelMixTable>& mix_table,
    const platform::OrderedTable<std::int64_t, double>& start_delays, std::int64_t M,
    const platform::OrderedTable<std::int64_t, std::vector<WindowSetting>>& dmo_settings, std::int64_t wid_count,
    const DemodulationModeArgs& a) {
    // Points into the caller's tables instead of copying them. That holds because the senders are
    // waited for before the call returns.
    struct Channel {
        std::int64_t ch;
        const ChannelMixTable* tables;
        double start_delay;
        const std::vector<WindowSetting>* windows;
    };
    // Checked before anything is planned: the plan holds one entry per channel.
    if (a.channel_cnt > kMaxChannels)
        throw ValueError(fmt::format(
            "channel_cnt = {}: this library programs at most {} channels (0 to {}; on \"v5\", all that the "
            "channel word can name)",
            a.channel_cnt, kMaxChannels, kMaxChannels - 1));
    std::vector<Channel> plan;
    for (std::int64_t ch = 0; ch < a.channel_cnt; ++ch) {
        // The first entry of each table serves the channels that have none of their own: with
        // entries for channels 0 and 2 and channel_cnt 4, channels 1 and 3 take the first one. The
        // tables therefore need an entry as soon as channel_cnt is 1 or more; at 0 they are not
        // touched.
        const ChannelMixTable& first_table = mix_table.front().second;
        const double first_delay = start_delays.front().second;
        const std::vector<WindowSetting>& first_windows = dmo_settings.front().second;
        const ChannelMixTable* t = mix_table.find(ch);
        const double* d = start_delays.find(ch);
        const std::vector<WindowSetting>* w = dmo_settings.find(ch);
        plan.push_back({ch, t ? t : &first_table, d ? *d : first_delay, w ? w : &first_windows});
    }
    // Used for the check and for the send, so both see the same arguments.
    const auto reg = [&](const Channel& c) {
        return DemodulationRegArgs{.feedback = a.feedback,
                                   .channel = c.ch,
                                   .feedback_id = a.feedback_id,
                                   .test_feedback = a.test_feedback,
                                   .test_cnt = a.test_cnt,
                                   .readout_delay = a.readout_delay};
    };
    // All channels are checked before the first sender exists, so a fault in the last one keeps
    // the earlier ones from being programmed.
    for (const Channel& c : plan) {
        checkMixTable(*c.tables, c.ch);
        checkDemodulationReg(c.start_delay, M, *c.windows, reg(c));
    }
    std::vector<std::function<void()>> senders;
    // The plan entry and the arguments are captured by value, as the lambda runs on another
    // thread. Within a channel the mix tables go out before the registers.
    for (const Channel& c : plan)
        senders.push_back([this, c, M, args = reg(c)] {
            write_mixtable(*c.tables, c.ch);
            demodulation_mode_reg(c.start_delay, M, *c.windows, args);
        });
    if (windowsnumber == fenlow::OLD_LAYOUT_WINDOWS && wid_count > 1) {
        // The registers of the older layout carry up to three windows; its
        // receive takes one. The board is programmed, then the receive is
        // refused with its reason.
        std::vector<platform::Future<void>> sent;
        for (auto& s : senders) sent.push_back(executor_.submit(std::move(s)));
        // A sender's own error comes out here, in place of the refusal below.
        for (auto& f : sent) f.get();
        // Throws under the very condition that led into this block, so the code below never sees
        // the senders moved away above.
        checkOldLayoutWindows(wid_count);
    }
    // Armed before any sender starts, so the first result packets find the receive ready.
    const auto armed = demodulation_mode_arm(M, wid_count, a.freq_cnt);
    RecvBatch batch = captureWith(*armed, a.timeout, std::move(senders));
    // Handed back even when decoding refuses the capture.
    struct Keep {
        pellora& board;
        RecvBatch& batch;
        ~Keep() { board.keepBatch(std::move(batch)); }
    } keep{*this, batch};
    // The channel count given to the decoder is the board's constant; a.channel_cnt only says how
    // many channels to program.
    return decodeDemodulation(batch, M, wid_count, a.freq_cnt, board::ADC_N_CHANNELS);
}

// Replaces the whole feedback table of one channel. List sizes and channel are checked before the
// lock; set_feedback then checks lengths and values, and nothing is sent if it throws.
void pellora::write_feedback(std::span<const std::int64_t> center_i, std::span<const std::int64_t> center_q,
                             std::span<const std::int64_t> cos, std::span<const std::int64_t> sin,
                             std::span<const std::int64_t> dis_value, std::int64_t channel) {
    const std::pair<const char*, std::size_t> lists[] = {{"center_i", center_i.size()},
                                                        {"center_q", center_q.size()},
                                                        {"cos", cos.size()},
                                                        {"sin", sin.size()},
                                                        {"dis_value", dis_value.size()}};
    // set_feedback would find an index past the table only after writing the records before it, so
    // the sizes are limited up front.
    for (const auto& [name, size] : lists)
        if (size > board::MAX_FEEDBACK_RECORDS) throw ValueError(fmt::format("{} 数量需要<=20", name));
    // Applies to all versions, not just "v5".
    if (channel < 0 || channel >= 8) throw AssertionError("");
    {
        std::lock_guard lock(builder_lock);
        // With 3 entries, records 3 to 19 go out as zeros and not as what the previous call,
        // perhaps for another channel, left there.
        lumbrak.clear();
        lumbrak.set_feedback(center_i, center_q, cos, sin, dis_value);
        // The channel word is sent on every version here, while the other packets carry it on "v5"
        // alone.
        sendFramed(lumbrak.payload(), channel);
    }
    logger()->info(fmt::format("Send feedback option to {}", host()));
}

}  // namespace ferrask::adc
