#pragma once
// The sequence compiler: a segment program (an ordered JSON object of named
// segments, or the path of a JSON file holding one) becomes a jump-table
// program (`Skelvin`) over the SRAM addresses of one SRAM image.
//
// A compile runs in four steps:
//   1. `pruning` drops the top-level "counters" list (its values are unused:
//      the loop counters come from the segments' counts);
//   2. `check_complete` writes every segment's program position into its
//      "index" and completes the program with a leading "nop" and a trailing
//      "end" segment (the completed program, `settings()`);
//   3. `prepare` orders the completed program into the entry plan (`jts()`),
//      placing an implicit jump segment "/*a->b*/" between two wave segments
//      that follow each other directly;
//   4. every plan entry goes to the handler of its segment type, which emits
//      (at most) one 9-byte entry.
//
// Besides the program a compile leaves two side tables keyed by jump-table
// entry: the DDS pairs of the wave segments (handed to the board's DDS loader
// by `set_dds`) and the marker table (`get_marker_settings`, in the form the
// SRAM image's marker setter takes).
//
// Every compile starts from a fresh state, so a kept compiler gives the same
// result as a new one, and nothing a compile returns is touched by a later
// one. The compiler writes nothing to any log: its notices go to the stream
// given at construction, its failures are exceptions that leave `compile`.
//
// Entry indexes. A segment's plan index is its place in the entry plan. Every
// segment emits exactly one entry except a wave or cycle segment whose count
// lies in [0, 1), which emits none; the entries after it then sit one place
// lower in the table than in the plan. Jump targets, the DDS table and the
// marker table always name the entries actually emitted (`entry_index`); a
// wave that emits no entry still records its DDS pair, under the next entry
// emitted, where a later wave with the same entry replaces it. SRAM
// addresses are still counted in plan places.
//
// Segment types ("type", exact text) and what they emit; S(w)/L(w) are the
// first/last SRAM address of fragment w, P a plan index, I a program
// position, lastFrom the from-address the previous entries left behind:
//   "nop"     NOP at S(first fragment) - first-wave index.
//   "wave"    "waveType" (default: own name), "toSeg" (default: itself),
//             "count" (default 1: <0 JUMP, >=1 CYCLE on the counter slot of
//             that count, [0,1) nothing), "dds" [freq, phase] (default
//             [0, 0]): loop entry from L(w) back to S(w), aimed at toSeg.
//   "cycle"   "toSeg", "count": JUMP / REALCYCLE from L(last wave) + P(seg) -
//             P(last wave) (lastFrom without a wave before it) to S(target's
//             wave) - (P(toSeg) - I(toSeg)).
//   "jump"    "fromSeg", "toSeg" (both required), "connection": JUMP from the
//             end of the wave it leaves to S(target's wave).
//   "check"   "daisyChain", "n", "feedback_ID", "toSeg" (required, none counts
//             as missing): CHECK; an idle named by toSeg later rewrites its
//             to-address to its own address - 1.
//   "idle"    "count" (1..1048574), "marker": IDLE at L(last wave) + P(seg) -
//             P(last wave), or S(first fragment) - (P(next wave) - P(seg)).
//   "fiber"   "index-fiber" (default 0), "value" (default 1), "marker";
//   "trig"    "marker": FIBER / TRIG at lastFrom + 1 (0 while there is none).
//   "end", "checkOK"  END at L(last wave before "end") + P("end") - P(that
//             wave).
// Idle, fiber and trig markers are recorded at the entry's own address. The
// wave whose last address an idle, end or cycle counts from is read by its
// "waveType", else its own name, as the wave handler reads it; the waveforms
// a jump or check continues at or leaves from are read by "waveType" alone: a
// name the image lacks is a KeyError, and so is a wave without one before a
// check (a jump then leaves from the first fragment's first address). A
// fragment that a wave or cycle plays and the image lacks is a TypeError.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <ferrask/skelvin/cycle_counters.hpp>
#include <ferrask/sram/sram.hpp>
#include <ferrask/skelvin/skelvin.hpp>

