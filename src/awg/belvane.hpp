#pragma once
// belvane: one AWG board. A Corvath that owns one packet builder of each AWG
// packet kind for its whole life, frames SRAM images and jump-table programs
// into upload packets, builds the run register, reads the board back and
// resets channels.
//
// Upload packets are a 2-byte little-endian header word followed by a slice
// of the image. The header is the channel word ORed with the page number
// (SRAM) or the entry address (jump table), both in bits 0..10:
//
//   bit     "v5" boards                    other boards
//   0..10   page / entry address           page / entry address
//   10      IQ select (SRAM, iq_choose 1)  -
//   11      channel div 8                  channel div 8 (always 0)
//   12      ping-pong select               0
//   13      bit 0 of channel mod 8         ping-pong select
//   14..15  bits 1..2 of channel mod 8     bits 0..1 of channel mod 8
//
// SRAM upload: 1024 zero bytes, then the image, zero-padded to whole pages
// of pkt_size; page k travels under page number k. Jump-table upload: the
// 16-byte counter block and entries 0..63 in the first packet (594 bytes),
// then 64 entries of 9 bytes per packet (578 bytes), the entry address
// growing by 64; a short last block is padded with zero entries.
//
// Thread safety: the packet builders and the register object are shared by
// every operation, so each build-and-send, each upload and each
// request-reply exchange holds the board's lock. Requests that await a reply
// register their receive before the request goes out, so neither a reply
// that comes back at once nor a stale one left from an earlier time-out is
// mixed up with it.

#include <array>
#include <cstdint>
#include <concepts>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <thread>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <ferrask/awg/arguments.hpp>
#include <ferrask/awg/dds.hpp>
#include <ferrask/awg/nettrow.hpp>
#include <ferrask/awg/parameter.hpp>
#include <ferrask/awg/tarnel.hpp>
#include <ferrask/awg/vetchel.hpp>
#include <ferrask/infrastructure/corvath.hpp>
#include <ferrask/platform/registry.hpp>

namespace ferrask::skelvin {
// Only declared: the board takes a compiled program's DDS table by
// reference, so its header need not bring in the compiler (and JSON).
struct DdsLoadArgs;
}  // namespace ferrask::skelvin

