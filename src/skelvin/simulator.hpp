#pragma once
// simulator: steps a stored jump-table program (.jt file) over a stored SRAM
// image (configuration .json plus its data file) offline, the way the AWG
// board's sequencer walks its memory, and yields the sample timeline and the
// events met on the way; preview() plots them.
//
// Time base: 8 samples per SRAM address, 0.5 ns apart, so one address (one
// clock cycle) takes 4.0 ns. The SRAM table is indexed by SRAM address: the
// data file starts at address 64, and addresses 0..63 (and every address past
// the data) play as zeros.
//
// A pass starts at entry 0 and SRAM address 0. For each entry, the addresses
// from the current SRAM position up to the entry's from-address are played,
// then the instruction takes effect and playing goes on at its to-address
// (one further after NOP, TRIG, FIBER and IDLE). Only END ends a pass.
//
// Nothing here loops without bound: a backward JUMP is taken at most 49 times
// per arrival (the 50th arrival passes through and is recorded as an endless
// loop), and every run is capped by `limits` in executed entries and played
// samples, so a crafted program that nests loops or re-arms its counters ends
// with an error instead of running forever.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <ferrask/platform/figure.hpp>
#include <ferrask/skelvin/skelvin.hpp>

namespace ferrask::sram {
class Sram;
}

namespace ferrask::skelvin {

// Kinds of the events a run records (the third member of an Event).
enum class EventKind : int {
    DELAY = 0,  // start delay before a pass
    IDLE = 1,   // idle instruction
    FIBER = 2,  // fiber instruction, channel 0 or 1
    END = 3,    // end of a pass
    JUMP = 4,   // endless backward jump cut short
    TRIG = 5,   // trigger instruction
};

struct SamplePoint {
    double time_ns = 0.0;
    std::int16_t value = 0;  // the stored sample, marker bit included
    bool operator==(const SamplePoint&) const = default;
};

struct Event {
    double time_ns = 0.0;
    std::string text{};
    EventKind kind = EventKind::DELAY;
    bool operator==(const Event&) const = default;
};

// One jump-table entry as the simulator reads it. `type` is "IDLE", "JUMP",
// "CYCLE" or the decoder's mnemonic unchanged ("NOP", "TRIG", "FIBER0",
// "FIBER1", "END", "WAVE", "CHECK ID…"). `info`: FIBER0/FIBER1 [data],
// IDLE [cycles], JUMP [target entry], CYCLE [target entry, counter index],
// empty otherwise.
struct DecodedEntry {
    std::string type{};
    std::int64_t fromAddress = 0;
    std::int64_t toAddress = 0;
    std::vector<std::int64_t> info{};
    bool operator==(const DecodedEntry&) const = default;
};

struct RunResult {
    std::vector<SamplePoint> data_list{};  // in playing order
    std::vector<Event> tip_list{};         // in the order they happened
};

// Run settings; see simulator::reg.
struct RegArgs {
    std::int64_t mode = 1;
    std::int64_t numCycle = 1;
    std::int64_t numDelay = 0;
    std::int64_t jIndex = 0;
    std::int64_t sramAdrTrig = -1;
    std::int64_t startDelay = 0;
};

// Bounds of one run. Loops with large counter limits replay their addresses
// and each address adds eight points, so the result grows with simulated
// time; these keep a run finite and its memory in reach.
struct RunLimits {
    std::int64_t max_steps = std::int64_t{1} << 24;   // executed entries
    std::int64_t max_points = std::int64_t{1} << 25;  // played sample points (16 bytes each)
};

struct PreviewArgs {
    bool annotate = false;  // draw every event as an arrow with its text
    // Draw into this file (.png or .svg); none: a window when a display is
    // available, else nothing is drawn (a warning is logged).
    std::optional<std::filesystem::path> file{};
};

using SramRow = std::array<std::int16_t, 8>;

// The tick positions of a preview: time ticks from the first time stamp
// (start) every (end - start) / 10 ns, up to but not including the last
// (end), so ten of them (none when start and end are the same); value ticks
// -36000, -34000, … 34000 (every 2000, 36000 not included), whatever the
// samples are.
std::vector<double> previewTimeTicks(double start, double end);
std::vector<double> previewValueTicks();

// The run settings (mode, numCycle, …) are the object's own attributes.
class simulator : public RegArgs {
public:
    static constexpr int kRowsBelowImage = 64;  // SRAM addresses 0..63
    static constexpr double kNsPerSample = 0.5;
    static constexpr double kNsPerAddress = 4.0;
    static constexpr std::int64_t kJumpGuard = 50;
    static constexpr double kArrowHeight = 31500.0;

