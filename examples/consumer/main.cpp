// Builds an SRAM image of two waves and compiles a segment program over it
// into a jump-table program, with the installed Ferrask only. Writes the
// SRAM pair and the .jt file into the folder given as first argument
// (default: the working folder) and prints what it made.
#include <cmath>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <numbers>
#include <vector>

#include <ferrask/platform/config.hpp>
#include <ferrask/skelvin/compiler.hpp>
#include <ferrask/sram/sram.hpp>
#include <ferrask/wave/culmore.hpp>

int main(int argc, char** argv) {
    try {
        const std::filesystem::path out = argc > 1 ? argv[1] : ".";
        // The board setting a jump-table program needs; no board is asked.
        ferrask::platform::config().max_jt_index = 255;
        std::vector<double> tone(96), ramp(64);
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.6 * std::sin(2 * std::numbers::pi * 4 * i / 96.0);
        for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = -0.8 + 1.6 * i / 64.0;

        ferrask::sram::Sram sram;
        sram.addWave(std::make_shared<ferrask::wave::Culmore>(tone, "tone"), 1);
        sram.addWave(std::make_shared<ferrask::wave::Culmore>(ramp, "ramp"), 1);
        ferrask::skelvin::Compiler compiler(sram);
        const ferrask::skelvin::Json program = ferrask::skelvin::Json::parse(R"({
            "lead": {"type": "idle", "count": 20},
            "tone": {"type": "wave", "waveType": "tone", "count": 2},
            "ramp": {"type": "wave", "waveType": "ramp", "count": 1},
            "end": {"type": "end"}
        })");
        const ferrask::skelvin::Skelvin jt = compiler.compile(program);
        sram.writeSram(out / "consumer.json");
        jt.writeSkelvin(out / "consumer.jt");
        std::cout << "SRAM image with " << sram.getSramAddressList().size() << " fragments, jump table of "
                  << jt.length() << " entries, written to " << out.string() << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "consumer failed: " << e.what() << "\n";
        return 1;
    }
}
