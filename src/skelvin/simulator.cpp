#include "skelvin/simulator.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "infrastructure/transcoding.hpp"
#include "platform/errors.hpp"
#include "platform/fileio.hpp"
#include "platform/logging.hpp"
#include "sram/sram.hpp"

namespace ferrask::skelvin {

namespace {

std::int64_t u24(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::int64_t>(infrastructure::uFromLE(b.subspan(at, 3)));
}

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Sample k of a (possibly short) 16-byte read: two bytes little-endian and
// signed; one remaining byte is a signed 8-bit number; none is 0.
std::int16_t sampleAt(const std::uint8_t* bytes, std::size_t got, std::size_t k) {
    const std::size_t at = 2 * k;
    if (at >= got) return 0;
    return static_cast<std::int16_t>(infrastructure::iFromLE(std::span(bytes + at, std::min<std::size_t>(2, got - at))));
}

}  // namespace

std::vector<double> previewTimeTicks(double start, double end) {
    std::vector<double> ticks;
    if (!(end > start) || !std::isfinite(start) || !std::isfinite(end)) {
        if (std::isfinite(start)) ticks.push_back(start);
        return ticks;
    }
    const double step = (end - start) / 10.0;
    for (int i = 0; i < 10; ++i) {
        const double v = start + i * step;
        if (!(v < end)) break;
        ticks.push_back(v);
    }
    return ticks;
}

std::vector<double> previewValueTicks() {
    std::vector<double> ticks;
    for (int v = -36000; v < 36000; v += 2000) ticks.push_back(v);
    return ticks;
}

namespace {

Skelvin readProgram(const std::string& skelvinFile) {
    Skelvin program;
    program.parseSkelvin(skelvinFile);
    // The reader stops after the first END; a file that runs out before one
    // holds no pass that could end, so it is refused here, not mid-run.
    if (program.length() == 0 || Skelvin::decode(program.view(-1)) != "END") {
        throw IndexError(fmt::format("jump-table file has no END entry: {}", skelvinFile));
    }
    return program;
}

}  // namespace

// The SRAM side is read completely before the program object is made.
simulator::simulator(const std::string& sramFile, const std::string& skelvinFile)
    : sram(std::make_unique<ferrask::sram::Sram>()),
      sramTable(readSramTable(sram->parseSram(sramFile))),
      skelvin(readProgram(skelvinFile)) {}

simulator::simulator(std::vector<SramRow> table, Skelvin program)
    : sramTable(std::move(table)), skelvin(std::move(program)) {}

simulator::~simulator() = default;
simulator::simulator(simulator&&) noexcept = default;
simulator& simulator::operator=(simulator&&) noexcept = default;

void simulator::reg(const RegArgs& args) {
    static_cast<RegArgs&>(*this) = args;
    if (mode < 1) mode = 1;
}

void simulator::_loadSramTable(const std::filesystem::path& sramDataFile) {
    sramTable = readSramTable(sramDataFile);
}

std::vector<SramRow> simulator::readSramTable(const std::filesystem::path& sramDataFile) {
    const Bytes data = platform::readBinaryFile(sramDataFile);
    std::vector<SramRow> table(kRowsBelowImage, SramRow{});
    table.reserve(table.size() + (data.size() + 15) / 16);
    for (std::size_t at = 0; at < data.size(); at += 16) {
        const std::size_t got = std::min<std::size_t>(16, data.size() - at);
        SramRow row{};
        for (std::size_t k = 0; k < row.size(); ++k) row[k] = sampleAt(data.data() + at, got, k);
        table.push_back(row);
    }
    return table;
}

DecodedEntry simulator::decode(std::span<const std::uint8_t> opt) {
    if (opt.size() != 9) {
        throw ValueError(fmt::format("a jump-table entry has 9 bytes, got {}", opt.size()));
    }
    const std::string text = Skelvin::decode(opt.subspan(6, 3));
    const std::int64_t word = u24(opt, 6);
    DecodedEntry d;
    d.fromAddress = u24(opt, 0);
    d.toAddress = u24(opt, 3);
    if (startsWith(text, "IDLE:")) {
        d.type = "IDLE";
        d.info = {word >> 4};
    } else if (startsWith(text, "JUMP->")) {
        d.type = "JUMP";
        d.info = {std::int64_t{opt[7]} | (std::int64_t{opt[8] & 0x07} << 8)};
    } else if (startsWith(text, "CYCLE=W@") || startsWith(text, "CYCLE=J@")) {
        d.type = "CYCLE";
        // On 2047-entry boards the loop encoders, like JUMP, keep target
        // bits 8..10 in byte 8 (0 on 255-entry boards).
        d.info = {std::int64_t{opt[7]} | (std::int64_t{opt[8] & 0x07} << 8), std::int64_t{opt[6] >> 4}};
    } else {
        d.type = text;
        if (text == "FIBER0" || text == "FIBER1") d.info = {word >> 4};
    }
    return d;
}

void simulator::play(std::vector<SamplePoint>& out, std::int64_t startAddress, std::int64_t endAddress,
                     std::int64_t times) {
    if (startAddress > endAddress || times <= 0) return;
    // end - start may not fit a signed 64-bit number; the unsigned difference
    // is exact for end >= start.
    const std::uint64_t span = static_cast<std::uint64_t>(endAddress) - static_cast<std::uint64_t>(startAddress);
    const auto used = static_cast<std::int64_t>(out.size());
    const std::int64_t room = limits.max_points > used ? (limits.max_points - used) / 8 : 0;
    if (room <= 0 || span >= static_cast<std::uint64_t>(room) ||
        times > room / (static_cast<std::int64_t>(span) + 1)) {
        throw OverflowError(fmt::format("simulation stopped: a run may play at most {} sample points",
                                        limits.max_points));
    }
    const std::int64_t addresses = static_cast<std::int64_t>(span) + 1;
    // Grow geometrically: an exact reserve per call would copy the whole
    // timeline on every step.
    const auto needed = out.size() + static_cast<std::size_t>(addresses * times * 8);
    if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
    const auto rows = static_cast<std::int64_t>(sramTable.size());
    static constexpr SramRow kSilent{};
    for (std::int64_t r = 0; r < times; ++r) {
        for (std::int64_t k = 0; k < addresses; ++k) {
            const std::int64_t a = startAddress + k;  // never steps past endAddress
            const SramRow& row = (a >= 0 && a < rows) ? sramTable[static_cast<std::size_t>(a)] : kSilent;
            for (std::size_t j = 0; j < row.size(); ++j) {
                out.push_back({timer + kNsPerSample * static_cast<double>(j), row[j]});
            }
            timer += kNsPerAddress;
        }
    }
}

std::vector<SamplePoint> simulator::_getTicks(std::int64_t startAddress, std::int64_t endAddress) {
    std::vector<SamplePoint> out;
    play(out, startAddress, endAddress);
    return out;
}

RunResult simulator::run() {
    if (mode != 1 && mode != 3) throw ValueError("暂不支持的模式");
    RunResult result;
    auto& data = result.data_list;
    auto& tips = result.tip_list;
    std::vector<std::int64_t> guard(static_cast<std::size_t>(skelvin.length()), 0);
    std::int64_t steps = 0;

    for (std::int64_t pass = 0; pass < numCycle; ++pass) {
        jumpEntry = 0;
        sramPointer = 0;
        if (startDelay > 0) {
            Event delay{timer, fmt::format("Delay {} cycles", startDelay), EventKind::DELAY};
            timer += static_cast<double>(startDelay) * kNsPerAddress;
            tips.push_back(std::move(delay));
        }
        DecodedEntry d = decode(skelvin.view(jumpEntry));
        while (true) {
            if (++steps > limits.max_steps) {
                throw OverflowError(fmt::format("simulation stopped: a run may execute at most {} entries",
                                                limits.max_steps));
            }
            if (d.type == "NOP") sramPointer = d.fromAddress;
            play(data, sramPointer, d.fromAddress);
            sramPointer = d.toAddress;
            jumpEntry += 1;

            if (d.type == "END") {
                sramPointer += 2;
                tips.push_back({timer, "End", EventKind::END});
                break;
            }
            if (d.type == "NOP") {
                sramPointer += 1;
            } else if (d.type == "TRIG") {
                sramPointer += 1;
                tips.push_back({timer, "TRIG", EventKind::TRIG});
            } else if (d.type == "IDLE") {
                const std::int64_t n = d.info.at(0);
                tips.push_back({timer, fmt::format("IDLE {} cycles", n), EventKind::IDLE});
                play(data, sramPointer, sramPointer, n);
                sramPointer += 1;
            } else if (d.type == "FIBER0" || d.type == "FIBER1") {
                sramPointer += 1;
                tips.push_back({timer, fmt::format("Fiber{}: {}", d.type.back(), d.info.at(0)), EventKind::FIBER});
            } else if (d.type == "JUMP") {
                const std::int64_t target = d.info.at(0);
                if (target >= jumpEntry) {
                    jumpEntry = target;
                } else {
                    auto& count = guard.at(static_cast<std::size_t>(jumpEntry - 1));
                    count += 1;
                    if (count < kJumpGuard) {
                        jumpEntry = target;
                    } else {
                        count = 0;
                        tips.push_back({timer,
                                        fmt::format("JUMP：检测到[Jump Entry:{}]处有死循环JUMP指令，循环50次跳出",
                                                    jumpEntry - 1),
                                        EventKind::JUMP});
                    }
                }
            } else if (d.type == "CYCLE") {
                const std::int64_t target = d.info.at(0);
                const std::int64_t c = d.info.at(1);
                if (c < 0 || c >= static_cast<std::int64_t>(counters.size())) {
                    throw IndexError(fmt::format("loop counter index {} out of range", c));
                }
                const auto ci = static_cast<std::size_t>(c);
                if (counters[ci] < counters_max()[ci] - 1) {
                    counters[ci] += 1;
                    jumpEntry = target;
                } else {
                    counters[ci] = 0;
                    sramPointer = d.fromAddress + 1;
                }
            }
            d = decode(skelvin.view(jumpEntry));
        }
    }
    return result;
}

platform::Figure simulator::previewFigure(bool annotate) {
    RunResult r = run();
    if (r.data_list.empty()) throw IndexError("preview: the run played no samples");
    std::vector<double> x;
    std::vector<double> y;
    x.reserve(r.data_list.size());
    y.reserve(r.data_list.size());
    for (const auto& p : r.data_list) {
        x.push_back(p.time_ns);
        y.push_back(p.value);
    }
    const double start = x.front();
    const double end = x.back();

    using platform::TextStyle;
    platform::Figure fig(12.0, 6.0);
    fig.plot(std::move(x), std::move(y));
    fig.setTitle("Preview", {18.0});
    fig.setXLabel("time ticks (ns)", {14.0, TextStyle::Family::Sans, true});
    fig.setYLabel("value", {platform::namedFontSize("x-large"), TextStyle::Family::Sans});
    fig.setXTicks(platform::labelledTicks(previewTimeTicks(start, end)), 10.0);
    fig.setYTicks(platform::labelledTicks(previewValueTicks()), 10.0);
    // The whole signed 16-bit range stays in view, so every arrow's point
    // (at 31500) lies inside the axes whatever the samples are.
    fig.setXLimits(start, end);
    fig.setYLimits(-36000.0, 36000.0);
    if (annotate) {
        for (const auto& e : r.tip_list) fig.annotate({e.text, e.time_ns, kArrowHeight, -40.0, 100.0, 10.0});
    }
    return fig;
}

void simulator::preview(const PreviewArgs& args) {
    const platform::Figure fig = previewFigure(args.annotate);
    if (args.file) {
        fig.save(*args.file);
        return;
    }
    if (!fig.show()) platform::LOGGER()->warning("preview: no display to show the figure; name a file to save it");
}

}  // namespace ferrask::skelvin
