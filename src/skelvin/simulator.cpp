/*
 * Plays a jump-table program against a table of SRAM rows, records samples and events with their
 * times, and turns the record into a plot. readSramTable() and readProgram() load the two inputs.
 * run() unpacks the entries into Steps through stepOf(), then for each one lets play() append
 * samples before the instruction takes effect. play() also advances timer, which the events copy,
 * so the order of playing and recording decides an event's time stamp. timer and counters outlive
 * a run, so a second run() continues from both; previewFigure() makes a run of its own.
 */
#include <ferrask/skelvin/simulator.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include <ferrask/codecs/transcoding.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/fileio.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/sram/quisk.hpp>
#include <ferrask/sram/sram.hpp>

namespace ferrask::skelvin {

namespace {

// The caller must make sure that three bytes from at on lie within b, a precondition of subspan;
// stepOf() does so with its length test.
std::int64_t u24(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::int64_t>(codecs::uFromLE(b.subspan(at, 3)));
}

// Sample k of a (possibly short) 16-byte read: two bytes little-endian and
// signed; one remaining byte is a signed 8-bit number; none is 0.
std::int16_t sampleAt(const std::uint8_t* bytes, std::size_t got, std::size_t k) {
    const std::size_t at = 2 * k;
    if (at >= got) return 0;
    return static_cast<std::int16_t>(codecs::iFromLE(std::span(bytes + at, std::min<std::size_t>(2, got - at))));
}

}  // namespace

std::vector<double> previewTimeTicks(double start, double end) {
    std::vector<double> ticks;
    // A range without width would put all ten ticks on one spot, and NaN or infinity gives no
    // usable step. For one played address, 0 to 3.5 ns, the step is 0.35 and the last tick 3.15.
    if (!std::isfinite(start) || !std::isfinite(end) || end == start) return ticks;
    // Ten steps of a tenth of the span: the last time stamp is the end of
    // the range and carries no tick. Counted, not compared, so rounding of
    // the step never adds an eleventh tick at the end.
    const double step = (end - start) / 10.0;
    ticks.reserve(10);
    for (int k = 0; k < 10; ++k) ticks.push_back(start + k * step);
    return ticks;
}

std::vector<double> previewValueTicks() {
    std::vector<double> ticks;
    ticks.reserve(36);
    for (int v = -36000; v < 36000; v += 2000) ticks.push_back(v);
    return ticks;
}

namespace {

Skelvin readProgram(const std::string& skelvinFile) {
    Skelvin program;
    program.parseSkelvin(skelvinFile);
    // The reader stops after the first END; a file that runs out before one
    // holds no pass that could end, so it is refused here, not mid-run.
    if (program.length() == 0 || Skelvin::opcodeOf(program.view(-1)) != END) {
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

// Nothing is checked here: a program handed over without an END shows up in run(), once the entry
// number passes the last entry.
simulator::simulator(std::vector<SramRow> table, Skelvin program)
    : sramTable(std::move(table)), skelvin(std::move(program)) {}

// Defined here, where Sram is a complete type: the header only forward-declares it, and unique_ptr
// needs the full type to delete the object.
simulator::~simulator() = default;
simulator::simulator(simulator&&) noexcept = default;
simulator& simulator::operator=(simulator&&) noexcept = default;

void simulator::reg(const RegArgs& args) {
    // Assigns only the RegArgs base part, so timer, counters, table and program stay as they are.
    static_cast<RegArgs&>(*this) = args;
    if (mode < 1) mode = 1;
}

void simulator::_loadSramTable(const std::filesystem::path& sramDataFile) {
    sramTable = readSramTable(sramDataFile);
}

std::vector<SramRow> simulator::readSramTable(const std::filesystem::path& sramDataFile) {
    const Bytes data = platform::readBinaryFile(sramDataFile, {.maxBytes = sram::kMaxSramDataBytes});
    // The zero rows make the vector index equal to the SRAM address: byte 0 of the file lands in
    // row 64, byte 16 in row 65. An empty file leaves just these rows.
    std::vector<SramRow> table(kRowsBelowImage, SramRow{});
    // Rounds up so that a short tail gets a row: 40 bytes give 3 rows, the last with four samples
    // and four zeros.
    table.reserve(table.size() + (data.size() + 15) / 16);
    for (std::size_t at = 0; at < data.size(); at += 16) {
        const std::size_t got = std::min<std::size_t>(16, data.size() - at);
        SramRow row{};
        for (std::size_t k = 0; k < row.size(); ++k) row[k] = sampleAt(data.data() + at, got, k);
        table.push_back(row);
    }
    return table;
}

namespace {

// One entry as a run executes it: the instruction and its operands, read
// from the entry's bits once per run, never from its mnemonic.
struct Step {
    Opcode op = IDLE;
    std::int64_t fromAddress = 0;
    std::int64_t toAddress = 0;
    std::int64_t a = 0;  // IDLE cycles, FIBER data, JUMP/CYCLE target entry
    std::int64_t b = 0;  // CYCLE counter index
};

Step stepOf(std::span<const std::uint8_t> opt) {
    // Tested first because the reads below use fixed offsets up to byte 8.
    if (opt.size() != 9) {
        throw ValueError(fmt::format("a jump-table entry has 9 bytes, got {}", opt.size()));
    }
    Step s;
    s.op = Skelvin::opcodeOf(opt.subspan(6, 3));
    s.fromAddress = u24(opt, 0);
    s.toAddress = u24(opt, 3);
    const std::int64_t word = u24(opt, 6);
    // Targets take all 11 bits (byte 7 and the low three bits of byte 8), as
    // the encoders place them on 2047-entry boards (0 on 255-entry boards).
    const std::int64_t target = std::int64_t{opt[7]} | (std::int64_t{opt[8] & 0x07} << 8);
    switch (s.op) {
    case IDLE:
    case FIBER0:
    // The low four bits belong to the opcode, the upper 20 to the value: an idle of 5 cycles is
    // stored as 80, and 80 >> 4 gives 5.
    case FIBER1: s.a = word >> 4; break;
    // Target 300 is stored as byte 7 = 44 and byte 8 = 1, read back as 44 + 256.
    case JUMP: s.a = target; break;
    case CYCLE:
    case REALCYCLE:
        s.a = target;
        // Four bits, so up to 15; run() checks the value against the number of counters.
        s.b = std::int64_t{opt[6] >> 4};
        break;
    default: break;
    }
    return s;
}

}  // namespace

// Shares stepOf() with run(), so both agree on the operands. IDLE, JUMP and the loop opcodes get
// fixed type names because Skelvin::decode() would mix operands into the text, as in JUMP->300.
DecodedEntry simulator::decode(std::span<const std::uint8_t> opt) {
    const Step s = stepOf(opt);
    DecodedEntry d;
    d.fromAddress = s.fromAddress;
    d.toAddress = s.toAddress;
    switch (s.op) {
    case IDLE: d.type = "IDLE"; d.info = {s.a}; break;
    case JUMP: d.type = "JUMP"; d.info = {s.a}; break;
    case CYCLE:
    case REALCYCLE: d.type = "CYCLE"; d.info = {s.a, s.b}; break;
    case FIBER0:
    case FIBER1:
        d.type = Skelvin::decode(opt.subspan(6, 3));
        d.info = {s.a};
        break;
    default: d.type = Skelvin::decode(opt.subspan(6, 3)); break;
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
    // room counts whole addresses of eight points. With a limit of 80 and 16 points used it is 8,
    // so three addresses may be played twice (8 / 3 = 2) but not three times. Dividing avoids a
    // product that could overflow, and the test comes before anything is added, so a throw leaves
    // out and timer unchanged.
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
            // Addresses outside the table still take their 4 ns, as eight zeros, so what follows
            // keeps its right time.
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
    // The point limit counts from an empty list on each call while timer carries on, so
    // consecutive calls give consecutive times.
    play(out, startAddress, endAddress);
    return out;
}

RunResult simulator::run() {
    if (mode != 1 && mode != 3) throw ValueError("暂不支持的模式");
    std::vector<Step> program;
    program.reserve(static_cast<std::size_t>(skelvin.length()));
    // program must not change size after this loop, because d below points into it.
    for (const Entry& e : skelvin.opcodeList().items()) program.push_back(stepOf(e));
    const auto stepAt = [&](std::int64_t entry) -> const Step& {
        if (entry < 0 || entry >= static_cast<std::int64_t>(program.size())) {
            throw IndexError(fmt::format("jump-table entry {} is past the program's {} entries", entry,
                                         program.size()));
        }
        return program[static_cast<std::size_t>(entry)];
    };

    RunResult result;
    auto& data = result.data_list;
    auto& tips = result.tip_list;
    // One count per entry, kept across the passes of a run.
    std::vector<std::int64_t> guard(program.size(), 0);
    std::int64_t steps = 0;

    for (std::int64_t pass = 0; pass < numCycle; ++pass) {
        // Only the position starts over with a pass. timer, counters, guard and steps carry on, so
        // later passes follow in time and the step limit covers the whole run.
        jumpEntry = 0;
        sramPointer = 0;
        if (startDelay > 0) {
            // Built before timer moves, so the event marks the start of the delay. No samples are
            // added: 10 cycles leave a gap of 40 ns.
            Event delay{timer, fmt::format("Delay {} cycles", startDelay), EventKind::DELAY};
            timer += static_cast<double>(startDelay) * kNsPerAddress;
            tips.push_back(std::move(delay));
        }
        const Step* d = &stepAt(jumpEntry);
        while (true) {
            if (++steps > limits.max_steps) {
                throw OverflowError(fmt::format("simulation stopped: a run may execute at most {} entries",
                                                limits.max_steps));
            }
            // NOP goes straight to its address without playing what lies between: at position 64,
            // a NOP for address 100 plays address 100 alone.
            if (d->op == NOP) sramPointer = d->fromAddress;
            // Both ends are included: 64 to 70 is 7 addresses, 28 ns. If the position is already
            // past fromAddress, nothing is played.
            play(data, sramPointer, d->fromAddress);
            sramPointer = d->toAddress;
            // Moves on before the instruction acts, so only branches need to set it. From here on
            // the entry being executed is jumpEntry - 1.
            jumpEntry += 1;

            // Handled before the switch, because a break inside that would leave the switch and
            // not the loop.
            if (d->op == END) {
                sramPointer += 2;
                tips.push_back({timer, "End", EventKind::END});
                break;
            }
            switch (d->op) {
            case NOP: sramPointer += 1; break;
            case TRIG:
                sramPointer += 1;
                tips.push_back({timer, "TRIG", EventKind::TRIG});
                break;
            case IDLE:
                tips.push_back({timer, fmt::format("IDLE {} cycles", d->a), EventKind::IDLE});
                // Repeats the single address toAddress; the event was recorded first and so marks
                // the start of the idling. With 0 cycles play() returns at once.
                play(data, sramPointer, sramPointer, d->a);
                sramPointer += 1;
                break;
            case FIBER0:
            case FIBER1:
                sramPointer += 1;
                tips.push_back({timer, fmt::format("Fiber{}: {}", d->op == FIBER0 ? 0 : 1, d->a), EventKind::FIBER});
                break;
            case JUMP:
                // jumpEntry is already one further, so a JUMP to itself counts as backward and is
                // guarded. A forward jump needs no count, as it cannot close a loop alone.
                if (d->a >= jumpEntry) {
                    jumpEntry = d->a;
                } else {
                    auto& count = guard[static_cast<std::size_t>(jumpEntry - 1)];
                    count += 1;
                    if (count < kJumpGuard) {
                        jumpEntry = d->a;
                    } else {
                        // Starting again from 0 gives the next arrival at this JUMP its full set
                        // of jumps.
                        count = 0;
                        tips.push_back({timer,
                                        fmt::format("JUMP：检测到[Jump Entry:{}]处有死循环JUMP指令，循环50次跳出",
                                                    jumpEntry - 1),
                                        EventKind::JUMP});
                    }
                }
                break;
            case CYCLE:
            case REALCYCLE: {
                if (d->b < 0 || d->b >= static_cast<std::int64_t>(counters.size())) {
                    throw IndexError(fmt::format("loop counter index {} out of range", d->b));
                }
                const auto ci = static_cast<std::size_t>(d->b);
                // Plays the loop body as often as the limit says: with 3, a counter starting at 0
                // goes to 1 and 2, jumping each time, and the third arrival resets it and falls
                // through. With a limit of 0 or 1 the first arrival falls through.
                if (counters[ci] < counters_max()[ci] - 1) {
                    counters[ci] += 1;
                    jumpEntry = d->a;
                } else {
                    counters[ci] = 0;
                    // Leaving the loop resumes right behind its last address; toAddress, set
                    // above, is the position for another round.
                    sramPointer = d->fromAddress + 1;
                }
                break;
            }
            default: break;  // CHECK and WAVE only play up to their address
            }
            // Going through stepAt() catches both a target beyond the program and running off its
            // end.
            d = &stepAt(jumpEntry);
        }
    }
    return result;
}

platform::Figure simulator::previewFigure(bool annotate) {
    RunResult r = run();
    // front() and back() below need a non-empty vector. A numCycle of 0 ends up here.
    if (r.data_list.empty()) throw IndexError("preview: the run played no samples");
    std::vector<double> x;
    std::vector<double> y;
    x.reserve(r.data_list.size());
    y.reserve(r.data_list.size());
    for (const auto& p : r.data_list) {
        x.push_back(p.time_ns);
        y.push_back(p.value);
    }
    // Both ends are read before plot(), because the vectors are moved from there.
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
