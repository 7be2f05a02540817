/*
 * Drives one acquisition board by wrapping the board object in argument conversion, views that
 * pick and draw rows of results, and an asynchronous IQ pipeline. In that pipeline plan turns
 * coefficients into merged and filled window slots, program checks the packets, arms a receive,
 * sends and hands the wait to the pool, and startcapture regroups the decoded array by window. The
 * last set-up is shared state: ans and seat2seat guide the regrouping, and last_iqparams feeds
 * retry. IQ must come before startcapture or retry, and dropPending must run before the pool or
 * the board is closed.
 */
#include <ferrask/quorlin.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

#include <ferrask/adc/pellora.hpp>
#include <ferrask/infrastructure/transport.hpp>
#include <ferrask/infrastructure/transport_factory.hpp>
#include <ferrask/lvintrel.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/platform/pool.hpp>

namespace ferrask::drivers {

namespace {

// The row a numpy-style index names (negative counts from the end).
std::size_t rowIndex(std::int64_t k, std::size_t size, int axis) {
    // The comparison is done on signed values so that negative indexes work: with size 8, -1 gives
    // 7 and -8 gives 0, while 8 and -9 throw. A size of 0 rejects every index.
    const auto n = static_cast<std::int64_t>(size);
    if (k < -n || k >= n)
        throw IndexError(fmt::format("index {} is out of bounds for axis {} with size {}", k, axis, size));
    return static_cast<std::size_t>(k < 0 ? k + n : k);
}

// The x values of a trace are its sample numbers: n = 3 gives 0, 1, 2, and n = 0 gives an empty
// axis.
std::vector<double> sampleAxis(std::size_t n) {
    std::vector<double> x(n);
    std::iota(x.begin(), x.end(), 0.0);
    return x;
}

}  // namespace

// startcapture moves the outcome of receive into result or error the first time it waits. Later
// calls work from what was kept here and do not ask the future again.
struct Quorlin::PendingCapture {
    platform::Future<adc::DemodulationDecoded> receive;
    std::optional<adc::DemodulationDecoded> result{};
    std::exception_ptr error{};
};

Quorlin::Quorlin(std::string host_, Options options)
    : Quorlin(std::move(host_), std::move(options), infrastructure::TransportFactory::standard()) {}

// The initialisers run in the order the header declares the members. host must come first because
// the logger is made for it, and logger must come before handle because it is put into the options
// that the board receives. log_level is read before those options are moved away.
Quorlin::Quorlin(std::string host_, Options options, const infrastructure::TransportFactory& factory)
    : host(std::move(host_)),
      logger(platform::ownLogger(host, options.getString("log_level", "INFO"))),
      handle(std::make_unique<adc::pellora>(host, std::move(options.set("logger", logger)), factory)),
      executor_(std::make_unique<platform::ThreadPool>(4)) {}

Quorlin::~Quorlin() {
    // The running job uses handle and armed_, so it is cancelled and waited for before the pool
    // and then the board are closed.
    dropPending();
    executor_->close();
    // An exception leaving a destructor would end the program, so a failing close of the board is
    // swallowed here. Code that needs to see such errors calls close itself.
    try {
        handle->close();
    } catch (...) {
    }
}

// ---- life cycle

void Quorlin::open(bool try_readback, std::int64_t retry) {
    handle->open();
    if (!try_readback) return;
    for (std::int64_t i = 0; i < retry; ++i) {
        if (handle->readback()) {
            logger->info("设备初始化成功，可以连接至设备");
            return;
        }
    }
    // Reached when no attempt was answered, and also at once when retry is 0 or less, because the
    // loop then makes no attempt.
    close();
    throw ConnectionError(handle->noAnswer(retry));
}

nlohmann::ordered_json Quorlin::readback() {
    const auto reply = handle->readback();
    if (!reply) throw TypeError(fmt::format("no readback reply came from {}: nothing to parse", handle->whereabouts()));
    return adc::ADCRegistry::parseReadBack(*reply);
}

void Quorlin::reset() { handle->reset(); }

void Quorlin::close() {
    if (closed_) return;
    // Set before the steps below, so that a second call returns at once even if one of them
    // throws, and so that program refuses to send from here on.
    closed_ = true;
    // A pending capture ends before the board does: its receive would wait
    // out its time-out on a closed transport, on a pool nobody would join.
    dropPending();
    executor_->close();
    // The board is closed even when the readback fails; its error follows.
    std::exception_ptr readback_error;
    try {
        (void)handle->readback();
    } catch (...) {
        // Held back rather than thrown, since leaving at this point would skip handle->close().
        readback_error = std::current_exception();
    }
    handle->close();
    if (readback_error) std::rethrow_exception(readback_error);
}

// ---- pass-through captures

adc::RawResult Quorlin::raw_mode(double start_delay, double width, ChannelArg channel) {
    return handle->raw_mode(start_delay, width, channel.value);
}

void Quorlin::raw_mode_reg(double start_delay, std::int64_t trig_count, double width, std::int64_t n,
                           ChannelArg channel) {
    handle->raw_mode_reg(start_delay, trig_count, width, n, channel.value);
}

adc::RawResult Quorlin::raw_mode_receive(std::int64_t trig_count, double width, std::int64_t n) {
    return handle->raw_mode_receive(trig_count, width, n);
}

adc::AvgResult Quorlin::avg_mode(double start_delay, std::int64_t trig_count, double width, ChannelArg channel) {
    return handle->avg_mode(start_delay, trig_count, width, trig_count, channel.value);
}

void Quorlin::avg_mode_reg(double start_delay, std::int64_t trig_count, double width, std::int64_t n,
                           ChannelArg channel) {
    handle->avg_mode_reg(start_delay, trig_count, width, n, channel.value);
}

adc::AvgResult Quorlin::avg_mode_receive(std::int64_t trig_count, double width, std::int64_t n) {
    return handle->avg_mode_receive(trig_count, width, n);
}

void Quorlin::write_mixtable(const adc::ChannelMixTable& mix_table, ChannelArg channel) {
    handle->write_mixtable(mix_table, channel.value);
}

void Quorlin::write_feedback(const std::vector<std::int64_t>& center_i, const std::vector<std::int64_t>& center_q,
                             const std::vector<std::int64_t>& cos, const std::vector<std::int64_t>& sin,
                             const std::vector<std::int64_t>& dis_value, ChannelArg channel) {
    handle->write_feedback(center_i, center_q, cos, sin, dis_value, channel.value);
}

// ---- views

std::vector<std::int64_t> Quorlin::_amendchannels(const Selection& channels) const {
    // Only the upper bound is tested. With channelnumber 6, the selection 7, -1, 2, 2 becomes -1,
    // 2, 2, and a negative value is resolved later by rowIndex against the size of the array being
    // read.
    std::vector<std::int64_t> kept;
    for (std::int64_t c : channels.values)
        if (c < handle->channelnumber) kept.push_back(c);
    return kept;
}

platform::Figure& Quorlin::drawTarget(platform::Figure* fig) {
    if (fig) return *fig;
    // Clearing belongs to the draw methods. The showplot and savefigure methods pick the default
    // figure without coming through here, because clearing it would erase what they are about to
    // show or save.
    figure_.clear();
    return figure_;
}

void Quorlin::addLegend(platform::Figure& fig, const std::optional<Options>& legend_parameters) {
    if (legend_parameters) fig.legend(*legend_parameters);
}

RawArray Quorlin::raw_mode_parse(const RawArray& raw_mode_data, const Selection& channel) const {
    const auto rows = _amendchannels(channel);
    const std::size_t width = raw_mode_data.shape(1);
    // When the filter keeps no channel the result has 0 rows but still the full width.
    RawArray out = xt::empty<double>({rows.size(), width});
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::size_t k = rowIndex(rows[r], raw_mode_data.shape(0), 0);
        // The tensor is stored row by row, so the samples of one row are contiguous and can be
        // copied from the address of its first element.
        std::copy_n(&raw_mode_data(k, 0), width, &out(r, 0));
    }
    return out;
}