namespace ferrask::skelvin {

using Json = nlohmann::ordered_json;

// The largest segment-program file compile() reads (platform/fileio.hpp):
// a program fills at most 2048 table entries, a few hundred bytes of JSON
// each.
inline constexpr std::uint64_t kMaxProgramBytes = std::uint64_t{16} << 20;

// Inclusive SRAM address range of one waveform fragment.
struct AddressRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const AddressRange&) const = default;
};

// Fragment name -> address range, in the image's placement order.
using SramAddressList = std::vector<std::pair<std::string, AddressRange>>;

// One record of the entry plan (`jts()`) or of the entry index table
// (`jt_index()`). "lastwave" and "nextwave" name a wave segment of the
// completed program by its key.
struct PlanEntry {
    std::int64_t index = 0;  // plan index
    std::string key;         // entry name
    // The segment: a copy of the completed program's, shared by the plan and
    // the index table records of the same segment.
    std::shared_ptr<const Json> segment;
    // Plan records always have one; index records only for implicit jumps.
    std::optional<std::int64_t> waveoffset{};
    bool has_lastwave = false;  // implicit jumps in the plan have no lastwave
    std::optional<std::string> lastwave{};
    bool has_nextwave = false;  // only index records of non-wave segments
    std::optional<std::string> nextwave{};
};

// A segment of the completed program and its key.
struct SegmentRef {
    std::string key;
    Json segment;
};

// Answer of get_realtime_lastwave_by_jts: both empty when no wave comes
// before the record asked for.
struct RealtimeWave {
    std::optional<Json> segment;
    std::optional<PlanEntry> record;
};

// Jump-table entry -> {SRAM address, marker}, in entry order: the form the
// SRAM image's marker setter takes, so `sram.set_marker_setttings(
// compiler.get_marker_settings())` merges the markers into the image. A
// marker value that is not a whole number reads as absent (that is, 0).
using MarkerRecord = sram::MarkerRecord;
using MarkerSettings = sram::MarkerSettings;

// A wave segment's DDS pair, as the program gave it (unchecked).
struct DdsPair {
    Json freq;
    Json phase;
    bool operator==(const DdsPair&) const = default;
};
// Jump-table entry -> DDS pair, in the order the entries were first stored.
using DdsParameters = std::vector<std::pair<std::int64_t, DdsPair>>;

// The keywords the board's DDS table loader takes. The three lists have equal
// length; the frequencies and phases are the program's values unchanged, so
// the loader judges whether it can use them.
struct DdsLoadArgs {
    std::int64_t channel = 0;
    std::vector<std::int64_t> entry_list;
    std::vector<Json> dds_list;
    std::vector<Json> dds_phases;
};
using DdsLoader = std::function<void(const DdsLoadArgs&)>;

// A pending correction of a CHECK entry, registered under the key of the
// segment the check aims at and run when that segment turns out to be idle.
struct CheckCallback {
    std::string kind;     // "settoaddress"
    std::int64_t entry;   // index of the CHECK entry in the current program
};

class Compiler {
public:
    // A compiler over the given fragment addresses (duplicate names: the
    // later range at the earlier place). Notices go to `out`, which must
    // outlive the compiler.
    explicit Compiler(SramAddressList addresses, std::ostream& out = std::cout);
    // A compiler over the fragments `sram` holds now (placed later: unseen).
    explicit Compiler(const sram::Sram& sram, std::ostream& out = std::cout);

    // Starts a compile from a clean slate: a new jump-table program (which
    // needs platform::QueryMorvelMaxJTIndex() to be 255 or 2047) and empty
    // plan, counters, DDS and marker tables and check callbacks.
    void init();

