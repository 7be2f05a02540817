#include <ferrask/awg/dds.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace ferrask::awg {

using namespace dds;

namespace {
// Bounds of what the four-byte writer holds, as either signed or unsigned.
constexpr std::int64_t WORD_MIN = -2147483648LL;
constexpr std::int64_t WORD_MAX = 4294967295LL;
const char* const FREQ_ERROR = "dds频率设置错误，频率字需为有限的4字节整数";
const char* const PHASE_ERROR = "相位设置错误，值需为0-360的整型";

// An integer, not a truth value and not a real number.
const std::int64_t* exactInt(const Number& v) { return std::get_if<std::int64_t>(&v); }

double asDouble(const Number& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
    return std::get<double>(v);
}

// Truncation toward zero of a finite double inside the four-byte range.
std::int64_t truncateWord(double x) {
    if (!std::isfinite(x)) throw ValueError(FREQ_ERROR);
    const double t = std::trunc(x);
    if (t < static_cast<double>(WORD_MIN) || t > static_cast<double>(WORD_MAX)) throw ValueError(FREQ_ERROR);
    return static_cast<std::int64_t>(t);
}

const Number& item(std::span<const Number> list, std::size_t i) {
    if (i >= list.size()) throw IndexError("list index out of range");
    return list[i];
}
}  // namespace

Dds::Dds(double srate, const Options& options) : Generator(PKT_LEN, options), srate_(srate) {}

void Dds::set_channel(int channel) { setDoubleBytes(CHANNEL, channel); }

std::int64_t Dds::phaseWord(std::int64_t degrees) {
    // Refused here too, not only in set_params: a phase far out of range
    // would overflow the integer conversion below.
    if (degrees < 0 || degrees > 360) throw ValueError(PHASE_ERROR);
    const auto word = static_cast<std::int64_t>(static_cast<double>(degrees) / 360.0 * 16777216.0);
    return word % PHASE_FULL_SCALE;
}

std::int64_t Dds::frequencyWord(const Number& value, bool rfsoc) const {
    if (rfsoc) {
        if (srate_ == 0.0) throw ZeroDivisionError("float division by zero");
        return truncateWord(asDouble(value) / srate_ * 16777216.0);
    }
    if (const auto* i = exactInt(value)) {
        if (*i < WORD_MIN || *i > WORD_MAX) throw ValueError(FREQ_ERROR);
        return *i;
    }
    return truncateWord(asDouble(value));
}

void Dds::set_params(std::span<const Number> entry_list, std::span<const Number> dds_list,
                     std::span<const Number> dds_phases, bool rfsoc) {
    if (dds_list.size() > MAX_RECORDS) throw ValueError("dds记录数超出范围，最多120条");
    struct Words {
        std::int64_t entry, freq, phase;
    };
    std::array<Words, MAX_RECORDS> words{};
    for (std::size_t i = 0; i < dds_list.size(); ++i) {
        const auto* entry = exactInt(item(entry_list, i));
        if (!entry) throw AssertionError("entry序号仅限使用整型", ErrorKind::Type);
        if (*entry < 0 || *entry > 255) throw ValueError("entry序号设置错误，值需为0-255的整型");
        const std::int64_t freq_word = frequencyWord(dds_list[i], rfsoc);
        const auto* phase = exactInt(item(dds_phases, i));
        if (!phase) throw AssertionError("phase仅限使用整型", ErrorKind::Type);
        if (*phase < 0 || *phase > 360) throw ValueError(PHASE_ERROR);
        words[i] = {*entry, freq_word, phaseWord(*phase)};
    }
    // Unused records are zeroed too: the board reads all 120, and a record
    // left from an earlier load would give some entry another program's
    // frequency.
    std::fill(payload_.begin() + PHASE, payload_.end(), std::uint8_t{0});
    for (std::size_t i = 0; i < dds_list.size(); ++i) {
        const std::size_t base = RECORD_LEN * i;
        setWord(DDS + base, words[i].freq);
        setThreeBytes(PHASE + base, words[i].phase);
        setField(ENTRY + base, words[i].entry);
    }
}

}  // namespace ferrask::awg
