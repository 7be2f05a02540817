#pragma once
// Stand-in for the AWG board's register module: the run register and the
// one-shot register commands (reset, synchronisation test, UDP address,
// analog-delay load and read), and the decoders of the board's register
// readback and filter overflow report.
//
// Register packets, all REGISTRY_LEN (64) bytes, multi-byte fields
// little-endian, every byte not listed zero:
//
//   off  width  field            used by
//   0    1      CHANNEL          run register, reset
//   1    1      FUNCTION         every packet: which command it is (FUNC_*)
//   2    1      START            run register: ping_pong<<7 | keep_mode<<5 | mode
//   3    1      MARKER           run register
//   4    2      NUM_CYCLES       run register
//   6    2      NUM_DELAY        run register
//   8    1      SRAM_ADR_TRIG0   run register: trigger address bits 0..7
//   9    1      SRAM_ADR_TRIG1   bits 8..15
//   10   1      SRAM_ADR_TRIG2   bits 16..23
//   11   1      SYNC_IDELAY      idelay: detection mode
//   12   4      CNT              idelay: synchronisation test triggers
//   16   1      IDELAY_WIDTH     idelay: adjustment window
//   18   2      IDELAY_DWN       idelay: idelay value to download
//   20   4      TEST_CNT         idelay: test-data tests
//   24   4      TEST_WORD_1      run register, test mode (2)
//   28   4      TEST_WORD_2
//   32   4      TEST_WORD_3
//   36   4      TEST_WORD_4
//   40   4      UDP_IP           udp ip: a.b.c.d as the word a<<24|b<<16|c<<8|d
//   45   2      START_DELAY      run register (low byte 45, high byte 46)
//   48   4      ADELAY           adelay load: values v0..v3 as the word
//                                v0<<24|v1<<16|v2<<8|v3 (byte 51 = v0)
//
// The run register is built in this object's own payload through the
// Generator writers (the board's run operation writes the fields it needs
// and takes getPayload()); FUNCTION is FUNC_RUN from construction and its
// fields keep their values between builds. The one-shot commands are built
// fresh on every call, so a reset, a synchronisation test or an address
// change never lingers in a later packet and never disturbs the run fields.
//
// Register readback reply: 70 bytes (72 over UDP, the last two ignored),
// multi-byte values little-endian and unsigned:
//
//   34..37  UDP_IP         address, byte 37 first (the word of udp ip)
//   38..41  ADELAY         four analog-delay values, byte 41 first
//   42..43  IDELAY         input-trigger idelay after an adjustment
//   48..49  TRIGGER_CNT
//   51      BUILD
//   52      SYNC_FAIL
//   53..54  FAIL_TIME
//   55..56  CNT_VALUE_OUT
//   58..65  MEM_OUT_CNTA..MEM_OUT_CNTD, two bytes each
//   66..69  LED_SHIN_CNT
//
// Filter overflow report: 50 bytes. Byte c (c = 0..7) holds the flags of
// channel c: bit 0 IIR overflow, bit 1 FIR overflow; bytes 8 + 4c .. 11 + 4c
// the channel's overflow count (32-bit); bytes 40..49 unused.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <ferrask/platform/generator.hpp>