platform::Figure& Quorlin::raw_mode_draw(const RawArray& raw_mode_data, const RawDrawArgs& args) {
    platform::Figure& fig = drawTarget(args.fig);
    const std::size_t width = raw_mode_data.shape(1);
    const auto x = sampleAxis(width);
    for (std::int64_t k : _amendchannels(args.channel)) {
        const std::size_t row = rowIndex(k, raw_mode_data.shape(0), 0);
        std::vector<double> y(width);
        // With a width of 0 there is no first element whose address could be taken, so a null
        // pointer stands in and copy_n reads nothing from it.
        std::copy_n(width ? &raw_mode_data(row, 0) : nullptr, width, y.begin());
        // The label carries the index the caller gave, not the resolved row: -1 is labelled
        // channel=-1.
        fig.plot(x, std::move(y), fmt::format("channel={}", k));
    }
    addLegend(fig, args.legend_parameters);
    if (args.show) fig.show();
    return fig;
}

platform::Figure& Quorlin::raw_mode_showplot(platform::Figure* fig) {
    platform::Figure& f = fig ? *fig : _raw_fig();
    f.show();
    return f;
}

void Quorlin::raw_mode_savefigure(const std::filesystem::path& filename, platform::Figure* fig,
                                  const Options& options) {
    (fig ? *fig : _raw_fig()).save(filename, options);
}

