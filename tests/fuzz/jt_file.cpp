// fuzz-links: ferrask_skelvin
// Jump-table (.jt) file: read into a program, every entry decoded both
// ways, the program written back and stepped by the offline simulator over
// a small image.
#include "fuzz_common.hpp"
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/skelvin/simulator.hpp>
#include <ferrask/skelvin/skelvin.hpp>

using namespace ferrask::skelvin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ferrask::platform::config().max_jt_index = 255;
    const auto path = fuzz::writeScratch("program.jt", std::span(data, size));
    Skelvin program(fuzz::quietOptions());
    try {
        program.parseSkelvin(path);
    } catch (const ferrask::Error&) {
        return 0;
    }
    for (std::int64_t i = 0; i < program.length(); ++i) {
        const Entry& e = program[i];
        (void)Skelvin::decode(e);
        try {
            (void)simulator::decode(std::span<const std::uint8_t>(e));
        } catch (const ferrask::Error&) {
        }
    }
    try {
        (void)program.getSkelvinContent();
        (void)program.getSkelvin().dump();
    } catch (const ferrask::Error&) {
    }
    try {
        simulator sim(std::vector<SramRow>(64 + 32, SramRow{1, 2, 3, 4, 5, 6, 7, 8}), program);
        sim.limits = RunLimits{.max_steps = 512, .max_points = 2048};
        sim.reg(RegArgs{.mode = size % 2 == 0 ? 1 : 3, .numCycle = 2});
        (void)sim.run();
    } catch (const ferrask::Error&) {
    }
    return 0;
}
