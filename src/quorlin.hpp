#pragma once
// Quorlin: the user-facing driver of one ADC acquisition board. It owns the
// board (a pellora, `handle`), proves the connection with readback retries,
// passes the capture modes through, draws and saves their results, and runs
// the IQ demodulation pipeline (set-up, a receive on the driver's own pool,
// completion per channel, replay).
//
// Channel arguments are integers; a bool does not convert to one (the
// channel types delete that overload), so `raw_mode(0, 100, true)` does not
// compile.
//
// Figures: the three default figure slots of the capture modes are one figure
// owned by the driver, so a view drawing into its default figure clears what
// a view of any mode drew there before; a figure passed to a view is used for
// that call only and never cleared. Draws return the figure drawn into.

#include <complex>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <xtensor/xtensor.hpp>

// The board, its transports and the pool are only declared here: a program
// that reaches into the board (`handle`) includes its header itself.
#include <ferrask/adc/settings.hpp>
#include <ferrask/adc/trumvel.hpp>
#include <ferrask/platform/figure.hpp>
#include <ferrask/platform/options.hpp>
#include <ferrask/platform/ordered_table.hpp>

namespace ferrask::adc {
class pellora;
}  // namespace ferrask::adc
namespace ferrask::infrastructure {
class ArmedReceive;
class TransportFactory;
}  // namespace ferrask::infrastructure
namespace ferrask::platform {
class ThreadPool;
}  // namespace ferrask::platform

namespace ferrask::drivers {

// One channel number. Any integer type converts; bool does not.
struct ChannelArg {
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    constexpr ChannelArg(T v) : value(static_cast<std::int64_t>(v)) {}
    ChannelArg(bool) = delete;
    std::int64_t value;
};

// One integer or a list of integers (a selection of channels, windows,
// frequency slots or components). An integer stands for a one-element list.
struct Selection {
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Selection(T v) : values{static_cast<std::int64_t>(v)} {}
    Selection(bool) = delete;
    Selection(std::vector<std::int64_t> v) : values(std::move(v)) {}
    Selection(std::initializer_list<std::int64_t> v) : values(v) {}
    std::vector<std::int64_t> values;
};

// Raw results as the views take them: one row per input channel.
using RawArray = xt::xtensor<double, 2>;
// Demodulation results: [window][frequency][channel][I, Q][trigger].
using DemodulationArray = xt::xtensor<double, 5>;

struct RawDrawArgs {
    platform::Figure* fig = nullptr;  // none: the raw default figure, cleared first
    Selection channel = 0;
    std::optional<Options> legend_parameters{};  // none: no legend
    bool show = false;
};

struct DemodulationSelection {
    Selection window = 0;
    Selection freq = 0;
    Selection channel = 0;
    Selection IQ = {0, 1};
};

struct DemodulationDrawArgs {
    platform::Figure* fig = nullptr;  // none: the demodulation default figure, cleared first
    Selection window = 0;
    Selection freq = 0;
    Selection channel = 0;
    std::optional<Options> legend_parameters{};
    bool show = false;
};

// ---- IQ demodulation coefficients

// The window's length is end - begin (seconds).
struct IQWeight {
    double begin = 0;
    double end = 0;
};

// One measurement window of a channel. Its position in the channel's list is
// its window index and its frequency slot on the board.
struct IQWindow {
    std::optional<double> Delta{};  // demodulation frequency, Hz (required)
    double phase = 0;               // rad
    std::optional<double> t0{};     // window start, s (required)
    IQWeight weight{};
};

struct IQChannel {
    double start = 0;  // time reference, s: subtracted from the trigger delay by IQ
    std::vector<IQWindow> wList{};
};

using IQCoefficients = platform::OrderedTable<std::int64_t, IQChannel>;
// Channel -> seconds (inputs) or nanoseconds (what the board is sent).
using ChannelTimes = platform::OrderedTable<std::int64_t, double>;
using ChannelWindows = platform::OrderedTable<std::int64_t, std::vector<adc::WindowSetting>>;
using ChannelMixTables = platform::OrderedTable<std::int64_t, adc::ChannelMixTable>;
// Channel -> entries [frequency GHz, phase rad, window length ns, (unused)].
using MixTableParameters = platform::OrderedTable<std::int64_t, std::vector<std::vector<double>>>;
// An M x n matrix of I + jQ: one row per trigger, one column per window.
using ComplexColumns = xt::xtensor<std::complex<double>, 2>;
// Channel -> one M x 1 column per window, in window order.
using IQResults = platform::OrderedTable<std::int64_t, std::vector<ComplexColumns>>;

// What IQ programmed, for retry to send again.
struct IQParams {
    ChannelMixTables mix_table;
    ChannelTimes start_delays;  // ns
    std::int64_t M = 0;
    ChannelWindows dmo_settings;  // ns
    std::int64_t feedback = 0;
    std::int64_t feedback_id = 0;
    std::int64_t wid_count = 0;
    std::int64_t freq_cnt = 16;
    std::int64_t channel_cnt = 6;
};

// Options of the demodulation pass-throughs besides their positional ones.
struct DemodulationRegOptions {
    std::int64_t feedback = 0;
    ChannelArg channel = 0;
    std::int64_t feedback_id = 0;
    std::int64_t test_feedback = 0;
    std::int64_t test_cnt = 0;
};
struct DemodulationModeOptions {
    std::int64_t freq_cnt = 16;
    std::int64_t channel_cnt = 6;
    std::int64_t feedback = 0;
    std::int64_t feedback_id = 0;
    std::int64_t test_feedback = 0;
    std::int64_t test_cnt = 0;
};

class Quorlin {
public:
    // `options`: "log_level" (default "INFO") and every option of the board
    // (demod_freq, demod_phase, window_len, sampling_rate, period,
    // windowsnumber) and of its transport. The driver's logger for `host`
    // replaces any "logger" (ValueError "Problem creating logger for <host>"
    // when none can be made; a warning "Logger for <host> already exists"
    // when it existed with handlers). Errors of the board's construction
    // propagate. Sends nothing.
    // Without a factory the board uses TransportFactory::standard().
    explicit Quorlin(std::string host, Options options = {});
    Quorlin(std::string host, Options options, const infrastructure::TransportFactory& factory);
    // Cancels a pending IQ receive, joins the pool and closes the board.
    ~Quorlin();
    Quorlin(const Quorlin&) = delete;
    Quorlin& operator=(const Quorlin&) = delete;

