#pragma once
// pellora: one ADC acquisition board. On top of the board base it owns one
// builder of every ADC command packet, a pool of n_channels workers that send
// a capture's packets while the caller's thread receives its results, and on
// "v9" a second, receive-only transport for the result datagrams.
//
// Framing per firmware generation: on "v5" a 2-byte channel word (channel,
// 0) goes in front of the control packet, the window table, the feedback
// table (on every version) and the readback request (channel 0); mix-table
// packets carry the channel in the top three bits of their packet number on
// "v5" only.
//
// Captures: each capture mode is arm (register the receive of its result
// packets with the transport, before anything is sent), reg (send the
// board's packets) and collect (wait and decode). raw_mode, avg_mode and
// demodulation_mode arm first, hand the senders to the pool, and then wait
// on the caller's thread; if a sender fails, the wait ends at once and the
// sender's error is raised instead of a short result. The *_receive calls are
// arm + collect, for callers that send themselves; callers that must arm
// before they program the board use the *_arm and *_collect forms.
//
// Every build-and-send of a command packet holds builder_lock, so senders on
// several pool threads never interleave on a builder or on the transport;
// receives take no lock. Every argument is checked before the first packet
// goes out: a refused call sends nothing.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <ferrask/adc/fenlow.hpp>
#include <ferrask/adc/settings.hpp>
#include <ferrask/adc/lumbrak.hpp>
#include <ferrask/adc/pemble.hpp>
#include <ferrask/adc/sorvane.hpp>
#include <ferrask/adc/trumvel.hpp>
#include <ferrask/adc/wistrel.hpp>
#include <ferrask/infrastructure/corvath.hpp>
#include <ferrask/platform/ordered_table.hpp>
#include <ferrask/platform/pool.hpp>

namespace ferrask::adc {

namespace board {
inline constexpr int CHANNEL = 8;            // channel word: channel << 8
inline constexpr int CHANNEL_MIXTABLE = 13;  // mix-table packet number: channel << 13 ("v5")
inline constexpr std::size_t PKTNUM_LENGTH = 2;
inline constexpr int FREQ_WIDTH = 2;
inline constexpr int AVG_MODE_PKT_LENGTH = 1024;
inline constexpr int RAW_MODE_PKT_LENGTH = 1280;
inline constexpr int ADC_N_CHANNELS = 8;
inline constexpr int NUM_POINTS = 640;
inline constexpr int NUM_CHANNELS = 8;
// Mix tables: at most 20 per channel, 24 packets of 1024 table bytes each.
inline constexpr std::size_t MAX_MIX_TABLES = 20;
inline constexpr std::size_t MIX_PACKETS_PER_TABLE = 24;
inline constexpr std::size_t MAX_MIX_TABLE_BYTES = MIX_PACKETS_PER_TABLE * 1024;
inline constexpr std::size_t MAX_FEEDBACK_RECORDS = 20;
inline constexpr int CHANNEL_NUMBER = 6;
}  // namespace board

// A frequency table as mixer_table() computes it: I and Q values, -127..127.
struct MixerTable {
    std::vector<std::int64_t> I;
    std::vector<std::int64_t> Q;
};
// Settings of demodulation_mode_reg besides times, M and windows.
struct DemodulationRegArgs {
    std::int64_t feedback = 0;
    std::int64_t channel = 0;
    std::int64_t feedback_id = 0;
    std::int64_t test_feedback = 0;
    std::int64_t test_cnt = 0;
    std::int64_t readout_delay = 0;
};

// Settings of demodulation_mode besides its maps, M and wid_count.
struct DemodulationModeArgs {
    std::int64_t freq_cnt = 16;
    std::int64_t channel_cnt = 6;  // channels programmed: 0 .. channel_cnt - 1
    std::int64_t feedback = 0;
    std::int64_t feedback_id = 0;
    std::int64_t test_feedback = 0;
    std::int64_t test_cnt = 0;
    std::int64_t readout_delay = 0;
    double timeout = 3.0;
};

class pellora : public infrastructure::Corvath {
public:
    // Board options read here (beside the base's):
    //   "demod_freq"     real, GHz, default 6.5     default of mixer_table
    //   "demod_phase"    real, rad, default 0.0     likewise
    //   "window_len"     integer, ns, default 1000  likewise (TypeError
    //                    "window_len需要为整数" for another kind)
    //   "sampling_rate"  real, GHz, default 2.56    on "v5" the configured
    //                    sample rate wins when there is one
    //   "period"         real, ns, default 4.0      on "v5" the configured
    //                    period is used; a "v5" board without one raises
    //                    ValueError "未配置板卡时钟周期: <host>"
    //   "windowsnumber"  integer, default 50        window limit; 3 selects
    //                    the older layout
    // On "v9" `factory` also builds the result transport: a datagram capture
    // (Lorbin) of the board's MAC on the board's interface, options with
    // "host_mac", returned capturing. Where the host system has none it
    // raises SystemError "未适配的操作系统:" + the system's name; then, as on
    // any failure, the board is not built and its main transport is released.
    explicit pellora(std::string host, Options options = {},
                     const infrastructure::TransportFactory& factory = infrastructure::TransportFactory::standard());
    // Closes the board, joins the pool (queued senders still run; their
    // sends then fail) and releases the result transport.
    ~pellora() override;

