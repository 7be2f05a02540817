// The main job. First, with no board: lays a few waveforms into an SRAM
// image, compiles the segment program examples/demo_program.json into a
// jump-table program with the sequence compiler, writes the SRAM pair and
// the .jt file, steps the stored program over the stored image with the
// offline simulator and saves its preview. Then it drives an emulated AWG
// board on loopback through the AWG driver: opens it, runs the same waves
// and program on all four channels, closes it, and checks that every
// channel's SRAM and jump table, as the board rebuilt them from the upload
// packets, are the demo's own images byte for byte. A mismatch (or any
// error) exits non-zero. Everything goes to out/:
//
//   out/demo.json            SRAM configuration (waves, data file name, MD5 digest)
//   out/demo.sram            SRAM data (16-bit samples from address 64 on)
//   out/demo.jt              jump-table program (loop counters, 9-byte entries)
//   out/demo.png             preview of the simulated timeline with its events
//   out/awg_transcript.txt   one line per datagram the emulated board received
//   out/awg_board_ch0.jt     the jump table channel 0 of the board holds
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <ferrask/platform/config.hpp>
#include <ferrask/platform/json_input.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/skelvin/compiler.hpp>
#include <ferrask/skelvin/simulator.hpp>
#include <ferrask/sram/sram.hpp>
#include "support/emulated_awg.hpp"
#include "support/udp_peer.hpp"
#include <ferrask/tessmor.hpp>
#include <ferrask/wave/culmore.hpp>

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

constexpr const char* kBoard = "awg-demo";
constexpr int kChannels = 4;

void writeFile(const fs::path& path, const ferrask::Bytes& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

// The AWG board "awg-demo" (platform "v4", UDP, four channels) on loopback,
// driven end to end. Returns the number of channels whose memories differ
// from `image` and `table`.
int runOnBoard(const std::vector<std::shared_ptr<Culmore>>& waves, const ferrask::Bytes& image,
               const ferrask::Bytes& table, const fs::path& out) {
    namespace ts = ferrask::testsupport;
    const ts::LoopbackPair addr = ts::uniqueLoopbackPair();
    auto& cfg = ferrask::platform::config();
    cfg.version = "v4";
    cfg.ospel_ip = addr.host_ip;
    ferrask::platform::BoardSettings board;
    board.socket_type = "krenwith";
    board.channels = kChannels;
    board.ip = addr.board_ip;
    board.port = 5080;
    cfg.boards[kBoard] = board;

    ts::EmulatedAwgBoard emulated(addr.board_ip, {.version = "v4"});
    std::ifstream programFile(fs::path(FERRASK_EXAMPLES_DIR) / "demo_program.json");
    const ferrask::drivers::Json program = ferrask::platform::parseJson(programFile);

    ferrask::drivers::Tessmor awg(kBoard);
    awg.open();
    std::vector<ferrask::drivers::WaveItem> list(waves.begin(), waves.end());
    awg.run({.wave = std::move(list), .jt_settings = program, .channel = std::vector<std::int64_t>{0, 1, 2, 3}});
    awg.close();

    // Readback, per channel two levels, the image's pages, the table's
    // blocks, the DDS table and the run register, then one reset each.
    const std::size_t pages = (1024 + image.size() + 1023) / 1024;
    const std::size_t blocks = (table.size() - 16) / 576;
    const std::size_t expected = 1 + kChannels * (2 + pages + blocks + 2) + kChannels;
    if (!emulated.waitForHandled(expected, 5.0)) {
        throw std::runtime_error(fmt::format("the board decoded {} of {} datagrams", emulated.handled(), expected));
    }

    std::ofstream transcript(out / "awg_transcript.txt");
    for (const auto& line : emulated.transcript()) transcript << line << "\n";
    if (!transcript) throw std::runtime_error("cannot write awg_transcript.txt");
    writeFile(out / "awg_board_ch0.jt", emulated.jumpTable(0));
    std::cout << fmt::format("{}: {} datagrams the board \"{}\" received\n", (out / "awg_transcript.txt").string(),
                             emulated.transcript().size(), kBoard);
    std::cout << fmt::format("{}: the jump table channel 0 holds, {} bytes\n", (out / "awg_board_ch0.jt").string(),
                             emulated.jumpTable(0).size());

    int mismatches = 0;
    for (int ch = 0; ch < kChannels; ++ch) {
        const bool sramOk = emulated.sramImage(ch) == image;
        const bool tableOk = emulated.jumpTable(ch) == table;
        const auto run = emulated.runRegister(ch);
        const bool started = run && (run->start & 0x03) == 3;
        std::cout << fmt::format("channel {}: SRAM image {}, jump table {}, {}\n", ch,
                                 sramOk ? "matches" : "DIFFERS", tableOk ? "matches" : "DIFFERS",
                                 started ? "started" : "NOT STARTED");
        if (!sramOk || !tableOk || !started) ++mismatches;
    }
    return mismatches;
}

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

        const std::vector<std::shared_ptr<Culmore>> waves = {wave("pulse", 128, pulse), wave("ramp", 64, ramp),
                                                             wave("tone", 96, tone), wave("unused", 64, unused),
                                                             wave("tail", 128, tail)};
        ferrask::sram::Sram sram;
        for (const auto& w : waves) sram.addWave(w, 1);

        ferrask::skelvin::Compiler compiler(sram);
        const ferrask::skelvin::Skelvin program =
            compiler.compile(fs::path(FERRASK_EXAMPLES_DIR) / "demo_program.json");

        sram.writeSram(out / "demo.json");
        program.writeSkelvin(out / "demo.jt");

        ferrask::skelvin::simulator sim((out / "demo.json").string(), (out / "demo.jt").string());
        auto preview = sim.previewFigure(true);
        // The preview's own labels name no file; this one says what it ran.
        preview.setTitle("Preview: demo.jt stepped over demo.sram (simulated), events marked",
                         preview.spec().title_style);
        preview.setYLabel("sample value (DAC code)", preview.spec().y.label_style);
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

        const int mismatches = runOnBoard(waves, sram.getSramContent(), program.getSkelvinContent(), out);
        if (mismatches != 0) {
            std::cerr << fmt::format("demo failed: {} of {} channels of the board differ from the demo's images\n",
                                     mismatches, kChannels);
            return 1;
        }
        std::cout << fmt::format("all {} channels of the board hold the demo's SRAM image and jump table\n",
                                 kChannels);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "demo failed: " << e.what() << "\n";
        return 1;
    }
}
