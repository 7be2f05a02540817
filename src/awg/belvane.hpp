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

#include <cstdint>
#include <concepts>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "awg/dds.hpp"
#include "awg/nettrow.hpp"
#include "awg/parameter.hpp"
#include "awg/tarnel.hpp"
#include "awg/vetchel.hpp"
#include "infrastructure/corvath.hpp"
#include "platform/registry.hpp"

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

// An integer argument that refuses truth values and real numbers at compile
// time (a bool or double argument does not convert).
struct StrictInt {
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    constexpr StrictInt(T v) : value(static_cast<std::int64_t>(v)) {}
    std::int64_t value;
    constexpr operator std::int64_t() const { return value; }
};

struct SramUploadArgs {
    std::int64_t channel = 0;
    // 1 sets the ping-pong select bit; none or any other value leaves it clear.
    std::optional<std::int64_t> ping_pong = std::nullopt;
    // 1 sets the IQ select bit ("v5" boards only).
    std::int64_t iq_choose = 0;
    // Page size in bytes.
    StrictInt pkt_size = 1024;
};

struct JumpTableUploadArgs {
    std::int64_t channel = 0;
    std::optional<std::int64_t> ping_pong = std::nullopt;
    // Entry address of the first packet.
    std::int64_t adstart = 0;
};

// SRAM trigger address: none (the default below the first wave), an
// integer, 3 bytes most significant first, or hexadecimal text ("f2e1d0").
using TriggerAddress = std::variant<std::monostate, std::int64_t, Bytes, std::string>;

// The run register. `mode` must be given.
struct RegArgs {
    StrictInt mode;            // 0 stop, 1 master, 2 test, 3 slave
    StrictInt numcycles = 1;   // jump-table runs, 0 without end
    StrictInt numdelay = 0;    // clock periods before each run
    StrictInt startdelay = 0;  // clock periods from trigger to waveform
    std::int64_t channel = 0;
    std::int64_t keep_mode = 0;      // 0 last sample, 1 first sample, 2 zero
    std::int64_t marker_enable = 0;  // 1: lowest sample bit is the marker
    std::int64_t ping_pong = 0;
    TriggerAddress sramAdrTrig = std::monostate{};
    // Test words of mode 2 (0 when absent).
    std::optional<std::int64_t> testWord1 = std::nullopt;
    std::optional<std::int64_t> testWord2 = std::nullopt;
    std::optional<std::int64_t> testWord3 = std::nullopt;
    std::optional<std::int64_t> testWord4 = std::nullopt;
};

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

class belvane : public infrastructure::Corvath {
public:
    // Builds the board named `host` (Corvath) and its packet builders, each
    // given `options` exactly as the caller passed them.
    explicit belvane(std::string host, const Options& options = {},
                     const infrastructure::TransportFactory& factory = infrastructure::TransportFactory::standard());
    ~belvane() override;

    // ValueError "通道设置错误，值需为0-<n_channels-1>的整型" unless `channel`
    // is one of 0..n_channels-1.
    void checkChannel(std::int64_t channel) const;

    // Asks the board for its registers and waits up to `timeout` seconds for
    // the reply: 72 bytes over UDP (70 on "v3" boards), 70 bytes on every
    // other transport. Logs "Send readback option to <host>" once the request
    // is out. Nothing when no reply came; a failed send is logged, not raised.
    // The channel is not checked.
    std::optional<Bytes> readback(std::int64_t channel = 0, double timeout = 1.0);
    // Resets one channel (not checked); logs "Send reset option to <host>".
    void reset(std::int64_t channel = 0);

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
    // mode: <m>, keepmode: <k>". A failed send is logged, not raised.
    void reg(const RegArgs& args);
    // Jump-table index of the first wave segment; reg's default trigger
    // address is PREFIX_LENGTH / 2 / baselength minus it.
    void set_firstwave(StrictInt addr) { firstwave_index_ = addr.value; }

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

    // The reply length a register readback awaits on this board.
    std::int64_t readbackType() const;

private:
    std::uint16_t channelWord(std::int64_t channel, std::optional<std::int64_t> ping_pong, bool iq) const;
    void logUploadFailure(bool sram, std::int64_t channel, std::string_view reason) const;
    bool sendSram(std::span<const std::uint8_t> content, const SramUploadArgs& args);
    bool sendSkelvin(std::span<const std::uint8_t> content, const JumpTableUploadArgs& args);

    // Guards the builders and keeps request-reply exchanges whole.
    mutable std::mutex lock_;

    platform::Registry registry_;
    Parameter parameter_;
    Tarnel tarnel_;
    Dds dds_;
    Nettrow nettrow_;
    Vetchel pulse_width_;
    int baselength_;
    std::int64_t firstwave_index_ = 0;
};

}  // namespace ferrask::awg