    // Compiles a segment program into a new jump-table program owned by the
    // caller.
    //
    // A JSON object is the program itself. The caller sees what compiling
    // does to it ("counters" removed, every segment's "index" set to its
    // program position); the compiler then works on its own copy. A JSON
    // string is taken as a file path. Anything else raises TypeError
    // "配置参数类型 <type> 异常，应传入json文件路径或配置字典".
    //
    // A path names a JSON file holding the program (member order kept; the
    // file is not changed); a file that cannot be opened, read or parsed
    // raises FileNotFoundError "读取配置文件 <path> 异常: " followed by the
    // cause: the system's error for a file that cannot be read (also one
    // over kMaxProgramBytes or not a regular file), "not valid JSON, parse
    // error at line <l>, column <c>: …" for a syntax error.
    //
    // Errors of the program (Chinese messages naming the segment in square
    // brackets, see the handlers) propagate; the compiler's tables then hold
    // what the failed compile had built.
    Skelvin compile(Json& setting);
    Skelvin compile(const Json& setting);
    Skelvin compile(const std::filesystem::path& path);
    Skelvin compile(const std::string& path) { return compile(std::filesystem::path(path)); }
    Skelvin compile(const char* path) { return compile(std::filesystem::path(path)); }

    // Removes "counters" from `settings` (an object, else TypeError naming
    // settings) and returns a copy of what remains. A "counters" value whose
    // length is not 4 prints "Compiler.compile: 计数器数量<n>不正确"; one
    // without a length raises TypeError.
    Json pruning(Json& settings);

    // Sets the first-wave index on the current program, writes each segment's
    // program position (from 1) into its "index" and builds the completed
    // program. TypeError when `settings` is not an object, AttributeError for
    // a segment that is not an object (nothing is then completed).
    void check_complete(Json& settings);

    // Builds the entry plan and the entry index table from the completed
    // program. KeyError "type" for a segment without "type".
    void prepare();

    // Pads the allocated loop counters to four and stores them in the program.
    void set_counters();

    // ---- queries over the current compile's tables --------------------
    // The first wave segment at or after `segname` in the completed program.
    std::optional<SegmentRef> _get_nextwave(const std::string& segname) const;
    // The last wave segment at or before `segname`.
    std::optional<SegmentRef> _get_lastwave(const std::string& segname) const;
    // Plan index of `segname` minus the plan index of the last wave at or
    // before it, minus 1. KeyError when `segname` has no plan entry,
    // TypeError when no wave stands at or before it.
    std::int64_t _get_addr_gap_by_segname(const std::string& segname) const;
    // "waveoffset" of the plan entry of `segname`; KeyError without one.
    std::int64_t _get_addr_offset_by_segname(const std::string& segname) const;
    // The last wave up to the first plan entry whose index is `jts` (that
    // entry included); nothing when no entry has that index.
    std::optional<RealtimeWave> get_realtime_lastwave_by_jts(std::int64_t jts) const;
    template <NotExactInt T>
    std::optional<RealtimeWave> get_realtime_lastwave_by_jts(T) const = delete;
    // Plan index of the first wave segment playing `wavename`; 100 if none.
    std::int64_t get_jtindex_by_wavename(const std::string& wavename) const;
    // Position of `segname` among the plan's entry names; -1 if absent.
    std::int64_t get_jtindex_by_segmentkey(const std::string& segname) const;
    // Last address of waveform `wavename`; KeyError if the image lacks it.
    std::int64_t _get_to_address(const std::string& wavename) const;
    std::optional<Json> get_segment_by_jtindex(std::int64_t jtindex) const;
    template <NotExactInt T>
    std::optional<Json> get_segment_by_jtindex(T) const = delete;
    std::optional<Json> get_nextwave_by_jtindex(std::int64_t jtindex) const;
    template <NotExactInt T>
    std::optional<Json> get_nextwave_by_jtindex(T) const = delete;
    std::optional<Json> get_lastwave_by_jts(std::int64_t jts) const;
    template <NotExactInt T>
    std::optional<Json> get_lastwave_by_jts(T) const = delete;
    std::optional<Json> get_lastwave_by_jtindex(std::int64_t jtindex) const;
    template <NotExactInt T>
    std::optional<Json> get_lastwave_by_jtindex(T) const = delete;
    std::optional<std::string> get_lastwave_setmentkey_by_jtindex(std::int64_t jtindex) const;
    template <NotExactInt T>
    std::optional<std::string> get_lastwave_setmentkey_by_jtindex(T) const = delete;
    std::optional<std::string> get_lastwave_setmentkey_by_jts(std::int64_t jtindex) const;
    template <NotExactInt T>
    std::optional<std::string> get_lastwave_setmentkey_by_jts(T) const = delete;
    // Index of the latest inner index record whose next wave plays
    // `wavename` (the first and last records are never considered); 100 if
    // none.
    std::int64_t get_jtindex_by_nextwavename(const std::string& wavename) const;
    // Plan index of the plan entry named `wavekey`; KeyError if absent.
    std::int64_t get_jtindex_by_wavekey(const std::string& wavekey) const;