namespace ferrask::awg {

// Reply type/length values.
inline constexpr std::int64_t REG_READBACK = 70;       // register readback
inline constexpr std::int64_t REG_READBACK_UDP = 72;   // register readback over UDP
inline constexpr std::int64_t PULSE_WIDTH = 113;       // synchronisation reply
inline constexpr std::int64_t OVER_FLOW_FLAG = 50;     // filter overflow report
// SRAM pages per channel, and entry addresses per jump table.
inline constexpr std::int64_t SRAM_ADR_MAX = 2048;
inline constexpr int LEGECY_BASE = infrastructure::LEGECY_BASE;
inline constexpr int RFSOC_BASE = infrastructure::RFSOC_BASE;
// Zero bytes in front of every SRAM image (512 samples below BaseAddress).
inline constexpr std::int64_t PREFIX_LENGTH = 1024;
inline constexpr std::string_view RFSOC_VERSION = "v5";
// Jump-table layout: counter block, entry size, entries per upload packet.
inline constexpr std::size_t JT_COUNTERS = 16;
inline constexpr std::size_t JT_ENTRY = 9;
inline constexpr std::size_t JT_BLOCK_ENTRIES = 64;
inline constexpr std::size_t JT_BLOCK = JT_ENTRY * JT_BLOCK_ENTRIES;  // 576

// Reads a stored SRAM image: a ".sram" sample file, or a ".json" SRAM
// configuration whose "datafile" (a bare file name beside it) holds the
// samples and whose "md5" is their digest. Returns the samples, or nothing
// after a warning on the module logger (wrong extension: "<ext>文件类型不匹配，
// 请使用.sram文件或sram配置文件"; size not whole 1024-byte pages:
// "文件大小异常，格式有误"). The extension is the last dot and what follows
// within the file name, leading dots not counting. Raises FileNotFoundError
// for a missing file and "sram数据文件MD5校验失败，sram数据文件与sram配置文件不匹配"
// for a digest mismatch; ValueError "sram配置文件损坏" for a configuration
// without "datafile" or "md5" or whose "datafile" is no bare name; ValueError
// for JSON that does not parse and TypeError for a document that is not an
// object. Digest and size are tested on the bytes returned.
std::optional<Bytes> SRAMreader(const std::filesystem::path& filename);

// Reads a stored jump-table program (".jt"): 16 bytes of counters plus whole
// 576-byte blocks. Nothing after a warning ("<ext>文件类型不匹配，请使用.jt文件"
// or "文件大小异常，格式有误"); FileNotFoundError for a missing file, whatever
// its extension.
std::optional<Bytes> JTreader(const std::filesystem::path& filename);

// A mutex that serves waiters in arrival order, so an operation waiting for
// the board is not overtaken again and again by a watch that takes it back
// after every slice.
class FairMutex {
public:
    void lock();
    void unlock();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

class belvane : public infrastructure::Corvath {
public:
    // Builds the board named `host` (Corvath) and its packet builders, each
    // given `options` exactly as the caller passed them. A channel count the
    // upload header cannot tell apart (more than 16 on "v5", whose header
    // holds channel / 8 in one bit; more than 4 elsewhere, whose header
    // holds two channel bits) raises ValueError
    // "通道数<n>超出上传包头的通道位，最多<max>个" (the transport built for it
    // is closed): uploads to the extra channels would land in another
    // channel's memory.
    explicit belvane(std::string host, const Options& options = {},
                     const infrastructure::TransportFactory& factory = infrastructure::TransportFactory::standard());
    ~belvane() override;

    // ValueError "通道设置错误，值需为0-<n_channels-1>的整型" unless `channel`
    // is one of 0..n_channels-1.
    void checkChannel(std::int64_t channel) const;

    // Asks the board for its registers and waits up to `timeout` seconds for
    // the reply: 72 bytes on a board configured as "krenwith" (70 on "v3"
    // boards), 70 bytes on every other configured kind, also on a "v9"
    // board, which runs UDP whatever kind is configured. Logs "Send readback option to <host>" once the request
    // is out. Nothing when no reply came; a failed send is logged, not raised.
    // The channel is not checked.
    std::optional<Bytes> readback(std::int64_t channel = 0, double timeout = 1.0);
    // Resets one channel (not checked); logs "Send reset option to <host>".
    // False when the packet did not go out (logged, see lastFailure()).
    bool reset(std::int64_t channel = 0);

    // ---- Uploads. Each returns true when every packet went. A channel
    // outside the board raises (nothing sent, nothing logged); every other
    // failure is logged as "Write sram file to <host>-ch-<c> failed, because
    // of <reason>" ("Write jump table to <host>=ch-<c> ...") and gives false.
    // Refused before the first packet: pkt_size <= 0; iq_choose 1 off "v5";
    // a buffer (prefix and image) over 2048 pages; a page >= 1024 with
    // iq_choose 1 (bit 10 would be page and IQ bit at once); a jump table
    // under 16 bytes or not whole 9-byte entries; an entry address outside
    // 0..2047. A transport error at packet k leaves packets 0..k-1 sent.
    // Success logs "... total <bytes> bytes" / "... total <end address> opts".