adc::AvgResult Quorlin::avg_mode_parse(const adc::AvgResult& avg_mode_data) const { return avg_mode_data; }

platform::Figure& Quorlin::avg_mode_draw(const adc::AvgResult& avg_mode_data, platform::Figure* fig, bool show) {
    platform::Figure& target = drawTarget(fig);
    target.plot(sampleAxis(avg_mode_data.size()), std::vector<double>(avg_mode_data.begin(), avg_mode_data.end()));
    if (show) target.show();
    return target;
}

platform::Figure& Quorlin::avg_mode_showplot(platform::Figure* fig) {
    platform::Figure& f = fig ? *fig : _avg_fig();
    f.show();
    return f;
}

void Quorlin::avg_mode_savefigure(const std::filesystem::path& filename, platform::Figure* fig,
                                  const Options& options) {
    (fig ? *fig : _avg_fig()).save(filename, options);
}

// The selections are walked in parallel, not combined as a grid. Window 0, freq 0 and 1, channel 2
// and IQ 0 and 1 give two rows, read at (0, 0, 2, 0) and (0, 1, 2, 1).
xt::xtensor<double, 2> Quorlin::demodulation_mode_parse(const DemodulationArray& data,
                                                        const DemodulationSelection& select) const {
    const std::vector<std::int64_t> channels = _amendchannels(select.channel);
    const std::vector<std::int64_t>* lists[] = {&select.window.values, &select.freq.values, &channels,
                                                &select.IQ.values};
    // Paired selections: lengths of 1 repeat; every other length must agree.
    std::size_t common = 1;
    for (const auto* l : lists) {
        // A length of 0 is not treated as 1. If the filter drops all the channels, the default IQ
        // pair of length 2 no longer matches and the call throws; with the other lists of length 1
        // the result has 0 rows.
        if (l->size() == 1) continue;
        if (common != 1 && l->size() != common)
            throw IndexError(fmt::format("shape mismatch: selections of {} and {} indexes cannot be paired", common,
                                         l->size()));
        common = l->size();
    }
    const std::size_t M = data.shape(4);
    xt::xtensor<double, 2> out = xt::empty<double>({common, M});
    const auto at = [&](const std::vector<std::int64_t>& l, std::size_t p, int axis) {
        // A one-element list answers with its single index at every position; longer lists are
        // read at position p.
        return rowIndex(l[l.size() == 1 ? 0 : p], data.shape(static_cast<std::size_t>(axis)), axis);
    };
    for (std::size_t p = 0; p < common; ++p) {
        const std::size_t w = at(*lists[0], p, 0), f = at(*lists[1], p, 1), c = at(*lists[2], p, 2),
                          q = at(*lists[3], p, 3);
        for (std::size_t m = 0; m < M; ++m) out(p, m) = data(w, f, c, q, m);
    }
    return out;
}

// Unlike demodulation_mode_parse, the selections are combined as a grid: 2 windows, 3 frequencies
// and 2 channels give 12 series. Indexes are resolved inside the loops, so series drawn before a
// bad index stay in the figure when it throws.
platform::Figure& Quorlin::demodulation_mode_draw(const DemodulationArray& data, const DemodulationDrawArgs& args) {
    platform::Figure& fig = drawTarget(args.fig);
    const std::vector<std::int64_t> channels = _amendchannels(args.channel);
    const std::size_t M = data.shape(4);
    for (std::int64_t i : args.window.values) {
        const std::size_t w = rowIndex(i, data.shape(0), 0);
        for (std::int64_t j : args.freq.values) {
            const std::size_t f = rowIndex(j, data.shape(1), 1);
            for (std::int64_t k : channels) {
                const std::size_t c = rowIndex(k, data.shape(2), 2);
                std::vector<double> I(M), Q(M);
                for (std::size_t m = 0; m < M; ++m) {
                    I[m] = data(w, f, c, 0, m);
                    Q[m] = data(w, f, c, 1, m);
                }
                fig.scatter(std::move(I), std::move(Q), fmt::format("w={}, f={}, c={}", i, j, k));
            }
        }
    }
    addLegend(fig, args.legend_parameters);
    if (args.show) fig.show();
    return fig;
}

platform::Figure& Quorlin::demodulation_mode_showplot(platform::Figure* fig) {
    platform::Figure& f = fig ? *fig : _demo_fig();
    f.show();
    return f;
}

void Quorlin::demodulation_mode_savefigure(const std::filesystem::path& filename, platform::Figure* fig,
                                           const Options& options) {
    (fig ? *fig : _demo_fig()).save(filename, options);
}

// ---- IQ demodulation