    // Closes the main transport and the result transport. Idempotent.
    void close();

    // ---- status

    // Sends the readback request (readdata 0) or the read-data request
    // (otherwise) and waits up to `timeout` s for the status reply: 72 bytes
    // when the configured socket_type is "krenwith", else 70, whatever
    // transport was built (a "v9" board always talks UDP). Nothing when none
    // came.
    std::optional<Bytes> readback(double timeout = 1.0, std::int64_t readdata = 0);
    // Sends the reset request (never behind a channel word).
    void reset();

    // ---- raw and average captures (times in ns, timeout in s)
    //
    // A capture's `timeout` bounds the silence of its receive: the wait for
    // the first result packet and between two of them (the transport takes
    // its start time again after each stored packet), so a capture whose
    // packets keep coming is never cut short however long it takes. It ends
    // once it holds its packets, after a silence longer than `timeout`, or
    // when the board is closed.
    //
    // "v5" boards number their raw and average packets: a capture is whole
    // (its packets in number order) or refused with a ValueError naming what
    // is missing and the board's address. A repeated number replaces the
    // earlier packet and the capture goes on receiving until it holds its
    // count of distinct numbers, on the receive its *_arm made
    // (Transport::arm_extensible): a packet that comes right behind a full
    // batch of repeats is still its own. A capture that receives no packet at all is
    // decoded like one of any other version: the average mode returns an
    // empty trace, the raw mode raises the decoder's ValueError.

    void raw_mode_reg(double start_delay, std::int64_t trig_count, double width, std::int64_t n,
                      std::int64_t channel = 0);
    std::unique_ptr<infrastructure::ArmedReceive> raw_mode_arm(double width);
    RawResult raw_mode_collect(infrastructure::ArmedReceive& armed, std::int64_t trig_count, double width,
                               std::int64_t n, double timeout = 3.0);
    RawResult raw_mode_receive(std::int64_t trig_count, double width, std::int64_t n, double timeout = 3.0);
    // One raw capture with trigger count 1 and n 1: 8 rows by frames.
    RawResult raw_mode(double start_delay, double width, std::int64_t channel = 0, double timeout = 3.0);

    void avg_mode_reg(double start_delay, std::int64_t trig_count, double width, std::int64_t n,
                      std::int64_t channel = 0);
    std::unique_ptr<infrastructure::ArmedReceive> avg_mode_arm(double width);
    AvgResult avg_mode_collect(infrastructure::ArmedReceive& armed, std::int64_t trig_count, double width,
                               std::int64_t n, double timeout = 3.0);
    AvgResult avg_mode_receive(std::int64_t trig_count, double width, std::int64_t n, double timeout = 3.0);
    AvgResult avg_mode(double start_delay, std::int64_t trig_count, double width, std::int64_t n,
                       std::int64_t channel = 0, double timeout = 3.0);

    // Result packets of one capture: ceil(8 x width x rate x 2 / 1280) raw,
    // ceil(width x rate x 2 / 1024) average.
    std::int64_t rawPacketCount(double width) const;
    std::int64_t avgPacketCount(double width) const;

    // ---- mix tables