    bool flushSramContent(std::span<const std::uint8_t> content, const SramUploadArgs& args = {});
    bool flushSkelvinContent(std::span<const std::uint8_t> content, const JumpTableUploadArgs& args = {});
    // Upload a stored image (SRAMreader / JTreader). A missing path raises
    // FileNotFoundError "无法找到指定的Sram文件" / "无法找到指定的Jump table文件"
    // before the channel check; reader errors reach the caller. A reader that
    // gives nothing logs "... failed, because of nothing to upload from
    // <path>" and returns false.
    bool writeSram(const std::filesystem::path& filename, std::int64_t channel = 0,
                   std::optional<std::int64_t> ping_pong = std::nullopt);
    bool writeSkelvin(const std::filesystem::path& filename, const JumpTableUploadArgs& args = {});

    // ---- Run register.

    // Starts, stops or tests one channel. Raises, before anything is written:
    // ValueError from checkChannel; "未知模式，模式仅支持0,1,2,3",
    // "未知模式，keep_mode仅支持0,1,2,3", "未知模式，marker_enable仅支持0,1",
    // "未知模式，ping_pong仅支持0,1", "循环次数设置异常，应大于0",
    // "循环延时设置异常，应为非负整数", "启动延时设置异常，应为非负整数";
    // "非法sram触发地址" for an address outside 0..2^24-1 (the default one
    // included: a first-wave index past the prefix); "地址bytes长度异常，须为3"
    // for bytes or text of other than 3 bytes; ValueError for text that is not
    // hexadecimal; OverflowError for a cycle count, delay or test word its
    // field cannot hold. Then logs "Send registry option to <host>-ch-<c>,
    // mode: <m>, keepmode: <k>". A failed send is logged, not raised: the
    // result is false.
    bool reg(const RegArgs& args);
    // Every check of reg(), in its order and with its errors, with nothing
    // written or sent: for callers that must know a run register will be
    // taken before they send anything else.
    void checkReg(const RegArgs& args) const;
    // Jump-table index of the first wave segment; reg's default trigger
    // address is PREFIX_LENGTH / 2 / baselength minus it.
    void set_firstwave(StrictInt addr) { firstwave_index_ = addr.value; }

    // ---- Parameter, DDS and NCO writes. Each builds in the board's one
    // packet object, sends it and logs. A failed send is logged, not raised:
    // the operations that return a flag give false then.

    // Writes one parameter field (width 2, 4 or 8 bytes) of a channel and
    // logs "Send parameter option to <host>, parameter address offset:
    // <name>". Raises the channel check's ValueError and the packet's errors
    // (Parameter::setValue) before anything is sent.
    bool updateParameter(int key, std::int64_t value, std::int64_t channel, int width = 2);
    // Raises the trigger reset flag (channel 0).
    void reset_trigger();
    // DDS frequency word of a channel, written as given.
    void dds_freq_setting(StrictInt value, StrictInt channel);
    // DDS start phase in whole degrees 0..360 (360 writes 16777216). After
    // the channel check, ValueError "相位设置错误，值需为0-360的整型".
    void dds_phase_setting(StrictInt value, StrictInt channel);
    // NCO output frequency, written as given into the 8-byte field (channel 0).
    void nco_load(std::int64_t output_freq);
    // A channel's DDS table: record i gives entry_list[i] the frequency
    // dds_list[i] (Hz on "v5" boards, converted with the sample rate; the
    // word itself elsewhere) and the start phase dds_phases[i] in degrees;
    // the records after the last are zero, whatever an earlier load sent.
    // Lists of different lengths raise ValueError
    // "dds_list元素个数需与dds_phases元素和entry_list元素个数相同" after the
    // channel check; the table's own errors (Dds::set_params) follow.
    // Logs "Send dds option to <host> ch-<c>".
    bool dds_load(std::int64_t channel, std::span<const Number> entry_list, std::span<const Number> dds_list,
                  std::span<const Number> dds_phases);
    // The same for a compiled program's DDS table. An element of dds_list or
    // dds_phases that is no number raises TypeError
    // "<list>[<i>]仅限使用数值，不是<kind>" before anything is written.
    bool dds_load(const skelvin::DdsLoadArgs& args);
    // Builds a compiled program's DDS table in a scratch packet, raising
    // what dds_load would raise for it (the channel is not checked); writes
    // nothing to the board's packet and sends nothing.
    void checkDds(const skelvin::DdsLoadArgs& args) const;