namespace {

constexpr std::int64_t kWindowMargin = 80;    // ns before each filler window
constexpr std::int64_t kWindowMinWidth = 20;  // ns, length of a filler window
constexpr double kMaxWindowLength = 4e-6;     // s
constexpr std::int64_t kProgrammedChannels = 6;
constexpr std::int64_t kFreqSlots = 16;
// plan compares win_count with this limit before it builds any filler windows, so a huge count
// cannot make it allocate a huge list.
constexpr std::int64_t kMaxWindowSlots = 255;  // the control packet's 1-byte window count

// NaN compares false with everything, so it would slip through later tests such as length < 0, and
// converting it to an integer is undefined. That is why values are checked before they are used.
void checkFinite(double v, const char* what, std::int64_t channel, std::size_t index) {
    if (!std::isfinite(v))
        throw ValueError(fmt::format("{} of window {} of channel {} is not a finite number", what, index, channel));
}

// Whole nanoseconds of a time that must stay well inside the 64-bit range.
std::int64_t wholeNs(double ns, bool up, std::int64_t channel, std::size_t index) {
    const double v = up ? std::ceil(ns) : std::trunc(ns);
    // Written as a negated comparison so that NaN fails too. A finite time can still overflow to
    // infinity when scaled, as 1e300 s does when multiplied by 1e9. The bound of 1e15 leaves ample
    // room below the 64-bit limit of about 9.2e18 for adding a width.
    if (!(std::fabs(v) < 1e15))
        throw ValueError(fmt::format("window {} of channel {} starts at {} ns, out of range", index, channel, ns));
    return static_cast<std::int64_t>(v);
}

// Lets program address channels that have no entry of their own. The returned reference points
// into the table, which must outlive its use.
template <class V>
const V& entryOr(const platform::OrderedTable<std::int64_t, V>& table, std::int64_t channel, const char* name) {
    if (table.empty()) throw IndexError(fmt::format("{} holds no channel to fall back to", name));
    const V* v = table.find(channel);
    return v ? *v : table.front().second;
}

}  // namespace

// The outcome of plan for one coefficient set. IQ sends the tables, delays and windows and then
// moves ans and seat2seat into the driver, while demodulation keeps the whole plan local.
struct Quorlin::Plan {
    platform::OrderedTable<std::int64_t, std::vector<std::pair<std::int64_t, double>>> ans;
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> seat2seat;
    ChannelWindows dmo_settings;
    ChannelTimes start_delays;  // ns for the coefficient channels
    MixTableParameters parameters;
    std::int64_t wid_count = 0;
};