    // ---- life cycle

    // With `try_readback`, up to `retry` readbacks (1 s each) until one is
    // answered, then the info line "设备初始化成功，可以连接至设备". When none
    // is, closes the driver and raises ConnectionError
    // "无法连接至设备, 驱动程序关闭: <board, address, ports> …". Without it nothing is sent.
    void open(bool try_readback = true, std::int64_t retry = 3);
    // The status fields of one readback (1 s). A silent board raises
    // TypeError saying that no reply came and where the board was looked for.
    nlohmann::ordered_json readback();
    void reset();
    // Cancels a pending IQ receive and joins the pool, then one readback
    // (its reply not looked at), then the board is closed; an error of the
    // readback is raised after the board was closed. Again after a close (or
    // a failed open): nothing is sent, nothing raised. Afterwards IQ and
    // retry raise ConnectionError before sending, and startcapture finds
    // nothing pending.
    void close();

    // ---- pass-through captures (times in ns; the board's time-out of 3 s
    // of silence before each result packet)

    // Trigger count 1 and summing count 1.
    adc::RawResult raw_mode(double start_delay, double width, ChannelArg channel = 0);
    void raw_mode_reg(double start_delay, std::int64_t trig_count, double width, std::int64_t n,
                      ChannelArg channel = 0);
    adc::RawResult raw_mode_receive(std::int64_t trig_count, double width, std::int64_t n);
    // The summing count sent is `trig_count`.
    adc::AvgResult avg_mode(double start_delay, std::int64_t trig_count, double width, ChannelArg channel = 0);
    void avg_mode_reg(double start_delay, std::int64_t trig_count, double width, std::int64_t n,
                      ChannelArg channel = 0);
    adc::AvgResult avg_mode_receive(std::int64_t trig_count, double width, std::int64_t n);
    void write_mixtable(const adc::ChannelMixTable& mix_table, ChannelArg channel = 0);
    void write_feedback(const std::vector<std::int64_t>& center_i, const std::vector<std::int64_t>& center_q,
                        const std::vector<std::int64_t>& cos, const std::vector<std::int64_t>& sin,
                        const std::vector<std::int64_t>& dis_value, ChannelArg channel = 0);