namespace ferrask::platform {

namespace registry {
inline constexpr int CHANNEL = 0;
inline constexpr int FUNCTION = 1;
inline constexpr int START = 2;
inline constexpr int MARKER = 3;
inline constexpr int NUM_CYCLES = 4;
inline constexpr int NUM_DELAY = 6;
inline constexpr int SRAM_ADR_TRIG0 = 8;
inline constexpr int SRAM_ADR_TRIG1 = 9;
inline constexpr int SRAM_ADR_TRIG2 = 10;
inline constexpr int SYNC_IDELAY = 11;
inline constexpr int CNT = 12;
inline constexpr int IDELAY_WIDTH = 16;
inline constexpr int IDELAY_DWN = 18;
inline constexpr int TEST_CNT = 20;
inline constexpr int TEST_WORD_1 = 24;
inline constexpr int TEST_WORD_2 = 28;
inline constexpr int TEST_WORD_3 = 32;
inline constexpr int TEST_WORD_4 = 36;
inline constexpr int UDP_IP = 40;
inline constexpr int START_DELAY = 45;
inline constexpr int ADELAY = 48;

inline constexpr std::size_t REGISTRY_LEN = 64;

// Values of FUNCTION.
inline constexpr std::uint8_t FUNC_RUN = 1;
inline constexpr std::uint8_t FUNC_RESET = 2;
inline constexpr std::uint8_t FUNC_IDELAY = 3;
inline constexpr std::uint8_t FUNC_UDP_IP = 4;
inline constexpr std::uint8_t FUNC_ADELAY_LOAD = 5;
inline constexpr std::uint8_t FUNC_ADELAY_READ = 6;

// Register readback reply.
inline constexpr std::size_t READBACK_LEN = 70;
inline constexpr std::size_t READBACK_LEN_UDP = 72;
inline constexpr int RB_UDP_IP = 34;
inline constexpr int RB_ADELAY = 38;
inline constexpr int RB_IDELAY = 42;
inline constexpr int RB_TRIGGER_CNT = 48;
inline constexpr int RB_BUILD = 51;
inline constexpr int RB_SYNC_FAIL = 52;
inline constexpr int RB_FAIL_TIME = 53;
inline constexpr int RB_CNT_VALUE_OUT = 55;
inline constexpr int RB_MEM_OUT_CNTA = 58;
inline constexpr int RB_MEM_OUT_CNTB = 60;
inline constexpr int RB_MEM_OUT_CNTC = 62;
inline constexpr int RB_MEM_OUT_CNTD = 64;
inline constexpr int RB_LED_SHIN_CNT = 66;

// Filter overflow report.
inline constexpr std::size_t OVERFLOW_LEN = 50;
inline constexpr std::size_t OVERFLOW_CHANNELS = 8;
inline constexpr int OF_FLAGS = 0;    // one byte per channel
inline constexpr int OF_COUNTS = 8;   // four bytes per channel
inline constexpr std::uint8_t OF_IIR = 0x01;
inline constexpr std::uint8_t OF_FIR = 0x02;
}  // namespace registry

// One channel's entry of an overflow report.
struct OverflowReport {
    int channel = 0;
    bool iir = false;
    bool fir = false;
    std::uint32_t count = 0;

    // "通道{channel}溢出：IIR={0|1} FIR={0|1} 次数={count}"
    std::string text() const;
    bool operator==(const OverflowReport&) const = default;
};
std::ostream& operator<<(std::ostream& out, const OverflowReport& report);

class Registry : public Generator {
public:
    explicit Registry(const Options& options = {});

    // Reset of one channel. A channel outside 0..255 raises ValueError
    // "通道设置错误，值需为0-255的整型".
    Bytes reset(std::int64_t channel) const;

    // Synchronisation test / idelay adjustment / idelay download command.
    // A value its field cannot hold raises the writer's OverflowError.
    Bytes idelay(std::int64_t sync_idelay, std::int64_t cnt, std::int64_t idelay_width,
                 std::int64_t idelay_download, std::int64_t test_cnt) const;

    // Gives the board its UDP address, `iplist` the four parts in written
    // order. Other than four parts, or a part outside 0..255, raises
    // ValueError "IP地址设置错误，需为4个0-255的整数".
    Bytes udp_ip_payload(std::span<const std::int64_t> iplist) const;

    // Loads the four analog-delay values, in the order adelay() reads them
    // back. Other than four values, or one outside 0..255, raises ValueError
    // "adelay设置错误，需为4个0-255的整数".
    Bytes adelay_load(std::span<const std::int64_t> adelay) const;

    // Asks the board for its analog-delay values (answered by a readback).
    Bytes adelay() const;

    // The readback reply as an ordered mapping: "UDP_IP" and "ADELAY" lists
    // of four integers, the other keys integers, in the order of the table
    // above. Nothing for nothing (no reply came). A reply of other than 70 or
    // 72 bytes raises ValueError "readback返回包数据帧长度异常：{n},应为70或72".
    std::optional<nlohmann::ordered_json> parseReadBack(const std::optional<Bytes>& payload) const;

    // One report per channel with an overflow flag set, in channel order;
    // empty for a report without one and for nothing (a receive that timed
    // out). A report of other than 50 bytes raises ValueError
    // "溢出返回包数据帧长度异常：{n},应为50".
    std::vector<OverflowReport> parseOverFlow(const std::optional<Bytes>& payload) const;

private:
    Generator command(std::uint8_t function) const;
};

}  // namespace ferrask::platform