Quorlin::Plan Quorlin::plan(const IQCoefficients& coefficient, const ChannelTimes& trigger_delays,
                            std::int64_t win_count, bool synchronous) const {
    // Ends are compared with horizon - 1, so for IQ a window ending at 599998 ns passes and one
    // ending at 599999 ns is refused.
    const std::int64_t horizon = synchronous ? 2000000 : 600000;
    const double period = handle->period;
    const double rate = handle->sampling_rate;
    // The period is a divisor in the phase calculation below, where zero or NaN would spread into
    // the mix tables.
    if (!(std::isfinite(period) && period > 0))
        throw ValueError(fmt::format("the board's clock period {} ns cannot place windows", period));
    // Checked before anything is planned: every channel is filled up to
    // win_count windows, and the board counts its window slots in one byte.
    if (win_count > kMaxWindowSlots)
        throw OverflowError(fmt::format("win_count = {}: the board takes at most {} window slots", win_count,
                                        kMaxWindowSlots));
    Plan p;
    p.start_delays = trigger_delays;
    struct Span {
        std::int64_t first;  // ns
        std::int64_t last;   // ns, included
        std::int64_t index;
    };
    std::vector<Span> spans;
    for (const auto& [ch, record] : coefficient) {
        if (ch < 0 || ch >= kProgrammedChannels)
            throw ValueError(fmt::format("channel {} cannot be programmed: channels 0 to {} can", ch,
                                         kProgrammedChannels - 1));
        const double delay = trigger_delays.at(ch);
        if (!std::isfinite(delay) || !std::isfinite(record.start))
            throw ValueError(fmt::format("trigger delay and start of channel {} must be finite", ch));
        // With 5 windows listed, a win_count of 3 uses the first 3, 8 uses all 5 and a negative
        // count uses none. Windows past the used ones are not validated either.
        const std::size_t used = static_cast<std::size_t>(
            std::clamp<std::int64_t>(win_count, 0, static_cast<std::int64_t>(record.wList.size())));
        if (used > static_cast<std::size_t>(kFreqSlots))
            throw ValueError(fmt::format("channel {} uses {} windows; a channel has {} frequency slots", ch, used,
                                         kFreqSlots));
        // A delay of 1000 ns with a start of 200 ns gives 800 ns for IQ. The synchronous path
        // ignores start and keeps 1000 ns.
        const double delay_ns = synchronous ? delay * 1e9 : (delay - record.start) * 1e9;
        spans.clear();
        std::vector<std::pair<std::int64_t, double>> pairs;
        std::vector<std::vector<double>> entries;
        for (std::size_t i = 0; i < used; ++i) {
            const IQWindow& w = record.wList[i];
            // Delta and t0 are optional and are dereferenced below, so their presence is tested
            // before their values.
            if (!w.Delta) throw AssertionError("频率未设置");
            if (!w.t0) throw TypeError(fmt::format("window {} of channel {} has no t0", i, ch));
            checkFinite(*w.Delta, "Delta", ch, i);
            checkFinite(w.phase, "phase", ch, i);
            checkFinite(*w.t0, "t0", ch, i);
            checkFinite(w.weight.begin, "weight begin", ch, i);
            checkFinite(w.weight.end, "weight end", ch, i);
            // A 6 µs weight is cut to 4 µs, and the cut length is the one tested against the
            // horizon. A negative length passes through min unchanged, so the next test still
            // catches it.
            const double length = std::min(w.weight.end - w.weight.begin, kMaxWindowLength);
            if (length < 0)
                throw ValueError(fmt::format("window {} of channel {} ends before it begins", i, ch));
            const auto width = static_cast<std::int64_t>(std::trunc(length * 1e9));
            // IQ rounds t0 up and leaves the delay to the start register, so a t0 of 100.4 ns
            // becomes 101. The synchronous path adds the delay and truncates, so with a delay of
            // 50 ns the same window starts at 150.
            const std::int64_t first = synchronous ? wholeNs((delay + *w.t0) * 1e9, false, ch, i)
                                                   : wholeNs(*w.t0 * 1e9, true, ch, i);
            // The board places windows before this horizon only.
            if (first + width >= horizon - 1)
                throw ValueError(fmt::format("window {} of channel {} reaches {} ns: windows must end before {} ns",
                                             i, ch, first + width, horizon - 1));
            // The position in wList is stored with the span because the sort below loses it, and
            // seat2seat needs it as a key.
            spans.push_back({first, first + width, static_cast<std::int64_t>(i)});

            // In GHz, frequency times nanoseconds gives cycles directly: 50 MHz becomes 0.05
            // cycles per ns.
            const double freq = *w.Delta / 1e9;
            double phase = w.phase;
            // Adds the phase gathered over the delay and t0, each rounded up to whole clock
            // periods on its own. With a period of 8 ns, a delay of 20 ns and t0 at 10 ns, that is
            // 3 + 2 periods, or 40 ns; at 0.05 GHz this is 2 cycles, or 4π. Rounding the 30 ns sum
            // would give 32 ns instead.
            if (!synchronous)
                phase += 2 * std::numbers::pi * freq *
                         (std::ceil(delay_ns / period) + std::ceil(*w.t0 * 1e9 / period)) * period;
            // The window index i also serves as the frequency slot, and startcapture reads it back
            // from ans in that role.
            pairs.emplace_back(static_cast<std::int64_t>(i), freq);
            entries.push_back({freq, phase, static_cast<double>(width), rate});
        }
        p.start_delays.set(ch, delay_ns);
        // A channel with no used windows gets no entry, which is how startcapture knows to return
        // nothing for it.
        if (!pairs.empty()) {
            p.ans.set(ch, std::move(pairs));
            p.parameters.set(ch, std::move(entries));
        }
        // Windows that overlap or touch (no free nanosecond between) share a
        // slot; slots are numbered in time order.
        std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
        std::vector<adc::WindowSetting> merged;
        // A slot of -1 means that no run is open yet; run_first and run_last describe the open
        // run, which is written out only when it ends.
        std::int64_t slot = -1, run_first = 0, run_last = 0;
        for (const Span& s : spans) {
            // After a run ending at 200, a window starting at 201 joins it and one starting at 202
            // opens a new slot.
            if (slot < 0 || s.first > run_last + 1) {
                if (slot >= 0) merged.emplace_back(run_first, run_last - run_first);
                ++slot;
                run_first = s.first;
                run_last = s.last;
            } else {
                // The maximum matters for nested windows: a run from 100 to 400 must still end at
                // 400 after it takes in a window from 150 to 200.
                run_last = std::max(run_last, s.last);
            }
            // Several windows can map to one slot. They stay distinguishable because each keeps
            // its own frequency slot.
            p.seat2seat[{ch, s.index}] = slot;
        }
        // The loop writes a run out when the next one begins, so the last run is still open here.
        if (slot >= 0) merged.emplace_back(run_first, run_last - run_first);
        if (!merged.empty()) p.dmo_settings.set(ch, std::move(merged));
    }
    // Every channel filled up to the requested count with short windows.
    ChannelWindows filled;
    for (const auto& [ch, merged] : p.dmo_settings) {
        std::vector<adc::WindowSetting> w = merged;
        const auto [s, l] = merged.back();
        // Fillers follow the last merged window. If that one starts at 1000 and is 200 long, the
        // fillers start at 1280 and 1380, each 20 long. Merging cannot yield more slots than
        // windows used, and those are at most win_count, so the channels here all end with
        // win_count slots.
        for (std::int64_t i = 0; i < win_count - static_cast<std::int64_t>(merged.size()); ++i)
            w.emplace_back(s + l + static_cast<double>(kWindowMargin * (i + 1) + kWindowMinWidth * i),
                           static_cast<double>(kWindowMinWidth));
        p.wid_count = std::max(p.wid_count, static_cast<std::int64_t>(w.size()));
        filled.set(ch, std::move(w));
    }
    // Throwing here also guarantees that program has at least one channel to fall back to in its
    // window and mix tables.
    if (filled.empty()) throw ValueError("no channel has a window to capture");
    p.dmo_settings = std::move(filled);
    return p;
}