    // ---- raw and average views

    // The values below the board's channelnumber (6), in their order;
    // negatives and repeats kept.
    std::vector<std::int64_t> _amendchannels(const Selection& channels) const;
    // Rows of `raw_mode_data` at the kept channels, in order; a negative
    // index counts from the last row. IndexError for an index with no row.
    RawArray raw_mode_parse(const RawArray& raw_mode_data, const Selection& channel = 0) const;
    // One line per kept channel, labelled "channel=<k>"; a legend only with
    // legend_parameters (Figure::legend's options). IndexError at a channel
    // with no row, the lines before it drawn.
    platform::Figure& raw_mode_draw(const RawArray& raw_mode_data, const RawDrawArgs& args = {});
    platform::Figure& raw_mode_showplot(platform::Figure* fig = nullptr);
    // Figure::save with `options` ("dpi", "format"): ValueError for an
    // unknown one, FileNotFoundError for a path that cannot be written.
    void raw_mode_savefigure(const std::filesystem::path& filename, platform::Figure* fig = nullptr,
                             const Options& options = {});

    adc::AvgResult avg_mode_parse(const adc::AvgResult& avg_mode_data) const;
    // The whole trace as one unlabelled line.
    platform::Figure& avg_mode_draw(const adc::AvgResult& avg_mode_data, platform::Figure* fig = nullptr,
                                    bool show = false);
    platform::Figure& avg_mode_showplot(platform::Figure* fig = nullptr);
    void avg_mode_savefigure(const std::filesystem::path& filename, platform::Figure* fig = nullptr,
                             const Options& options = {});

    // ---- demodulation views

    // The series over triggers at (window[p], freq[p], channel[p], IQ[p]),
    // selections paired position by position after the channel filter; a
    // selection of length 1 repeats, other length differences raise
    // IndexError, as does an index outside the array.
    xt::xtensor<double, 2> demodulation_mode_parse(const DemodulationArray& demo_mode_data,
                                                   const DemodulationSelection& select = {}) const;
    // One scatter series (I across, Q up) per window, frequency and kept
    // channel, in that nesting, labelled "w=<i>, f=<j>, c=<k>".
    platform::Figure& demodulation_mode_draw(const DemodulationArray& demo_mode_data,
                                             const DemodulationDrawArgs& args = {});
    platform::Figure& demodulation_mode_showplot(platform::Figure* fig = nullptr);
    void demodulation_mode_savefigure(const std::filesystem::path& filename, platform::Figure* fig = nullptr,
                                      const Options& options = {});

    // ---- IQ demodulation

    // Sets up a demodulation capture of `shots` triggers and `win_count`
    // windows per channel from `coefficient` and the channels' trigger
    // delays (s; left unchanged), programs channels 0 to 5 (a channel
    // missing from the coefficients gets the first channel's tables, delay
    // and windows) and leaves the receive running on the driver's pool for
    // startcapture. Windows of a channel that overlap or touch share one
    // window slot; every channel is filled up to the common slot count with
    // 20-ns windows 80 ns apart. Every packet is built and checked before
    // the first is sent. A receive still pending from an earlier IQ or retry
    // is cancelled and joined first.
    //
    // Raises before sending: AssertionError "频率未设置" for a window without
    // "Delta"; TypeError for one without "t0"; KeyError for a channel without
    // a trigger delay; ValueError for a window reaching 600000 ns, one whose
    // end precedes its begin, a coefficient channel outside 0..5, more than
    // 16 windows used on a channel, no window at all, non-finite numbers;
    // OverflowError for a win_count over 255 (before anything is planned).
    // `channel_cnt` is accepted and has no effect. The receive waits 3 s of
    // silence before each result packet, so a slow trigger never cuts a
    // capture short; fewer than `shots` results make startcapture raise
    // ValueError naming the board's address. With windowsnumber 3 and more
    // than one window slot the older control packets go out and
    // startcapture raises the receive's refusal.
    void IQ(const IQCoefficients& coefficient, const ChannelTimes& trigger_delays, std::int64_t shots,
            std::int64_t win_count, std::int64_t channel_cnt = 4);
    // Waits for the pending capture and returns channel `channel`'s values:
    // one row per trigger, one column per window of the channel in window
    // order, each read from the window slot holding it at its own frequency
    // slot; nothing when the channel has no windows. The capture is consumed
    // by a successful call only: after a regroup error (KeyError for a window
    // missing from seat2seat, IndexError for an index outside the results)
    // it stays pending. AttributeError when nothing is pending; the
    // receive's error (again on every call until IQ or retry) when it failed.
    std::optional<ComplexColumns> startcapture(std::int64_t channel = 0);
    // Sends the last IQ set-up again in the same order and starts a new
    // receive (an earlier one still pending is cancelled first). TypeError,
    // nothing sent, before any IQ.
    void retry();
    // data[0][i] + j data[1][i] as an n x 1 column; IndexError below 2 rows.
    static ComplexColumns toComplex(const xt::xtensor<double, 2>& data);
    // The mix tables of every channel: mixer_table(frequency, phase, length,
    // the board's sampling_rate) per entry. ValueError for an entry of other
    // than four items.
    ChannelMixTables generat_mix_table_list(const MixTableParameters& mix_table) const;
    // Runs a demodulation capture on the caller's thread, like IQ but with
    // the trigger delay inside every window start (truncated), no "start",
    // phases as given and a scan up to 2000000 ns. Returns per channel one
    // column per window, or with `raw_data` the decoded array.
    std::variant<IQResults, adc::DemodulationDecoded> demodulation(const IQCoefficients& coefficient,
                                                                   const ChannelTimes& trigger_delays,
                                                                   std::int64_t shots, std::int64_t win_count,
                                                                   bool raw_data = false);

