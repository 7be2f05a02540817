// Programs from both compilers, through their files, into the simulator.
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <ferrask/platform/config.hpp>
#include "simulator_fixture.hpp"
#include <ferrask/skelvin/compiler.hpp>
#include <ferrask/skelvin/sentrow.hpp>
#include <ferrask/skelvin/simulator.hpp>
#include <ferrask/sram/sram.hpp>
#include <ferrask/wave/culmore.hpp>

using namespace ferrask;
using namespace ferrask::skelvin;
namespace fs = std::filesystem;

namespace {

class SimulatorPipeline : public SimulatorFiles {
protected:
    void add(const std::string& name, std::size_t n, double level) {
        sram_.addWave(std::make_shared<wave::Culmore>(std::vector<double>(n, level), name), 1);
    }

    simulator store(const Skelvin& program) {
        sram_.writeSram(dir_ / "p.json");
        program.writeSkelvin(dir_ / "p.jt");
        return simulator((dir_ / "p.json").string(), (dir_ / "p.jt").string());
    }

    sram::Sram sram_;
};

std::vector<std::string> texts(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.text);
    return out;
}

}  // namespace

// The segment program of the main job (examples/demo.cpp), with its
// waveform lengths: it must reach its END with its loops played out.
// The main job's segment program. Under a compiler cache __FILE__ may be
// relative to the build folder, whose "tests" folder the tests run in.
std::filesystem::path demoProgram() {
    std::filesystem::path source(__FILE__);
    if (source.is_relative()) source = std::filesystem::current_path().parent_path() / source;
    return source.parent_path() / ".." / ".." / "examples" / "demo_program.json";
}

TEST_F(SimulatorPipeline, DemoSegmentProgramRunsToItsEnd) {
    add("pulse", 128, 0.5);
    add("ramp", 64, -0.5);
    add("tone", 96, 0.25);
    add("unused", 64, -0.9);
    add("tail", 128, 0.75);
    Compiler compiler(sram_);
    const auto file = demoProgram();
    auto sim = store(compiler.compile(file));
    const auto r = sim.run();
    EXPECT_EQ(texts(r.tip_list), (std::vector<std::string>{"IDLE 20 cycles", "IDLE 30 cycles", "TRIG", "End"}));
    EXPECT_EQ(r.data_list.size(), 1888u);
    EXPECT_EQ(sim.counters, (std::array<std::int64_t, 4>{0, 0, 0, 0}));  // every loop completed
    for (const auto& p : r.data_list) EXPECT_NE(p.value, -29490);       // "unused" is jumped over
}

// The pulse AWG's endless mode: a Sentrow program closed by a JUMP to the
// base address repeats until the simulator's guard cuts it.
TEST_F(SimulatorPipeline, SentrowEndlessModeIsCutByTheGuard) {
    add("wave1", 64, 0.5);
    Sentrow s(sram_);
    s.addOpt(OP_IDLE, {4});
    s.addWave("wave1");
    s.addOpt(OP_JUMP, {sram_.BaseAddress()});
    s.addOpt(OP_END);
    auto sim = store(*s.compile());
    const auto r = sim.run();
    ASSERT_EQ(r.tip_list.size(), 3u);
    EXPECT_EQ(r.tip_list[0].text, "IDLE 4 cycles");
    EXPECT_EQ(r.tip_list[1].kind, EventKind::JUMP);
    EXPECT_EQ(r.tip_list[1].text, "JUMP：检测到[Jump Entry:1]处有死循环JUMP指令，循环50次跳出");
    EXPECT_EQ(r.tip_list[2].kind, EventKind::END);
    // 0..64, the idle's 4 plays of 64, 65..71, 49 loops of 64..71, 64..72.
    EXPECT_EQ(r.data_list.size(), 8u * (65 + 4 + 7 + 49 * 8 + 9));
}