ChannelMixTables Quorlin::generat_mix_table_list(const MixTableParameters& mix_table) const {
    ChannelMixTables out;
    std::vector<adc::MixerTable> tables;
    for (const auto& [ch, entries] : mix_table) {
        tables.clear();
        for (const auto& e : entries) {
            // The entries are plain vectors supplied by the caller, so their size is tested before
            // they are indexed.
            if (e.size() != 4)
                throw ValueError(fmt::format(
                    "a mix-table entry holds frequency, phase, length and rate: 4 items, not {}", e.size()));
            // The fourth item of the entry is not read; the rate comes from the board.
            tables.push_back(handle->mixer_table(e[0], e[1], e[2], handle->sampling_rate));
        }
        out.set(ch, adc::pellora::_generate_mixtable(tables));
    }
    return out;
}

// The order matters: cancelling ends the job's wait, waiting makes sure the job has stopped using
// the armed receive, and only then is that object destroyed. The valid() test skips a capture with
// no job behind it, such as a stored refusal.
void Quorlin::dropPending() {
    if (armed_) armed_->cancel();
    if (f && f->receive.valid()) f->receive.wait();
    f.reset();
    armed_.reset();
}

void Quorlin::program(const IQParams& p) {
    // The checks and the sends build their arguments through this one lambda, so what was checked
    // is what goes out.
    const auto regArgs = [&](std::int64_t ch) {
        return adc::DemodulationRegArgs{.feedback = p.feedback, .channel = ch, .feedback_id = p.feedback_id};
    };
    // A whole pass of checks runs before anything is changed. If a check throws, an earlier
    // capture is still pending and still matches ans and seat2seat.
    for (std::int64_t ch = 0; ch < p.channel_cnt; ++ch) {
        handle->checkMixTable(entryOr(p.mix_table, ch, "mix_table"), ch);
        handle->checkDemodulationReg(entryOr(p.start_delays, ch, "start_delays"), p.M,
                                     entryOr(p.dmo_settings, ch, "dmo_settings"), regArgs(ch));
    }
    (void)handle->demodulationPacketLength(p.wid_count, p.freq_cnt);
    // Its pool is joined: nothing could wait for the results.
    if (closed_) throw ConnectionError(fmt::format("the driver of {} is closed: nothing is sent", host));
    dropPending();
    // The older layout's registers carry up to three windows, its receive
    // one: with more the set-up goes out and the receive is refused.
    std::exception_ptr refused;
    if (handle->windowsnumber == adc::fenlow::OLD_LAYOUT_WINDOWS && p.wid_count > 1) {
        try {
            (void)handle->demodulation_mode_arm(p.M, p.wid_count, p.freq_cnt);
        } catch (...) {
            refused = std::current_exception();
        }
    }
    // Armed before the first packet: no result can slip past the receive.
    if (!refused) armed_ = handle->demodulation_mode_arm(p.M, p.wid_count, p.freq_cnt);
    try {
        for (std::int64_t ch = 0; ch < p.channel_cnt; ++ch) {
            handle->write_mixtable(entryOr(p.mix_table, ch, "mix_table"), ch);
            handle->demodulation_mode_reg(entryOr(p.start_delays, ch, "start_delays"), p.M,
                                          entryOr(p.dmo_settings, ch, "dmo_settings"), regArgs(ch));
        }
    } catch (...) {
        // With the receive given up and f already emptied by dropPending, a failed send leaves
        // nothing pending, and startcapture says so.
        armed_.reset();
        throw;
    }
    if (refused) {
        // The stored refusal takes the place of a running job, so IQ itself succeeds and
        // startcapture rethrows the error on each call.
        f = std::make_unique<PendingCapture>(PendingCapture{{}, std::nullopt, refused});
        return;
    }
    // The job gets a raw pointer while armed_ keeps ownership, so armed_ may be reset only after
    // the job has finished. dropPending waits first, and startcapture resets it after get.
    infrastructure::ArmedReceive* armed = armed_.get();
    // Copied because the job can outlive p, which in IQ refers to a local object.
    const std::int64_t M = p.M, wid = p.wid_count, freq = p.freq_cnt;
    // The spare buffer moves into the job, and the lambda is mutable so that it can be moved on
    // into the decoder. spare_ is filled again when a capture is consumed.
    auto receive = executor_->submit([this, armed, M, wid, freq, reuse = std::move(spare_)]() mutable {
        return handle->demodulation_mode_collect(*armed, M, wid, freq, adc::board::ADC_N_CHANNELS, 3.0,
                                                 std::move(reuse));
    });
    f = std::make_unique<PendingCapture>(PendingCapture{std::move(receive)});
}