    // ---- Filters.

    // Loads a channel's 65-tap FIR filter: fewer coefficients are padded
    // with zeros at the end (printing "coe_array长度不足65个系数，向后补0" and
    // "65" to `out`), then the order is reversed, so slot 64 carries the first
    // coefficient. More than 65 raise ValueError
    // "滤波器参数数组设置错误，长度需<=65"; a coefficient outside (-8, 8) the
    // packet's ValueError, nothing sent. Logs "Send nettrow option to <host>
    // ch-<c>".
    bool fir_filter_coe_load(StrictInt channel, std::span<const double> coe_array, std::ostream& out = std::cout);
    // Loads first-order IIR section `filter_num` (1..10) of a channel:
    // coefficients quantised with 28 fraction bits (ties to even) into the
    // signed 32-bit range, so -8.0 is accepted and 8.0 is not. Raises, before
    // anything reaches the packet: the channel check; AssertionError
    // "通道设置错误，值需为1-10的整型" for the section; ValueError
    // "coe_b0设置错误，值需为(-8.000 , 8.000)的浮点型" (b1, a1 alike, in that
    // order) for a coefficient out of range, NaN or infinite.
    bool iir_filter_coe_load(std::int64_t channel, std::int64_t filter_num, double coe_b0, double coe_b1,
                             double coe_a1);
    // The checks of iir_filter_coe_load alone, in its order and with its
    // errors; nothing is written or sent. The IIR packet holds channels 0..3
    // only: a board channel above 3 raises the packet's ValueError
    // "IIR通道设置错误，值需为0-3的整型" here too, right after the channel
    // check.
    void checkIir(std::int64_t channel, std::int64_t filter_num, double coe_b0, double coe_b1, double coe_a1) const;
    // Sends already quantised IIR coefficients; the packet's own checks
    // apply. Logs "Send tarnel option to <host> ch-<c> filternum-<n>".
    bool _load_iir_filter(std::int64_t channel, std::int64_t filter_num, std::int64_t coe_b0_real,
                          std::int64_t coe_b1_real, std::int64_t coe_a1_real);

    // ---- Overflow watch.

    // Registers for the board's overflow reports, prints the 27-asterisk
    // line and "正在监听AWG输出波形的溢出情况..." to `out` (every report sent
    // from then on is caught), then prints every overflow report the board
    // sends (asterisks, "出现溢出情况！请降低输入波形的幅度！", the time in
    // seconds since the epoch, one line per flagged channel, asterisks)
    // until `stop` is requested, when it returns within half a second.
    // Reports with no flag print nothing. A report is printed within about a
    // quarter of a second of its arrival, however fast reports stream in;
    // while the watch has not printed them it keeps at most 1024, and drops
    // what comes beyond. On transports that give each receive its own
    // replies (UDP, packet capture) it never holds the board's lock, so other
    // operations go on as if it did not run; on others it takes the board
    // in turns with them, a quarter of a second at a time. Errors of the
    // transport or the report decoder end it and reach the caller.
    void recv_overflow(std::stop_token stop, std::ostream& out = std::cout);
    // Runs recv_overflow on a thread of the board's own, printing to `out`,
    // which must outlive the watch. A second start while one runs raises
    // ValueError "溢出监听已在运行".
    void start_overflow_watch(std::ostream& out = std::cout);
    // Ends and joins the watch; rethrows the error that ended it, if one did.
    // Does nothing when none runs.
    void stop_overflow_watch();

    // ---- Synchronisation, delays, board address.