    // Pass-throughs to the board (a receive ends after 3 s without a result
    // packet; 8 channels decoded).
    adc::DemodulationDecoded demodulation_mode(const MixTableParameters& mix_table_parameters,
                                               const ChannelTimes& start_delays, std::int64_t M,
                                               const ChannelWindows& dmo_settings, std::int64_t wid_count,
                                               const DemodulationModeOptions& options = {});
    void demodulation_mode_reg(double start_delay, std::int64_t M, const std::vector<adc::WindowSetting>& dmo_settings,
                               const DemodulationRegOptions& options = {});
    adc::DemodulationDecoded demodulation_mode_receive(std::int64_t M, std::int64_t wid_count,
                                                       std::int64_t freq_cnt = 16);

    // ---- attributes

    const std::string host;
    const platform::LoggerPtr logger;
    std::unique_ptr<adc::pellora> handle;

    // The default figures of the three modes: one and the same figure.
    platform::Figure& _avg_fig() noexcept { return figure_; }
    platform::Figure& _demo_fig() noexcept { return figure_; }
    platform::Figure& _raw_fig() noexcept { return figure_; }

    // Channel -> (window index, frequency GHz) per window, from the last IQ.
    platform::OrderedTable<std::int64_t, std::vector<std::pair<std::int64_t, double>>> ans;
    // (channel, window index) -> window slot, from the last IQ.
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> seat2seat;
    std::optional<IQParams> last_iqparams;

    // A demodulation receive started by IQ or retry: running on the pool,
    // then its decoded result or its error until startcapture takes it.
    // Defined in quorlin.cpp, beside the pool it runs on.
    struct PendingCapture;
    std::unique_ptr<PendingCapture> f;

private:
    struct Plan;
    Plan plan(const IQCoefficients& coefficient, const ChannelTimes& trigger_delays, std::int64_t win_count,
              bool synchronous) const;
    // Checks every packet of channels 0 .. channel_cnt - 1, then cancels a
    // pending receive, arms the new one, sends and hands the wait to the pool.
    void program(const IQParams& p);
    void dropPending();
    // Takes the pending capture's result away, keeping its memory.
    void consumeCapture();
    platform::Figure& drawTarget(platform::Figure* fig);
    static void addLegend(platform::Figure& fig, const std::optional<Options>& legend_parameters);

    platform::Figure figure_;
    bool closed_ = false;
    // The memory of the last capture taken, for the next one to decode into.
    adc::DemodulationBuffer spare_;
    std::unique_ptr<infrastructure::ArmedReceive> armed_;
    // Last, so that its threads are joined before anything they use goes.
    std::unique_ptr<platform::ThreadPool> executor_;
};

}  // namespace ferrask::drivers