void Quorlin::IQ(const IQCoefficients& coefficient, const ChannelTimes& trigger_delays, std::int64_t shots,
                 std::int64_t win_count, std::int64_t) {
    Plan pl = plan(coefficient, trigger_delays, win_count, false);
    IQParams params;
    params.mix_table = generat_mix_table_list(pl.parameters);
    params.start_delays = std::move(pl.start_delays);
    params.M = shots;
    params.dmo_settings = std::move(pl.dmo_settings);
    params.wid_count = pl.wid_count;
    params.freq_cnt = kFreqSlots;
    params.channel_cnt = kProgrammedChannels;
    program(params);
    // The bookkeeping is replaced only after program has returned. If it throws, retry still sends
    // the previous set-up and the maps still describe that one.
    ans = std::move(pl.ans);
    seat2seat = std::move(pl.seat2seat);
    last_iqparams = std::move(params);
}

void Quorlin::retry() {
    if (!last_iqparams) throw TypeError("retry has no IQ set-up to send again: run IQ first");
    // ans and seat2seat are left alone, since they already describe the set-up being sent again.
    program(*last_iqparams);
}

ComplexColumns Quorlin::toComplex(const xt::xtensor<double, 2>& data) {
    // Rows beyond the second are ignored.
    if (data.shape(0) < 2)
        throw IndexError(fmt::format("toComplex needs an I row and a Q row, got {} rows", data.shape(0)));
    const std::size_t n = data.shape(1);
    ComplexColumns out = xt::empty<std::complex<double>>({n, std::size_t{1}});
    for (std::size_t i = 0; i < n; ++i) out(i, 0) = {data(0, i), data(1, i)};
    return out;
}

namespace {

// Column of (I + jQ) over triggers at one window slot, frequency slot and channel.
ComplexColumns column(const adc::DemodulationResult& data, std::int64_t slot, std::int64_t freq, std::int64_t channel) {
    const std::size_t w = rowIndex(slot, data.shape(0), 0);
    const std::size_t f = rowIndex(freq, data.shape(1), 1);
    const std::size_t c = rowIndex(channel, data.shape(2), 2);
    const std::size_t M = data.shape(4);
    ComplexColumns out = xt::empty<std::complex<double>>({M, std::size_t{1}});
    for (std::size_t m = 0; m < M; ++m) out(m, 0) = {data(w, f, c, 0, m), data(w, f, c, 1, m)};
    return out;
}

// The reference points into decoded, so the caller must keep that object alive while reading.
const adc::DemodulationResult& channelLayout(const adc::DemodulationDecoded& decoded) {
    const auto* data = std::get_if<adc::DemodulationResult>(&decoded);
    if (!data) throw ValueError("results in the older layout have no channel axis to read windows from");
    return *data;
}

}  // namespace