    // Jump-table entry index of the plan entry at plan index `plan`. Indexes
    // outside the plan are returned unchanged (the encoders reject them).
    std::int64_t entry_index(std::int64_t plan) const;

    // ---- DDS and marker settings ----------------------------------------
    // Calls `fn` once with `channel` and the DDS table split into entries,
    // frequencies and phases. ValueError when the table is empty (`fn` is not
    // called); errors of `fn` propagate.
    void set_dds(const DdsLoader& fn, std::int64_t channel) const;
    // A copy of the last compile's marker table; AttributeError before the
    // first compile.
    MarkerSettings get_marker_settings() const;

    // Writes `to` over the to-address of entry `jti` of `jt`, in place.
    static void settoaddress(Skelvin& jt, std::int64_t jti, std::int64_t to);

    // ---- state, read-only ----------------------------------------------
    const SramAddressList& sramAddressList() const noexcept { return sramAddressList_; }
    std::int64_t sram_trigaddr() const noexcept { return sram_trigaddr_; }
    // The program being built (AttributeError before the first init).
    const Skelvin& skelvin() const;
    std::int64_t jumpEntry() const noexcept { return jumpEntry_; }
    std::optional<std::int64_t> lastFromAddress() const noexcept { return lastFromAddress_; }
    const Json& settings() const noexcept { return settings_; }
    const std::vector<PlanEntry>& jts() const noexcept { return jts_; }
    const std::vector<PlanEntry>& jt_index() const noexcept { return jt_index_; }
    const DdsParameters& dds_parameters() const noexcept { return dds_parameters_; }
    const CycleCounters& cyclecounters() const noexcept { return cyclecounters_; }
    const std::map<std::string, CheckCallback>& cbs() const noexcept { return cbs_; }

private:
    // Ordered table of records by entry name; storing under an existing name
    // replaces the record in place.
    struct Table {
        std::vector<PlanEntry>& rows;
        std::unordered_map<std::string, std::size_t>& pos;
        PlanEntry& upsert(PlanEntry entry);
    };

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    Skelvin compileProgram(Json& program);
    Skelvin compileCompleted();
    // `pruning` without the copy it returns.
    void prune(Json& settings);
    void noteCounters(const Json& counters);
    void scanProgram(const Json& settings, bool skipCounters);
    // Building the completed program: "nop", the segments in order, "end".
    void beginCompletion(std::size_t segments);
    Json& put(const std::string& name, const Json& segment);
    void endCompletion(std::int64_t endIndex);
    Skelvin& program();
    const PlanEntry* planEntry(const std::string& key) const;
    const Json& settingAt(const Json& name) const;
    const Json& settingAt(const std::string& name) const;
    std::optional<Json> lastwaveOf(const PlanEntry* record) const;
    // Place of `key` in the completed program; kNone when it is not a key.
    std::size_t settingPos(const std::string& key) const;
    const std::pair<const std::string, Json>& settingAtPos(std::size_t pos) const;
    // Place of the first wave at or after / last wave at or before `key` in
    // the completed program; kNone when there is none (or no such key).
    std::size_t nextWavePos(const std::string& key) const;
    std::size_t lastWavePos(const std::string& key) const;
    // The last wave record of the plan up to the first record whose index
    // is `index`; nullptr inside when no wave comes before it, nothing when
    // no record has that index.
    std::optional<const PlanEntry*> planLastWave(std::int64_t index) const;
    void indexSettings();
    std::optional<AddressRange> rangeOf(const Json& wavename) const;
    AddressRange ownRange(const Json& wavename, const std::string& segment_key) const;
    AddressRange targetRange(const Json& wavename) const;
    std::int64_t lastWaveEnd(const Json& wave, const std::string& waveKey, const std::string& segment_key) const;
    std::optional<std::int64_t> loopFromAddress(const std::string& segment_key) const;
    std::optional<std::int64_t> checkFromAddress(const std::string& segment_key) const;
    static std::int64_t emitAddress(const std::optional<std::int64_t>& address, const char* name);
    std::int64_t position(const std::string& key) const;
    void indexPlan();
    void reindexJts();

