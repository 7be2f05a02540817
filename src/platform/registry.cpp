/*
 * Builds the board's register command packets and decodes two kinds of reply. Each one-shot method
 * fills a separate packet obtained from command() and returns its payload, which is why these
 * methods can be const. Both parsers treat an absent reply as no result and check the length of a
 * present one before using fixed offsets.
 */
#include <ferrask/platform/registry.hpp>

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ferrask/codecs/transcoding.hpp>

namespace ferrask::platform {

using namespace registry;

namespace {
// subspan() does not check its bounds, so callers must have verified the reply length. The widths
// used here are 2 and 4, which fit the 32-bit result.
std::uint32_t le(std::span<const std::uint8_t> p, std::size_t at, std::size_t width) {
    return static_cast<std::uint32_t>(codecs::uFromLE(p.subspan(at, width)));
}

// Four byte-sized values as the word whose most significant byte is the
// first value, the way the board reports them.
std::array<std::uint8_t, 4> fourBytes(std::span<const std::int64_t> values, const char* error) {
    // The caller supplies the message, so one check serves both the address and the analog delays.
    if (values.size() != 4) throw ValueError(error);
    std::array<std::uint8_t, 4> word{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (values[i] < 0 || values[i] > 255) throw ValueError(error);
        // The first value lands in the last byte: 192, 168, 1, 10 is stored as 10, 1, 168, 192.
        word[3 - i] = static_cast<std::uint8_t>(values[i]);
    }
    return word;
}

// Undoes the order of fourBytes(): stored bytes 10, 1, 168, 192 come out as [192, 168, 1, 10].
nlohmann::ordered_json reversedBytes(std::span<const std::uint8_t> p, std::size_t at) {
    return nlohmann::ordered_json::array({p[at + 3], p[at + 2], p[at + 1], p[at]});
}
}  // namespace

std::string OverflowReport::text() const {
    return fmt::format("通道{}溢出：IIR={} FIR={} 次数={}", channel, iir ? 1 : 0, fir ? 1 : 0, count);
}

std::ostream& operator<<(std::ostream& out, const OverflowReport& report) { return out << report.text(); }

Registry::Registry(const Options& options) : Generator(REGISTRY_LEN, options) { setField(FUNCTION, FUNC_RUN); }

Generator Registry::command(std::uint8_t function) const {
    Generator packet(REGISTRY_LEN);
    packet.setField(FUNCTION, function);
    return packet;
}

Bytes Registry::reset(std::int64_t channel) const {
    // Checked before the packet is built, so a bad channel raises this text and not an error from
    // the field writer.
    if (channel < 0 || channel > 255) throw ValueError("通道设置错误，值需为0-255的整型");
    auto packet = command(FUNC_RESET);
    packet.setField(CHANNEL, channel);
    return packet.getPayload();
}

Bytes Registry::idelay(std::int64_t sync_idelay, std::int64_t cnt, std::int64_t idelay_width,
                       std::int64_t idelay_download, std::int64_t test_cnt) const {
    auto packet = command(FUNC_IDELAY);
    packet.setField(SYNC_IDELAY, sync_idelay);
    packet.setWord(CNT, cnt);
    packet.setField(IDELAY_WIDTH, idelay_width);
    packet.setDoubleBytes(IDELAY_DWN, idelay_download);
    packet.setWord(TEST_CNT, test_cnt);
    return packet.getPayload();
}

Bytes Registry::udp_ip_payload(std::span<const std::int64_t> iplist) const {
    const auto word = fourBytes(iplist, "IP地址设置错误，需为4个0-255的整数");
    auto packet = command(FUNC_UDP_IP);
    packet.setBytes(UDP_IP, word);
    return packet.getPayload();
}

Bytes Registry::adelay_load(std::span<const std::int64_t> adelay) const {
    const auto word = fourBytes(adelay, "adelay设置错误，需为4个0-255的整数");
    auto packet = command(FUNC_ADELAY_LOAD);
    packet.setBytes(ADELAY, word);
    return packet.getPayload();
}

Bytes Registry::adelay() const { return command(FUNC_ADELAY_READ).getPayload(); }

std::optional<nlohmann::ordered_json> Registry::parseReadBack(const std::optional<Bytes>& payload) const {
    if (!payload) return std::nullopt;
    const std::span<const std::uint8_t> p(*payload);
    // The furthest read is LED_SHIN_CNT, bytes 66 to 69, so either accepted length covers every
    // field.
    if (p.size() != READBACK_LEN && p.size() != READBACK_LEN_UDP)
        throw ValueError(fmt::format("readback返回包数据帧长度异常：{},应为70或72", p.size()));
    // ordered_json keeps insertion order, so the order of these assignments is the order of keys
    // the caller sees.
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    m["UDP_IP"] = reversedBytes(p, RB_UDP_IP);
    m["ADELAY"] = reversedBytes(p, RB_ADELAY);
    m["IDELAY"] = le(p, RB_IDELAY, 2);
    m["TRIGGER_CNT"] = le(p, RB_TRIGGER_CNT, 2);
    m["BUILD"] = p[RB_BUILD];
    m["SYNC_FAIL"] = p[RB_SYNC_FAIL];
    m["FAIL_TIME"] = le(p, RB_FAIL_TIME, 2);
    m["CNT_VALUE_OUT"] = le(p, RB_CNT_VALUE_OUT, 2);
    m["MEM_OUT_CNTA"] = le(p, RB_MEM_OUT_CNTA, 2);
    m["MEM_OUT_CNTB"] = le(p, RB_MEM_OUT_CNTB, 2);
    m["MEM_OUT_CNTC"] = le(p, RB_MEM_OUT_CNTC, 2);
    m["MEM_OUT_CNTD"] = le(p, RB_MEM_OUT_CNTD, 2);
    m["LED_SHIN_CNT"] = le(p, RB_LED_SHIN_CNT, 4);
    return m;
}

std::vector<OverflowReport> Registry::parseOverFlow(const std::optional<Bytes>& payload) const {
    std::vector<OverflowReport> reports;
    if (!payload) return reports;
    const std::span<const std::uint8_t> p(*payload);
    if (p.size() != OVERFLOW_LEN)
        throw ValueError(fmt::format("溢出返回包数据帧长度异常：{},应为50", p.size()));
    // The last count ends at 8 + 4 * 8 = 40, inside the 50 bytes checked above.
    for (std::size_t c = 0; c < OVERFLOW_CHANNELS; ++c) {
        const std::uint8_t flags = p[OF_FLAGS + c];
        // Only the two flag bits decide: a channel with a nonzero count but neither bit set is
        // left out. Flags 0x03 at c = 2 report both overflows, with the count from bytes 16 to 19.
        if (!(flags & (OF_IIR | OF_FIR))) continue;
        reports.push_back({static_cast<int>(c), (flags & OF_IIR) != 0, (flags & OF_FIR) != 0,
                           le(p, OF_COUNTS + 4 * c, 4)});
    }
    return reports;
}

}  // namespace ferrask::platform