    // exp(-j(2 pi f k tstep + phase)) over floor(window_len x rate) samples,
    // normalised, times 127 and truncated: (I, Q). Missing arguments take the
    // board's attributes. A sample rate of 0 raises ZeroDivisionError; an
    // empty window, NaN or infinite arguments ValueError.
    MixerTable mixer_table(std::optional<double> demod_freq = std::nullopt,
                           std::optional<double> demod_phase = std::nullopt,
                           std::optional<double> window_len = std::nullopt,
                           std::optional<double> sampling_rate = std::nullopt) const;
    // (I, Q) tables as [I, Q] pairs. A Q shorter than its I raises IndexError.
    static ChannelMixTable _generate_mixtable(std::span<const MixerTable> _mt_list);
    // Sends each table as 24 packets of 1024 table bytes (zero-padded) behind
    // its packet number. Refused before the first packet (ValueError): more
    // than 20 tables, a table over 12288 pairs (naming the channel, the
    // window and the longest window that fits at the board's sampling rate),
    // a value outside -128..127; on
    // "v5" a channel outside 0..7 raises OverflowError.
    void write_mixtable(const ChannelMixTable& mix_table, std::int64_t channel = 0);

    // ---- demodulation

    // Window table and control packet of one channel; with windowsnumber 3
    // only the older control packet, which carries up to three windows
    // itself (times in 4 ns counts; a time whose count does not fit its
    // field raises OverflowError). On "v5" a channel outside 0..7 raises
    // AssertionError.
    void demodulation_mode_reg(double start_delay, std::int64_t M, std::span<const WindowSetting> dmo_settings,
                               const DemodulationRegArgs& args = {});
    // Result packets of one trigger: 80 W + 8 bytes on "v9" (through the
    // result transport), W x 8 x freq_cnt x 4 + 66 on "v5", else 80 W + 4.
    std::int64_t demodulationPacketLength(std::int64_t wid_count, std::int64_t freq_cnt = 16) const;
    // Registers the receive of M result packets, taken in arrival order as
    // the order of triggers (the head of a "v5" packet is not read). With
    // windowsnumber 3 more than one window raises ValueError: that layout
    // answers with one packet per window of a trigger, a capture takes one
    // per trigger. The collect raises ValueError naming the board's address
    // when fewer than M packets came before a silence of `timeout` s.
    std::unique_ptr<infrastructure::ArmedReceive> demodulation_mode_arm(std::int64_t M, std::int64_t wid_count,
                                                                         std::int64_t freq_cnt = 16);
    DemodulationDecoded demodulation_mode_collect(infrastructure::ArmedReceive& armed, std::int64_t M,
                                                  std::int64_t wid_count, std::int64_t freq_cnt = 16,
                                                  std::int64_t channel_cnt = 8, double timeout = 3.0);
    // The same, decoding into `reuse`'s memory (releaseBuffer() of an earlier
    // result) where it is of the size needed.
    DemodulationDecoded demodulation_mode_collect(infrastructure::ArmedReceive& armed, std::int64_t M,
                                                  std::int64_t wid_count, std::int64_t freq_cnt,
                                                  std::int64_t channel_cnt, double timeout, DemodulationBuffer reuse);
    DemodulationDecoded demodulation_mode_receive(std::int64_t M, std::int64_t wid_count, std::int64_t freq_cnt = 16,
                                                  std::int64_t channel_cnt = 8, double timeout = 3.0);
    // Programs channels 0 .. channel_cnt - 1 (a channel missing from a map
    // takes the map's first entry; an empty map raises IndexError), one pool
    // task per channel sending its mix tables and then its registers, and
    // receives M result packets, decoded with 8 channels. A channel_cnt over
    // kMaxChannels raises ValueError before anything is sent. With
    // windowsnumber 3 and more than one window the registers are sent and
    // the receive is refused (see demodulation_mode_arm) without waiting.
    DemodulationDecoded demodulation_mode(const platform::OrderedTable<std::int64_t, ChannelMixTable>& mix_table,
                                          const platform::OrderedTable<std::int64_t, double>& start_delays,
                                          std::int64_t M,
                                          const platform::OrderedTable<std::int64_t, std::vector<WindowSetting>>& dmo_settings,
                                          std::int64_t wid_count, const DemodulationModeArgs& args = {});

    // Feedback table of one channel, behind its channel word on every
    // version. ValueError "<list> 数量需要<=20" for a list over 20 entries;
    // AssertionError for a channel outside 0..7.
    void write_feedback(std::span<const std::int64_t> center_i, std::span<const std::int64_t> center_q,
                        std::span<const std::int64_t> cos, std::span<const std::int64_t> sin,
                        std::span<const std::int64_t> dis_value, std::int64_t channel = 0);

