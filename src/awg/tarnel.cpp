/*
 * Fills the packet of one IIR section in the base class's buffer. Both setters check all their
 * arguments before the first write, so a refused call leaves the previous contents whole.
 */
#include <ferrask/awg/tarnel.hpp>

#include <array>
#include <limits>
#include <string>

namespace ferrask::awg {

using namespace tarnel;

Tarnel::Tarnel(const Options& options) : Generator(PKT_LEN, options) {}

void Tarnel::set_param(int channel, int filter_num) {
    if (channel < 0 || channel > MAX_CHANNEL) throw ValueError("IIR通道设置错误，值需为0-3的整型");
    if (filter_num < 0 || filter_num > MAX_SECTION) throw ValueError("IIR滤波器序号设置错误，值需为0-63的整型");
    // Channel 2 with section 5 gives 2 | 20 = 22.
    setField(SET_PARAM, channel | (filter_num << 2));
}

void Tarnel::set_coe(std::int64_t coe_b0_real, std::int64_t coe_b1_real, std::int64_t coe_a1_real) {
    const std::array<std::pair<const char*, std::int64_t>, 3> coes = {
        {{"coe_b0_real", coe_b0_real}, {"coe_b1_real", coe_b1_real}, {"coe_a1_real", coe_a1_real}}};
    // A separate pass before the writes, so a bad a1 cannot leave new b0 and b1 beside an old a1.
    for (const auto& [name, value] : coes) {
        if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
            throw ValueError(std::string(name) + "设置错误，值需为32位有符号整型");
    }
    setWord(B0_QUAN, coe_b0_real);
    setWord(B1_QUAN, coe_b1_real);
    setWord(A1_QUAN, coe_a1_real);
}

}  // namespace ferrask::awg
