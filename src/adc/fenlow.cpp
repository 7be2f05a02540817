/*
 * Turns mode arguments into fields of one packet buffer inherited from Generator, and decodes the
 * board's reply into JSON. The mode methods share that buffer and work in two phases: run the
 * checks that can throw, then store the fields. Since the demodulation layouts overlap, what a
 * byte means depends on the mode call that wrote it last. The parsing overloads are static, touch
 * no packet state and converge on the span version.
 */
#include <ferrask/adc/fenlow.hpp>

#include <nlohmann/json.hpp>

#include <array>

#include <ferrask/adc/fields.hpp>
#include <ferrask/codecs/transcoding.hpp>

namespace ferrask::adc {

using detail::checkUnsigned;
using platform::ByteOrder;
using namespace fenlow;

// No mode method writes past byte 33, so bytes 34 to 68 stay as Generator set them up.
ADCRegistry::ADCRegistry(const Options& options) : Generator(PKT_LEN, options) {}

void ADCRegistry::raw_mode(std::int64_t start_delay_time, std::int64_t trig_count, std::int64_t width_time,
                           std::int64_t n) {
    sampleMode(RAW_MODE, start_delay_time, trig_count, width_time, n);
}

void ADCRegistry::average_mode(std::int64_t start_delay_time, std::int64_t trig_count, std::int64_t width_time,
                               std::int64_t n) {
    sampleMode(AVERAGE_MODE, start_delay_time, trig_count, width_time, n);
}

// Raw and average captures differ only in the mode byte, so both go through here. Two-byte
// arguments accept 0 to 65535 and n accepts 0 to 255.
void ADCRegistry::sampleMode(std::uint8_t mode, std::int64_t start_delay_time, std::int64_t trig_count,
                             std::int64_t width_time, std::int64_t n) {
    checkUnsigned("start_delay_time", start_delay_time, 2);
    checkUnsigned("trig_count", trig_count, 2);
    checkUnsigned("width_time", width_time, 2);
    checkUnsigned("n", n, 1);
    setField(START, mode);
    setDoubleBytes(AVG_START_DELAY, start_delay_time, ByteOrder::Big);
    setDoubleBytes(AVG_TOTAL_TRIG, trig_count, ByteOrder::Big);
    setDoubleBytes(AVG_WIDTH, width_time, ByteOrder::Big);
    setField(AVG_N, n);
}

void ADCRegistry::demodulation_mode(std::int64_t start_delay_time, std::int64_t M, std::int64_t wid_count,
                                    const DemodulationSettings& s) {
    checkUnsigned("start_delay_time", start_delay_time, 2);
    checkUnsigned("M", M, 4);
    checkUnsigned("wid_count", wid_count, 1);
    checkUnsigned("readout_delay", s.readout_delay, 1);
    checkUnsigned("feedback", s.feedback, 1);
    checkUnsigned("feedback_id", s.feedback_id, 1);
    // With test_cnt at 0, test_feedback is neither checked nor sent, so even an out-of-range value
    // passes unnoticed.
    if (s.test_cnt != 0) {
        checkUnsigned("test_feedback", s.test_feedback, 2);
        checkUnsigned("test_cnt", s.test_cnt, 2);
    }
    setField(START, DEMODULATOR_MODE);
    setDoubleBytes(AVG_START_DELAY, start_delay_time, ByteOrder::Big);
    setWord(DMO_M, M, ByteOrder::Big);
    setField(WIN_COUNTS, wid_count);
    setField(READOUT_DELAY, s.readout_delay);
    setField(FEEDBACK, s.feedback);
    setField(FEEDBACK_ID, s.feedback_id);
    if (s.test_cnt != 0) {
        // Replaces the DEMODULATOR_MODE stored above; the other demodulation fields stay in force
        // for the test mode.
        setField(START, TEST_MODE);
        setDoubleBytes(TEST_FEEDDATA, s.test_feedback, ByteOrder::Big);
        setDoubleBytes(TEST_CNT, s.test_cnt, ByteOrder::Big);
    }
}

void ADCRegistry::demodulation_mode_old(std::int64_t start_delay_time, std::int64_t M,
                                        std::span<const WindowSetting> dmo_settings, std::int64_t feedback,
                                        std::int64_t feedback_id) {
    checkUnsigned("start_delay_time", start_delay_time, 2);
    checkUnsigned("M", M, 2);
    checkUnsigned("feedback", feedback, 1);
    checkUnsigned("feedback_id", feedback_id, 3);
    // Value-initialised to zero pairs, which is what clears the slots the caller leaves out.
    std::array<std::pair<std::int64_t, std::int64_t>, OLD_LAYOUT_WINDOWS> windows{};
    const std::size_t given = std::min(dmo_settings.size(), OLD_LAYOUT_WINDOWS);
    // The conversion can throw, so it fills a local array before the packet is touched. A delay of
    // 10 ns gives 10 / 4 + 1 = 3.5, cut to 3 periods; 8 ns gives exactly 2.
    for (std::size_t i = 0; i < given; ++i) {
        windows[i].first = detail::oldLayoutPeriods("window delay", dmo_settings[i].first, 4);
        windows[i].second = detail::oldLayoutPeriods("window length", dmo_settings[i].second, 2);
    }
    setField(START, DEMODULATOR_MODE);
    setDoubleBytes(AVG_START_DELAY, start_delay_time, ByteOrder::Big);
    setDoubleBytes(DMO_M, M, ByteOrder::Big);
    // Runs over all three slots, not just the given ones, covering bytes 10 to 27. These include
    // bytes 10 to 13, where demodulation_mode keeps the low half of M, WIN_COUNTS and
    // READOUT_DELAY.
    for (std::size_t i = 0; i < OLD_LAYOUT_WINDOWS; ++i) {
        setWord(DMO_RDELAY_BASE + i * DMO_WINDOW_SETTING_LEN, windows[i].first, ByteOrder::Big);
        setDoubleBytes(DMO_RLENGTH_BASE + i * DMO_WINDOW_SETTING_LEN, windows[i].second, ByteOrder::Big);
    }
    setField(FEEDBACK, feedback);
    // Low byte first, so an id below 256 sits in byte 29 just as in demodulation_mode. The upper
    // two bytes land on 30 and 31, the place of TEST_FEEDDATA.
    setThreeBytes(FEEDBACK_ID, feedback_id);
}

namespace {

// The bytes 34 12 (hex) read as 0x1234. The caller must ensure that at + width stays within p,
// because subspan does not check it.
std::uint64_t littleEndian(std::span<const std::uint8_t> p, std::size_t at, std::size_t width) {
    return codecs::uFromLE(p.subspan(at, width));
}

}  // namespace

nlohmann::ordered_json ADCRegistry::parseReadBack(std::span<const std::uint8_t> p) {
    // This one check covers every read below: the furthest field, LED_SHIN_CNT, ends at 51 + 15 +
    // 4 = 70.
    if (p.size() < READBACK_MIN_LEN)
        throw IndexError(fmt::format("readback reply of {} bytes is too short: the status fields need {} bytes",
                                     p.size(), READBACK_MIN_LEN));
    nlohmann::ordered_json r;
    // The address arrives last octet first, hence the descending indexes.
    r["UDP_IP"] = {p[UDP_IP_READBACK + 3], p[UDP_IP_READBACK + 2], p[UDP_IP_READBACK + 1], p[UDP_IP_READBACK]};
    r["TRIGGER_CNT"] = littleEndian(p, TRIGGER_CNT, 2);
    r["BUILD"] = p[READBACK_OFFSET + BUILD];
    r["SYNC_FAIL"] = p[READBACK_OFFSET + SYNC_FAIL];
    r["FAIL_TIME"] = littleEndian(p, READBACK_OFFSET + FAIL_TIME, 2);
    r["CNT_VALUE_OUT"] = littleEndian(p, READBACK_OFFSET + CNT_VALUE_OUT, 2);
    r["MEM_OUT_CNTA"] = littleEndian(p, READBACK_OFFSET + MEM_OUT_CNTA, 2);
    r["MEM_OUT_CNTB"] = littleEndian(p, READBACK_OFFSET + MEM_OUT_CNTB, 2);
    r["MEM_OUT_CNTC"] = littleEndian(p, READBACK_OFFSET + MEM_OUT_CNTC, 2);
    r["MEM_OUT_CNTD"] = littleEndian(p, READBACK_OFFSET + MEM_OUT_CNTD, 2);
    r["LED_SHIN_CNT"] = littleEndian(p, READBACK_OFFSET + LED_SHIN_CNT, 4);
    return r;
}

// The explicit span selects the decoding overload; passing payload itself would call this function
// again without end.
nlohmann::ordered_json ADCRegistry::parseReadBack(const Bytes& payload) {
    return parseReadBack(std::span<const std::uint8_t>(payload));
}

// An absent reply is a TypeError, while a present but empty one reaches the length check and
// becomes an IndexError.
nlohmann::ordered_json ADCRegistry::parseReadBack(const std::optional<Bytes>& reply) {
    if (!reply) throw TypeError("no readback reply to parse");
    return parseReadBack(std::span<const std::uint8_t>(*reply));
}

}  // namespace ferrask::adc
