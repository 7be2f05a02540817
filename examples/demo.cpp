// The main job, with no board attached: lays a few waveforms into an SRAM
// image, compiles the segment program examples/demo_program.json into a
// jump-table program with the sequence compiler, writes the SRAM pair and
// the .jt file, steps the stored program over the stored image with the
// offline simulator and saves its preview. Everything goes to out/:
//
//   out/demo.json  SRAM configuration (waves, data file name, MD5 digest)
//   out/demo.sram  SRAM data (16-bit samples from address 64 on)
//   out/demo.jt    jump-table program (loop counters, 9-byte entries)
//   out/demo.png   preview of the simulated timeline with its events
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/config.hpp"
#include "platform/logging.hpp"
#include "skelvin/compiler.hpp"
#include "skelvin/simulator.hpp"
#include "sram/sram.hpp"
#include "wave/culmore.hpp"

namespace {

namespace fs = std::filesystem;
using ferrask::wave::Culmore;

std::shared_ptr<Culmore> wave(const std::string& name, std::size_t n, double (*shape)(double)) {
    std::vector<double> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = shape(static_cast<double>(i) / static_cast<double>(n));
    return std::make_shared<Culmore>(std::move(samples), name);
}

double pulse(double x) { return 0.9 * std::exp(-std::pow((x - 0.5) / 0.12, 2)); }
double ramp(double x) { return -0.8 + 1.6 * x; }
double tone(double x) { return 0.6 * std::sin(2 * std::numbers::pi * 4 * x); }
double unused(double) { return -0.9; }
double tail(double x) { return 0.5 * (1 - x) * std::cos(2 * std::numbers::pi * 2 * x); }

}  // namespace

int main() {
    try {
        // The board settings a jump-table program needs; no board is asked.
        ferrask::platform::config().max_jt_index = 255;
        // The SRAM image's routine notices (zero padding, waves parsed back)
        // would interleave with the report below.
        ferrask::platform::LOGGER()->setLevel(ferrask::platform::levels::error);
        const fs::path out = "out";
        fs::create_directories(out);

        ferrask::sram::Sram sram;
        sram.addWave(wave("pulse", 128, pulse), 1);
        sram.addWave(wave("ramp", 64, ramp), 1);
        sram.addWave(wave("tone", 96, tone), 1);
        sram.addWave(wave("unused", 64, unused), 1);
        sram.addWave(wave("tail", 128, tail), 1);

        ferrask::skelvin::Compiler compiler(sram);
        const ferrask::skelvin::Skelvin program =
            compiler.compile(fs::path(FERRASK_EXAMPLES_DIR) / "demo_program.json");

        sram.writeSram(out / "demo.json");
        program.writeSkelvin(out / "demo.jt");

        ferrask::skelvin::simulator sim((out / "demo.json").string(), (out / "demo.jt").string());
        const auto preview = sim.previewFigure(true);
        preview.save(out / "demo.png");
        const auto& timeline = preview.spec().series.front();

        std::cout << fmt::format("{}: SRAM configuration, {} fragments\n", (out / "demo.json").string(),
                                 sram.getSramAddressList().size());
        std::cout << fmt::format("{}: SRAM data, {} bytes\n", (out / "demo.sram").string(),
                                 fs::file_size(out / "demo.sram"));
        std::cout << fmt::format("{}: jump-table program, {} entries up to END, {} bytes\n",
                                 (out / "demo.jt").string(), sim.skelvin.length(), fs::file_size(out / "demo.jt"));
        std::cout << fmt::format("{}: preview, {} samples and {} events over {:.1f} ns\n",
                                 (out / "demo.png").string(), timeline.x.size(), preview.spec().annotations.size(),
                                 timeline.x.back() - timeline.x.front() + ferrask::skelvin::simulator::kNsPerSample);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "demo failed: " << e.what() << "\n";
        return 1;
    }
}