// A successful call uses the capture up, so reading a second channel takes another IQ or retry in
// between.
std::optional<ComplexColumns> Quorlin::startcapture(std::int64_t channel) {
    if (!f)
        throw AttributeError(closed_ ? "no demodulation capture is pending: the driver was closed"
                                     : "no demodulation capture is pending: run IQ or retry first");
    if (f->error) std::rethrow_exception(f->error);
    if (!f->result) {
        try {
            // This blocks until the pool job is done. The result is kept in f, so a call that
            // fails later, while regrouping, can be repeated without a new capture.
            f->result.emplace(f->receive.get());
        } catch (...) {
            f->error = std::current_exception();
            // The job has ended by throwing, so the armed receive can go. The kept error makes
            // later calls fail the same way until a new set-up replaces f.
            armed_.reset();
            throw;
        }
        armed_.reset();
    }
    const adc::DemodulationResult& data = channelLayout(*f->result);
    const auto* items = ans.find(channel);
    // Asking for a channel without windows counts as a successful call and gives up the capture
    // too.
    if (!items || items->empty()) {
        consumeCapture();
        return std::nullopt;
    }
    const std::size_t M = data.shape(4);
    ComplexColumns out = xt::empty<std::complex<double>>({M, items->size()});
    for (std::size_t i = 0; i < items->size(); ++i) {
        // If windows 0 and 1 of channel 2 share slot 0, column 0 is read at [0][0][2] and column 1
        // at [0][1][2]: same window slot, different frequency slots.
        const auto slot = seat2seat.find({channel, static_cast<std::int64_t>(i)});
        if (slot == seat2seat.end())
            throw KeyError(fmt::format("window {} of channel {} has no window slot", i, channel));
        const std::size_t w = rowIndex(slot->second, data.shape(0), 0);
        const std::size_t fq = rowIndex((*items)[i].first, data.shape(1), 1);
        const std::size_t c = rowIndex(channel, data.shape(2), 2);
        for (std::size_t m = 0; m < M; ++m) out(m, i) = {data(w, fq, c, 0, m), data(w, fq, c, 1, m)};
    }
    // Consumed only once the values are out: a failed regroup can be retried.
    consumeCapture();
    return out;
}

// Requires f to hold a result, since it is dereferenced without a test; startcapture calls it only
// after that point.
void Quorlin::consumeCapture() {
    // The capture's memory stays with the driver for the next one to decode into.
    if (auto* data = std::get_if<adc::DemodulationResult>(&*f->result)) spare_ = adc::releaseBuffer(std::move(*data));
    f.reset();
}

std::variant<IQResults, adc::DemodulationDecoded> Quorlin::demodulation(const IQCoefficients& coefficient,
                                                                        const ChannelTimes& trigger_delays,
                                                                        std::int64_t shots, std::int64_t win_count,
                                                                        bool raw_data) {
    // The plan stays local, so ans, seat2seat and last_iqparams still belong to the last IQ and a
    // later retry is unaffected.
    const Plan pl = plan(coefficient, trigger_delays, win_count, true);
    adc::DemodulationDecoded decoded =
        demodulation_mode(pl.parameters, pl.start_delays, shots, pl.dmo_settings, pl.wid_count);
    // Returned before channelLayout is asked, so raw data can be had in either layout, while the
    // grouped form needs the channel axis.
    if (raw_data) return decoded;
    const adc::DemodulationResult& data = channelLayout(decoded);
    IQResults out;
    // Channels without used windows are not in pl.ans, so they are absent from the result rather
    // than present with an empty list.
    for (const auto& [ch, items] : pl.ans) {
        std::vector<ComplexColumns> columns;
        for (std::size_t p = 0; p < items.size(); ++p)
            columns.push_back(column(data, pl.seat2seat.at({ch, static_cast<std::int64_t>(p)}), items[p].first, ch));
        out.set(ch, std::move(columns));
    }
    return out;
}

adc::DemodulationDecoded Quorlin::demodulation_mode(const MixTableParameters& mix_table_parameters,
                                                    const ChannelTimes& start_delays, std::int64_t M,
                                                    const ChannelWindows& dmo_settings, std::int64_t wid_count,
                                                    const DemodulationModeOptions& o) {
    // The parameters become tables before the board is called, so a malformed entry throws with
    // nothing started.
    const ChannelMixTables tables = generat_mix_table_list(mix_table_parameters);
    return handle->demodulation_mode(tables, start_delays, M, dmo_settings, wid_count,
                                     {.freq_cnt = o.freq_cnt,
                                      .channel_cnt = o.channel_cnt,
                                      .feedback = o.feedback,
                                      .feedback_id = o.feedback_id,
                                      .test_feedback = o.test_feedback,
                                      .test_cnt = o.test_cnt});
}

void Quorlin::demodulation_mode_reg(double start_delay, std::int64_t M,
                                    const std::vector<adc::WindowSetting>& dmo_settings,
                                    const DemodulationRegOptions& o) {
    handle->demodulation_mode_reg(start_delay, M, dmo_settings,
                                  {.feedback = o.feedback,
                                   .channel = o.channel.value,
                                   .feedback_id = o.feedback_id,
                                   .test_feedback = o.test_feedback,
                                   .test_cnt = o.test_cnt});
}

adc::DemodulationDecoded Quorlin::demodulation_mode_receive(std::int64_t M, std::int64_t wid_count,
                                                            std::int64_t freq_cnt) {
    return handle->demodulation_mode_receive(M, wid_count, freq_cnt);
}

}  // namespace ferrask::drivers