    // Reads the SRAM configuration file (a default Sram's parseSram checks
    // the ".json" name and the data file's MD5 digest), loads its data file,
    // then reads the jump-table file into a new Skelvin (which reads the
    // configured maximum jump-table index). IndexError when the jump-table
    // file ends before an END entry. The SRAM side is read first; every
    // failure of either passes through unchanged and no object is made.
    simulator(const std::string& sramFile, const std::string& skelvinFile);
    // A simulator over a table and a program already in memory (rows indexed
    // by SRAM address, the 64 rows below the image included).
    simulator(std::vector<SramRow> table, Skelvin program);
    ~simulator();
    simulator(simulator&&) noexcept;
    simulator& operator=(simulator&&) noexcept;

    // Run settings. A mode below 1 is stored as 1; everything else is stored
    // unchanged (modes other than 1 and 3 are refused by run). numDelay,
    // jIndex and sramAdrTrig are kept for the caller and not modelled.
    // startDelay counts clock cycles of 4 ns.
    void reg(const RegArgs& args = {});

    // Replaces sramTable with the data file at `path`: 64 zero rows, then one
    // row per 16 bytes (eight signed 16-bit little-endian samples; a short
    // last read fills the missing samples with 0, a lone last byte is read as
    // a signed 8-bit number). FileNotFoundError when it cannot be opened.
    void _loadSramTable(const std::filesystem::path& sramDataFile);

    // Decodes one 9-byte entry. JUMP and CYCLE targets take all 11 bits
    // (byte 7 and the low three bits of byte 8), as the jump-table encoders
    // place them. ValueError for an entry not 9 bytes long.
    static DecodedEntry decode(std::span<const std::uint8_t> opt);

    // Plays the program `numCycle` times. ValueError "暂不支持的模式" for a
    // mode other than 1 or 3 (nothing changes). IndexError for a jump or
    // cycle target past the program's end or a counter index above 3;
    // OverflowError when the run exceeds `limits`. On an error the partial
    // result is lost; timer, jumpEntry, sramPointer and counters keep what
    // they reached.
    RunResult run();

    // The sample points of addresses startAddress..endAddress (both
    // included; none when start > end), advancing timer by 4.0 per address.
    // OverflowError beyond limits.max_points.
    std::vector<SamplePoint> _getTicks(std::int64_t startAddress, std::int64_t endAddress);

    // Runs and returns the preview as figure data: 12 x 6 in, the timeline
    // as one line, title "Preview", the preview ticks, and with `annotate`
    // one arrow per event pointing at (event time, 31500) from its text 40 pt
    // left and 100 pt above. Run failures pass through; IndexError when the
    // run played nothing, before any figure exists.
    platform::Figure previewFigure(bool annotate = false);
    // previewFigure, then draws it (see PreviewArgs).
    void preview(const PreviewArgs& args = {});

    // Loop-counter limits: the program's counters.
    const std::array<std::int64_t, 4>& counters_max() const noexcept { return skelvin.counters(); }

    std::unique_ptr<ferrask::sram::Sram> sram{};  // the reader of the configuration file; none for in-memory tables
    std::vector<SramRow> sramTable{};
    Skelvin skelvin;
    std::array<std::int64_t, 4> counters{0, 0, 0, 0};
    std::int64_t sramPointer = 0;
    std::int64_t jumpEntry = 0;
    double timer = 0.0;

    RunLimits limits{};

private:
    static std::vector<SramRow> readSramTable(const std::filesystem::path& sramDataFile);
    void play(std::vector<SamplePoint>& out, std::int64_t startAddress, std::int64_t endAddress,
              std::int64_t times = 1);
};

}  // namespace ferrask::skelvin