    // Windows whose length is not 0; times that number.
    static std::int64_t _wid_count(std::span<const WindowSetting> dmo_settings);
    static std::int64_t _total_pkts_count_to_receive(std::int64_t M, std::span<const WindowSetting> dmo_settings);

    // Most channels demodulation_mode programs, on every version: its plan
    // holds one entry per channel, so the count is bounded before anything
    // is planned. On "v5", where each channel's packets carry the channel
    // word, these are all the channels it can name.
    static constexpr std::int64_t kMaxChannels = 256;

    // The channel word: (channel, 0). OverflowError outside 0..255.
    static std::array<std::uint8_t, 2> channelWord(std::int64_t channel);

    // The checks write_mixtable and demodulation_mode_reg run before their
    // first packet, for callers that check several channels before sending
    // any: they raise what those calls would raise and send nothing.
    void checkMixTable(const ChannelMixTable& mix_table, std::int64_t channel) const;
    void checkDemodulationReg(double start_delay, std::int64_t M, std::span<const WindowSetting> dmo_settings,
                              const DemodulationRegArgs& args) const;

    // ---- attributes

    ADCRegistry fenlow;
    MixTable mix_table_generator;
    ADCReadBack readback_generator;
    ADCParameter sorvane;
    FeedBack lumbrak;
    const std::int64_t windowsnumber;
    static constexpr int channelnumber = board::CHANNEL_NUMBER;
    double sampling_rate;  // GHz
    double period;         // ns
    double demod_freq;     // GHz
    double demod_phase;    // rad
    std::int64_t window_len;  // ns
    std::mutex builder_lock;

    // The result transport ("v9" only; null otherwise).
    infrastructure::Transport* lorbin() noexcept { return lorbin_.get(); }

private:
    static const Options& checked(const Options& options);
    // The older layout (windowsnumber 3) can capture one window only.
    void checkOldLayoutWindows(std::int64_t wid_count) const;
    infrastructure::Transport& resultTransport(const char* mode);
    std::int64_t periods(const char* name, double time_ns) const;
    void sendFramed(std::span<const std::uint8_t> payload, std::optional<std::int64_t> channel);
    void sampleModeReg(bool raw, double start_delay, std::int64_t trig_count, double width, std::int64_t n,
                       std::int64_t channel);
    // Runs `senders` on the pool while waiting on `armed`; a sender error
    // cancels the wait and is raised after every sender has ended.
    RawResult decodeRaw(const infrastructure::RecvBatch& batch, std::int64_t trig_count, double width,
                        std::int64_t n) const;
    AvgResult decodeAvg(const infrastructure::RecvBatch& batch, std::int64_t trig_count, double width,
                        std::int64_t n) const;
    template <class Decoder>
    auto decodeSamples(const infrastructure::RecvBatch& batch, std::int64_t trig_count, double width,
                       std::int64_t n) const;
    DemodulationDecoded decodeDemodulation(const infrastructure::RecvBatch& batch, std::int64_t M,
                                           std::int64_t wid_count, std::int64_t freq_cnt, std::int64_t channel_cnt,
                                           DemodulationBuffer reuse = {}) const;
    infrastructure::RecvBatch captureWith(infrastructure::ArmedReceive& armed, double timeout,
                                          std::vector<std::function<void()>> senders);
    // A "v5" raw or average capture of `expected` numbered packets: while
    // the last wait of `armed` came whole but repeats leave fewer distinct
    // numbers than expected, extends it by the missing count and waits again.
    void completeNumbered(infrastructure::ArmedReceive& armed, infrastructure::RecvBatch& batch,
                          std::int64_t expected, double timeout);
    // A capture refused as incomplete: `what`, then where the board is.
    ValueError captureError(const std::string& what) const;
    // The batch of the last demodulation capture, kept for the next one to
    // receive into: its memory has grown to a capture's size and been
    // touched, so the next receive takes no page faults and no allocation.
    // Captures running at once each take one; a second finds none and
    // starts a new batch.
    infrastructure::RecvBatch takeSpareBatch();
    void keepBatch(infrastructure::RecvBatch&& batch) noexcept;

    std::unique_ptr<infrastructure::Transport> lorbin_;
    std::mutex spare_mu_;
    infrastructure::RecvBatch spare_batch_;
    platform::ThreadPool executor_;
};

}  // namespace ferrask::adc