    void segmentParse(const Json& segment, const std::string& segment_key);
    void nop_();
    void end_();
    void endSegment_();
    void waveSegment_(const Json& segment, const std::string& segment_key);
    void cycleSegment_(const Json& segment, const std::string& segment_key);
    void jumpSegment_(const Json& segment, const std::string& segment_key);
    void checkSegment_(const Json& segment, const std::string& segment_key);
    void idle_(const Json& segment, const std::string& segment_key);
    void fiber_(const Json& segment, const std::string& segment_key);
    void trig_(const Json& segment, const std::string& segment_key);
    void jump_(std::int64_t jump_entry, std::int64_t fromAddress, std::int64_t toAddress);
    void cycle_(std::int64_t jump_entry, std::int64_t counterIndex, std::int64_t fromAddress,
                std::int64_t toAddress);
    void cycle2_(std::int64_t jump_entry, std::int64_t counterIndex, std::int64_t fromAddress,
                 std::int64_t toAddress);
    void dds_add_(std::int64_t index, const Json& freq, const Json& phase);
    void update_marker_settings_(std::int64_t jump_entry, std::int64_t sram_address, const Json& marker);
    std::int64_t nextFromAddress();

    std::ostream* out_;
    SramAddressList sramAddressList_;
    std::unordered_map<std::string, std::size_t> addressIndex_;
    std::int64_t sram_trigaddr_ = 0;

    // Per compile.
    std::optional<Skelvin> skelvin_;
    std::int64_t jumpEntry_ = 0;
    std::optional<std::int64_t> lastFromAddress_;
    std::optional<MarkerSettings> marker_settings_;
    DdsParameters dds_parameters_;
    std::map<std::string, CheckCallback> cbs_;
    CycleCounters cyclecounters_;
    Json settings_ = Json::object();
    std::vector<PlanEntry> jts_;
    std::unordered_map<std::string, std::size_t> jtsPos_;
    std::vector<PlanEntry> jt_index_;
    std::unordered_map<std::string, std::size_t> jtIndexPos_;
    std::vector<std::int64_t> entryOfPlan_;  // plan index -> entry index

    // Indexes built once per compile, so that no handler walks the program:
    // the completed program's places by key and each place's nearest waves,
    // the plan's first record of each index and the last wave up to each
    // record, and the DDS table's rows by entry.
    std::unordered_map<std::string, std::size_t> settingsPos_;
    std::vector<std::size_t> lastWaveAt_;
    std::vector<std::size_t> nextWaveAt_;
    std::unordered_map<std::int64_t, std::size_t> planByIndex_;
    std::vector<std::size_t> planLastWaveAt_;
    std::unordered_map<std::int64_t, std::size_t> ddsPos_;
};

}  // namespace ferrask::skelvin