    // Synchronisation test (1), automatic idelay adjustment (2), idelay
    // download (4) or nothing (0). Logs "Send idelay to <host>, mode: <m>".
    // Modes 1 and 2 wait for the register readback and return it decoded;
    // nothing when none came. On a board configured as "krenwith" the wait
    // is 3 s for 72 bytes (70 on "v3"), whatever `timeout` says; on any
    // other configured kind it is `timeout` seconds for 70 bytes, and none
    // leaves it to the transport's default (3 s on UDP, no limit on packet
    // capture and the local services). Other modes do not wait.
    std::optional<nlohmann::ordered_json> idelay(std::int64_t sync_idelay, std::int64_t cnt = 10000,
                                                 std::int64_t idelay_width = 200, std::int64_t idelay_download = 0,
                                                 std::int64_t test_cnt = 0,
                                                 std::optional<double> timeout = std::nullopt);
    void idelay_reset();
    // The pulse-width converter's synchronisation check with its trigger
    // settings and clock dividers. A divider outside 1..1045 raises before
    // anything is sent. Logs "Send vetchel to <host>, mode: <m>"; modes 1 and
    // 2 wait for the 113-byte reply up to `timeout` (none: the transport's
    // default, 3 s on UDP and no limit on packet capture and the local
    // services) and return its table (or the warning text for a reply of
    // another length).
    std::optional<PulseReport> vetchel(std::int64_t sync_idelay, const VetchelSettings& settings = {},
                                       std::optional<double> timeout = std::nullopt);
    // Gives the board its UDP address "a.b.c.d". A part that is no decimal
    // integer raises ValueError naming it; other than four parts, or a part
    // outside 0..255, raises AssertionError with an empty message. Logs
    // "Send udp ip to <host>".
    void set_udp_ip(std::string_view ip);
    // Loads the four adelay values; logs "Send adelay_load to <host>".
    void adelay_load(std::span<const std::int64_t> adelay);
    // Reads the four adelay values back (a 70-byte reply on every transport,
    // bytes 41, 40, 39, 38); nothing when no reply came within `timeout`.
    // Logs "Send adelay to <host>".
    std::optional<std::array<int, 4>> adelay(double timeout = 3.0);

    // Stops the overflow watch, then closes the transport (Corvath::close).
    void close();

    // ---- Attributes.
    int baselength() const noexcept { return baselength_; }
    std::int64_t firstwave_index() const noexcept { return firstwave_index_; }
    platform::Registry& registry() noexcept { return registry_; }
    const platform::Registry& registry() const noexcept { return registry_; }
    Parameter& parameter() noexcept { return parameter_; }
    Tarnel& tarnel() noexcept { return tarnel_; }
    Dds& dds() noexcept { return dds_; }
    Nettrow& nettrow() noexcept { return nettrow_; }
    Vetchel& pulse_width() noexcept { return pulse_width_; }

    // The reply length a register readback awaits on this board, chosen by
    // the configured socket_type and the version.
    std::int64_t readbackType() const;

private:
    std::uint16_t channelWord(std::int64_t channel, std::optional<std::int64_t> ping_pong, bool iq) const;
    void logUploadFailure(bool sram, std::int64_t channel, std::string_view reason) const;
    std::array<std::uint8_t, 3> checkedTrigger(const RegArgs& args) const;
    bool sendSram(std::span<const std::uint8_t> content, const SramUploadArgs& args);
    bool sendSkelvin(std::span<const std::uint8_t> content, const JumpTableUploadArgs& args);

    // Guards the builders and keeps request-reply exchanges whole.
    FairMutex lock_;
    // Guards the watch thread's handle and the error that ended it.
    std::mutex watch_mu_;
    std::exception_ptr watch_error_;

    platform::Registry registry_;
    Parameter parameter_;
    Tarnel tarnel_;
    Dds dds_;
    Nettrow nettrow_;
    Vetchel pulse_width_;
    int baselength_;
    std::int64_t firstwave_index_ = 0;
    // Last member: stopped and joined before the rest goes.
    std::jthread watch_;
};

}  // namespace ferrask::awg
