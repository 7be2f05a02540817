/*
 * Turns a JSON program of named segments into a hardware jump table, with the counters, DDS pairs
 * and marker settings that go with it. A compile resets the state, checks the program and
 * completes it with "nop" and "end", then builds a plan that puts an implicit jump between
 * adjacent waves. The handlers then run in plan order, each reading the plan and the SRAM address
 * table and appending to the shared Skelvin object. Two numberings run side by side: plan
 * positions count every planned entry, while entry indexes leave out the ones that emit nothing,
 * and entry_index() maps the first to the second. The handlers also share the last from-address,
 * so their order matters, and the queries at the end read the tables the last compile left behind.
 */
#include <ferrask/skelvin/compiler.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/fileio.hpp>
#include <ferrask/platform/json_input.hpp>

namespace ferrask::skelvin {

namespace {

// A value as the compiler's messages show it: text as it is, null as
// "None", truth values as "True" and "False", anything else as compact JSON.
std::string render(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}

// The pointer leads into the segment, so it lives no longer than the segment does. A key that is
// present with a null value gives a pointer to that null, not nullptr; callers that treat the two
// cases differently rely on this.
const Json* field(const Json& segment, const char* key) {
    if (!segment.is_object()) return nullptr;
    const auto it = segment.find(key);
    return it == segment.end() ? nullptr : &*it;
}

// Returns a copy. The fallback stands in for a missing key only: a key that is present as null
// stays null.
Json fieldOr(const Json& segment, const char* key, Json fallback) {
    const Json* v = field(segment, key);
    return v ? *v : fallback;
}

// A missing type or one that is not text matches nothing, so callers can ask before the type has
// been validated.
bool typeIs(const Json& segment, const char* type) {
    const Json* t = field(segment, "type");
    return t && t->is_string() && t->get_ref<const std::string&>() == type;
}

bool isWave(const Json& segment) { return typeIs(segment, "wave"); }

// What a wave or cycle segment's "count" asks for. Numbers (truth values
// count as 0 and 1) compare by value; NaN compares false both ways, so it
// asks for no entry.
enum class Repeat { Endless, None, Counted };

// Works by value, not by JSON type: 3 and 3.0 are Counted, 0 and 0.5 are None, -1 and -0.5 are
// Endless. Anything that is neither number nor truth value throws and names the segment.
Repeat repeatOf(const Json& count, const std::string& segment_key) {
    if (count.is_boolean()) return count.get<bool>() ? Repeat::Counted : Repeat::None;
    // Tested before the signed case because is_number_integer() is also true for unsigned values;
    // a count above the signed 64-bit maximum would otherwise be read as negative and become
    // Endless.
    if (count.is_number_unsigned()) return count.get<std::uint64_t>() >= 1 ? Repeat::Counted : Repeat::None;
    if (count.is_number_integer()) {
        const auto c = count.get<std::int64_t>();
        return c < 0 ? Repeat::Endless : c >= 1 ? Repeat::Counted : Repeat::None;
    }
    if (count.is_number_float()) {
        const double c = count.get<double>();
        return c < 0 ? Repeat::Endless : c >= 1 ? Repeat::Counted : Repeat::None;
    }
    throw TypeError("[" + segment_key + "] 指令段格式错误，count应为数值，当前类型为" + typeText(count));
}

// A segment without a count plays as one counted repeat.
Json countOf(const Json& segment) { return fieldOr(segment, "count", 1); }

// A counted repeat's value, which becomes a 32-bit counter maximum of the
// jump table: a larger one is refused here, naming its segment, rather than
// when the table is written.
std::int64_t counterOf(const Json& count, const std::string& segment_key) {
    // The largest value 32 bits hold, 4294967295; a count of 4294967296 is refused.
    constexpr std::int64_t kMaxCounter = 0xFFFFFFFF;
    const std::int64_t c = exactInt(count, "counter");
    if (c > kMaxCounter) {
        throw ValueError(fmt::format("[{}] 指令段格式错误，count超出计数器范围(最大{})，当前为{}", segment_key, kMaxCounter,
                                     count.dump()));
    }
    return c;
}

// Whether a plan entry emits no jump-table entry: a wave or cycle segment
// whose count asks for none. Counts that cannot be read emit (and fail in
// their handler).
bool emitsNothing(const Json& segment) {
    if (!isWave(segment) && !typeIs(segment, "cycle")) return false;
    // With the type narrowed to number or truth value here, repeatOf cannot throw, which is why it
    // can be given an empty segment key below.
    const Json count = countOf(segment);
    if (!count.is_number() && !count.is_boolean()) return false;
    return repeatOf(count, "") == Repeat::None;
}

// Length of a list, object or text; numbers, null and truth values have none and throw, so a
// "counters" of 5 stops the compile instead of printing the length message.
std::int64_t lengthOf(const Json& v) {
    if (v.is_array() || v.is_object()) return static_cast<std::int64_t>(v.size());
    if (v.is_string()) {
        // Characters, not bytes: count the UTF-8 lead bytes.
        const auto& s = v.get_ref<const std::string&>();
        return std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    }
    throw TypeError("counters应为列表，当前类型为" + typeText(v) + "，没有长度");
}

// Stands in when the program has no "counters". Only the number of elements is looked at, and four
// is the length that passes without a message.
const Json kDefaultCounters = Json::array({1, 256, 65536, 16777216});

// An SRAM address moved by a number of entries. A fragment read back from a
// configuration file may sit anywhere in the 64-bit range; an address past
// it could not be encoded anyway, so it fails as the encoders fail.
std::int64_t shifted(std::int64_t address, std::int64_t entries) {
    // The builtin reports the overflow instead of performing a signed addition that would be
    // undefined behaviour.
    std::int64_t out = 0;
    if (__builtin_add_overflow(address, entries, &out)) {
        throw OverflowError("SRAM地址超出范围: " + std::to_string(address) + " 偏移 " + std::to_string(entries));
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- tables

PlanEntry& Compiler::Table::upsert(PlanEntry entry) {
    // A known key keeps its row, so replacing an entry changes neither the order nor the positions
    // stored in pos. The returned reference holds until rows grows or is reordered.
    const auto it = pos.find(entry.key);
    if (it != pos.end()) {
        rows[it->second] = std::move(entry);
        return rows[it->second];
    }
    // The size is taken before the push, so it is the position the new row is about to get. The
    // key is copied into pos first because the entry is moved from on the next line.
    pos.emplace(entry.key, rows.size());
    rows.push_back(std::move(entry));
    return rows.back();
}

namespace {

SramAddressList addressesOf(const sram::Sram& sram) {
    SramAddressList list;
    for (const auto& [name, pair] : sram.getSramAddressList()) list.emplace_back(name, AddressRange{pair[0], pair[1]});
    return list;
}

// The marker as the SRAM builder reads it: a whole number, else absent.
std::optional<std::int64_t> markerValue(const Json& marker) {
    // Truth values are settled first, as 1 and 0, so that jsonInt sees only the other kinds.
    if (marker.is_boolean()) return marker.get<bool>() ? 1 : 0;
    if (const auto i = jsonInt(marker)) return i;
    if (marker.is_number_float()) {
        const double v = marker.get<double>();
        // The bound lies below 2^63, about 9.22e18, so the cast to a 64-bit integer is always
        // defined. 2.0 gives 2, while 2.5, NaN and infinity give no value.
        if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e18) return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

}  // namespace

Compiler::Compiler(const sram::Sram& sram, std::ostream& out) : Compiler(addressesOf(sram), out) {}

// Keeps a pointer to the stream, so the stream must outlive the compiler. There is no program
// object yet: until init() has run, program() and skelvin() throw.
Compiler::Compiler(SramAddressList addresses, std::ostream& out) : out_(&out) {
    for (auto& [name, range] : addresses) {
        const auto it = addressIndex_.find(name);
        if (it != addressIndex_.end()) {
            // A repeated name takes the later range but keeps its first place in the list. The
            // place matters because nop_ reads the front row.
            sramAddressList_[it->second].second = range;
            continue;
        }
        addressIndex_.emplace(name, sramAddressList_.size());
        sramAddressList_.emplace_back(name, range);
    }
}

// Clears everything a previous compile left, so one Compiler can be used for many programs. The
// SRAM address list and its index belong to the constructor and stay.
void Compiler::init() {
    Skelvin fresh;  // reads the board's maximum jump-table index
    // The new object is built before anything is reset, so if its constructor throws, the previous
    // result is still complete.
    skelvin_.emplace(std::move(fresh));
    jumpEntry_ = 0;
    lastFromAddress_.reset();
    marker_settings_.emplace();
    dds_parameters_.clear();
    cbs_.clear();
    cyclecounters_ = CycleCounters{};
    settings_ = Json::object();
    jts_.clear();
    jtsPos_.clear();
    jt_index_.clear();
    jtIndexPos_.clear();
    entryOfPlan_.clear();
    settingsPos_.clear();
    lastWaveAt_.clear();
    nextWaveAt_.clear();
    planByIndex_.clear();
    planLastWaveAt_.clear();
    ddsPos_.clear();
    sram_trigaddr_ = 0;
}

Skelvin& Compiler::program() {
    if (!skelvin_) throw AttributeError("Compiler尚未初始化，没有属性_skelvin");
    return *skelvin_;
}

const Skelvin& Compiler::skelvin() const {
    if (!skelvin_) throw AttributeError("Compiler尚未初始化，没有属性_skelvin");
    return *skelvin_;
}

// ---------------------------------------------------------------- pipeline

Skelvin Compiler::compile(Json& setting) {
    // Text is taken as a file path; that overload calls init() itself.
    if (setting.is_string()) return compile(std::filesystem::path(setting.get<std::string>()));
    // Runs before init(), so a program refused for its depth leaves the last result readable. The
    // type check below comes after init() and leaves an empty state instead.
    platform::checkJsonDepth(setting);
    init();
    if (!setting.is_object()) {
        throw TypeError("配置参数类型 " + typeText(setting) + " 异常，应传入json文件路径或配置字典");
    }
    return compileProgram(setting);
}

// The caller keeps its object unchanged: the completed program is copied from
// it directly, leaving "counters" out, instead of from a pruned copy.
Skelvin Compiler::compile(const Json& setting) {
    if (setting.is_string()) return compile(std::filesystem::path(setting.get<std::string>()));
    platform::checkJsonDepth(setting);  // before the copies recurse through it
    init();
    if (!setting.is_object()) {
        throw TypeError("配置参数类型 " + typeText(setting) + " 异常，应传入json文件路径或配置字典");
    }
    const auto counters = setting.find("counters");
    noteCounters(counters == setting.end() ? kDefaultCounters : *counters);
    // "counters" is still in the caller's object here, so the scan has to skip it; otherwise it
    // would shift the first-wave index by one and could be refused as a segment.
    scanProgram(setting, true);
    beginCompletion(setting.size());
    // Numbering starts at 1 because the added nop holds index 0. It counts written segments only,
    // so implicit jumps between waves make plan positions run ahead of it.
    std::int64_t p = 1;
    for (const auto& [name, segment] : setting.items()) {
        if (name == "counters") continue;
        // The index is written into the completed copy that put() returns, which is how the
        // caller's object stays untouched.
        put(name, segment)["index"] = p++;
    }
    endCompletion(p);
    return compileCompleted();
}

Skelvin Compiler::compile(const std::filesystem::path& path) {
    init();
    // The message keeps its first words and says which of the two went
    // wrong: the file could not be read, or it is not JSON (and where).
    const std::string failed = "读取配置文件 " + path.string() + " 异常";
    std::string text;
    try {
        // The size limit keeps an oversized file from being loaded whole.
        text = platform::readTextFile(path, {.maxBytes = kMaxProgramBytes});
    } catch (const std::exception& e) {
        throw FileNotFoundError(failed + ": " + e.what());
    }
    Json program;
    try {
        program = platform::parseJson<Json>(text);
    } catch (const ValueError&) {
        throw;  // nested too deep
    } catch (const std::exception& e) {
        std::string why = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 8: …"
        if (const auto end = why.find("] "); why.starts_with("[json.exception.") && end != std::string::npos)
            why.erase(0, end + 2);
        throw FileNotFoundError(failed + ": not valid JSON, " + why);
    }
    return compileProgram(program);
}

// The caller's object takes the visible changes ("counters" gone, "index"
// written); the completed program and the plan are the compiler's copies.
Skelvin Compiler::compileProgram(Json& program) {
    // "counters" has to be gone before check_complete, which takes every remaining member for a
    // segment.
    prune(program);
    check_complete(program);
    return compileCompleted();
}

// Needs the completed settings_ with its wave indexes in place. The plan is finished before the
// first handler runs, because handlers look up targets that come later in the program.
Skelvin Compiler::compileCompleted() {
    prepare();
    // The handlers read the plan but never change it.
    for (const PlanEntry& entry : jts_) segmentParse(*entry.segment, entry.key);
    // Follows the handlers because waves and cycles claim their counter slots while they are
    // parsed.
    set_counters();
    // Returns a copy; the compiler keeps its own for skelvin() and the queries.
    return *skelvin_;
}

Json Compiler::pruning(Json& settings) {
    prune(settings);
    return settings;
}

void Compiler::prune(Json& settings) {
    if (!settings.is_object()) {
        throw TypeError("参数settings应为配置字典，当前类型为" + typeText(settings));
    }
    // Removed before its length is judged, so a failure leaves it removed.
    if (const auto it = settings.find("counters"); it != settings.end()) {
        // Moved out first because erase() destroys the member that the iterator points to.
        const Json counters = std::move(*it);
        settings.erase(it);
        noteCounters(counters);
    } else {
        noteCounters(kDefaultCounters);
    }
}

// A wrong length is only reported on the output stream and the compile goes on; a value without a
// length throws from lengthOf.
void Compiler::noteCounters(const Json& counters) {
    if (const auto length = lengthOf(counters); length != 4) {
        *out_ << "Compiler.compile: 计数器数量" << length << "不正确" << std::endl;
    }
}

// Needs init() to have run, since the scan writes to the program object. The caller's segments get
// their "index" here, and put() copies them afterwards so that the completed program has it too.
void Compiler::check_complete(Json& settings) {
    if (!settings.is_object()) {
        throw TypeError("参数settings应为配置字典，当前类型为" + typeText(settings));
    }
    // All segments are checked before the loop writes the first "index", so a malformed one leaves
    // the caller's object without any new indexes.
    scanProgram(settings, false);
    beginCompletion(settings.size());
    std::int64_t p = 1;
    for (auto& [name, segment] : settings.items()) {
        segment["index"] = p++;
        put(name, segment);
    }
    endCompletion(p);
}

// Checks that every segment is an object and sets the first-wave index.
void Compiler::scanProgram(const Json& settings, bool skipCounters) {
    Skelvin& jt = program();
    std::int64_t position = 0;
    bool nopSeen = false;
    bool waveSeen = false;
    for (const auto& [name, segment] : settings.items()) {
        if (skipCounters && name == "counters") continue;
        if (!segment.is_object()) {
            throw AttributeError("[" + name + "] 指令段格式错误，指令段应为字典，当前类型为" + typeText(segment));
        }
        if (typeIs(segment, "nop")) nopSeen = true;
        if (!waveSeen && isWave(segment)) {
            waveSeen = true;
            // Position of the first wave once a nop stands in front. For an idle followed by a
            // wave, the wave is at 1 in the program and at 2 after completion; if a nop segment
            // came earlier, nothing is added. Without a wave, the value of the fresh Skelvin
            // stays.
            jt._firstwave_index = position + (nopSeen ? 0 : 1);
        }
        ++position;
    }
}

// A program segment named "nop" or "end" takes the place of the one the
// completion adds; every other name is new, so the places are kept in a hash
// instead of searching the ordered object on each insertion.
void Compiler::beginCompletion(std::size_t segments) {
    settings_ = Json::object();
    // Two more than the program has, for the added nop and end, so the appends that follow do not
    // reallocate.
    settings_.get_ref<Json::object_t&>().reserve(segments + 2);
    settingsPos_.clear();
    put("nop", Json{{"type", "nop"}, {"index", 0}});
}

// Inserts or replaces a segment and returns the stored copy. The reference is good until a later
// put() has to grow the storage, so use it at once.
Json& Compiler::put(const std::string& name, const Json& segment) {
    auto& completed = settings_.get_ref<Json::object_t&>();
    const auto [it, added] = settingsPos_.try_emplace(name, completed.size());
    if (added) {
        // Appends without the object's own search for the key; settingsPos_ alone keeps names
        // unique, so every insertion into settings_ has to go through here.
        completed.emplace_back(name, segment);
        return completed.back().second;
    }
    // The ordered object takes keys in its operator[], so a numeric place is reached through its
    // iterator. Only the value is assigned, and the segment keeps its name and place.
    Json& slot = completed.begin()[static_cast<std::ptrdiff_t>(it->second)].second;
    slot = segment;
    return slot;
}

// An "end" of the program's own is overwritten where it stands and does not move to the back. The
// wave indexes are built last because they need the final number of segments.
void Compiler::endCompletion(std::int64_t endIndex) {
    put("end", Json{{"type", "end"}, {"index", endIndex}});
    indexSettings();
}

// Precomputes the nearest wave on either side of each segment in two passes, so handlers need no
// search. A wave counts as its own last and next wave. For nop, w1, idle, w2, end the last waves
// are none, 1, 1, 3, 3 and the next waves 1, 1, 3, 3, none.
void Compiler::indexSettings() {
    const auto& completed = settings_.get_ref<const Json::object_t&>();
    const std::size_t n = completed.size();
    lastWaveAt_.assign(n, kNone);
    nextWaveAt_.assign(n, kNone);
    std::size_t last = kNone;
    for (std::size_t k = 0; k < n; ++k) {
        if (isWave(completed.begin()[static_cast<std::ptrdiff_t>(k)].second)) last = k;
        lastWaveAt_[k] = last;
    }
    std::size_t next = kNone;
    for (std::size_t k = n; k-- > 0;) {
        if (isWave(completed.begin()[static_cast<std::ptrdiff_t>(k)].second)) next = k;
        nextWaveAt_[k] = next;
    }
}

// Lays out the entries in playing order. The plan (jts_) is what the handlers walk, and the index
// table (jt_index_) serves the queries. For nop, w1, w2, end the plan becomes nop 0, w1 1, jump 2,
// w2 3, end 4, the jump being added because two waves are adjacent.
void Compiler::prepare() {
    Table plan{jts_, jtsPos_};
    Table index{jt_index_, jtIndexPos_};
    // i is the next plan index; w is the number of places since the last wave, or since the start
    // while there has been none.
    std::int64_t i = 0;
    std::int64_t w = 0;
    std::optional<std::string> recentWave;
    std::optional<std::string> previous;
    const Json* previousSegment = nullptr;
    // Each segment adds at most itself and one implicit jump, so twice the number of segments is
    // enough for both tables.
    jts_.reserve(settings_.size() * 2);
    jt_index_.reserve(settings_.size() * 2);
    for (const auto& [name, segment] : settings_.items()) {
        // The plan and the index table share one copy of the segment.
        const auto shared = std::make_shared<const Json>(segment);
        plan.upsert(PlanEntry{.index = i, .key = name, .segment = shared, .waveoffset = w});
        if (!segment.contains("type")) throw KeyError("type");
        const bool wave = isWave(segment);
        if (wave) {
            if (previousSegment && isWave(*previousSegment)) {
                // The wave was entered at i above; it moves up by one so that the jump can take i.
                jts_[jtsPos_.at(name)].index = i + 1;
                const std::string jumpName = "/*" + *previous + "->" + name + "*/";
                Json jump = Json::object();
                jump["index"] = i;
                jump["type"] = "jump";
                jump["fromSeg"] = *previous;
                jump["toSeg"] = name;
                // Tells jumpSegment_ which fragment the jump leaves from. The field is present
                // even when null, and its presence alone selects the handler's connection branch.
                jump["connection"] = fieldOr(*previousSegment, "waveType", nullptr);
                PlanEntry entry{.index = i,
                                .key = jumpName,
                                .segment = std::make_shared<const Json>(std::move(jump)),
                                .waveoffset = w};
                // A copy goes into the plan before the last-wave fields are filled in, so the
                // queries by plan index find no last wave on an implicit jump, while those on the
                // index table do.
                plan.upsert(entry);
                entry.has_lastwave = true;
                entry.lastwave = *previous;
                index.upsert(std::move(entry));
                ++i;
            }
            recentWave = name;
            // The offset restarts at each wave: the wave itself has 0, the segment after it 1, the
            // next 2. jumpSegment_ turns this into an address distance.
            w = 0;
            jts_[jtsPos_.at(name)].waveoffset = 0;
        }
        previous = name;
        // Points into settings_, which must therefore not change during this loop.
        previousSegment = &segment;
        index.upsert(PlanEntry{.index = i, .key = name, .segment = shared, .has_lastwave = true, .lastwave = recentWave});
        PlanEntry& own = jts_[jtsPos_.at(name)];
        own.has_lastwave = true;
        // A wave was stored in recentWave above, so it names itself as its last wave.
        own.lastwave = recentWave;
        ++i;
        ++w;
    }

    // A wave with an implicit jump was entered before that jump, though its index is one higher;
    // sorting puts the jump in front.
    std::stable_sort(jts_.begin(), jts_.end(),
                     [](const PlanEntry& a, const PlanEntry& b) { return a.index < b.index; });
    // Sorting moved rows, so the stored key positions are stale until they are rebuilt; indexPlan
    // and the handlers depend on them.
    reindexJts();

    std::optional<std::string> nextWave;
    const auto& completed = settings_.get_ref<const Json::object_t&>();
    // Walks backwards so that the nearest following wave is already known. Waves are skipped, and
    // implicit jumps are not part of the completed program, so neither gets a next wave.
    for (auto it = completed.rbegin(); it != completed.rend(); ++it) {
        if (isWave(it->second)) {
            nextWave = it->first;
            continue;
        }
        if (const auto p = jtIndexPos_.find(it->first); p != jtIndexPos_.end()) {
            jt_index_[p->second].has_nextwave = true;
            jt_index_[p->second].nextwave = nextWave;
        }
    }
    indexPlan();
}

void Compiler::reindexJts() {
    jtsPos_.clear();
    for (std::size_t k = 0; k < jts_.size(); ++k) jtsPos_.emplace(jts_[k].key, k);
}

// Derives the lookups over the sorted plan, so it has to run after the sort.
void Compiler::indexPlan() {
    entryOfPlan_.clear();
    planByIndex_.clear();
    planLastWaveAt_.clear();
    entryOfPlan_.reserve(jts_.size());
    planLastWaveAt_.reserve(jts_.size());
    std::int64_t emitted = 0;
    std::size_t lastWave = kNone;
    for (std::size_t k = 0; k < jts_.size(); ++k) {
        const PlanEntry& entry = jts_[k];
        // Stores how many entries were emitted before this one. For nop, a wave with count 0,
        // idle, end the values are 0, 1, 1, 2, so a jump to the silent wave lands on the idle that
        // follows it.
        entryOfPlan_.push_back(emitted);
        if (!emitsNothing(*entry.segment)) ++emitted;
        if (isWave(*entry.segment)) lastWave = k;
        planLastWaveAt_.push_back(lastWave);
        // If two entries share an index, the first one in plan order is kept.
        planByIndex_.try_emplace(entry.index, k);
    }
}

// Maps a plan position to the index in the emitted table. Positions outside the plan, such as the
// -1 that position() gives for an unknown key, come back unchanged.
std::int64_t Compiler::entry_index(std::int64_t plan) const {
    if (plan < 0 || plan >= static_cast<std::int64_t>(entryOfPlan_.size())) return plan;
    return entryOfPlan_[static_cast<std::size_t>(plan)];
}

void Compiler::set_counters() {
    cyclecounters_.fill();
    program().setCounters(std::span<const std::int64_t>(cyclecounters_.get_counters()));
}

// Looks up the handler by the segment's "type" and runs it. The static map is built once and keeps
// no compiler state, since each handler is given the compiler as an argument.
void Compiler::segmentParse(const Json& segment, const std::string& segment_key) {
    using Handler = void (*)(Compiler&, const Json&, const std::string&);
    static const std::map<std::string, Handler, std::less<>> handlers{
        {"nop", [](Compiler& c, const Json&, const std::string&) { c.nop_(); }},
        {"end", [](Compiler& c, const Json&, const std::string&) { c.end_(); }},
        {"cycle", [](Compiler& c, const Json& s, const std::string& k) { c.cycleSegment_(s, k); }},
        {"wave", [](Compiler& c, const Json& s, const std::string& k) { c.waveSegment_(s, k); }},
        {"fiber", [](Compiler& c, const Json& s, const std::string& k) { c.fiber_(s, k); }},
        {"idle", [](Compiler& c, const Json& s, const std::string& k) { c.idle_(s, k); }},
        {"trig", [](Compiler& c, const Json& s, const std::string& k) { c.trig_(s, k); }},
        {"check", [](Compiler& c, const Json& s, const std::string& k) { c.checkSegment_(s, k); }},
        {"jump", [](Compiler& c, const Json& s, const std::string& k) { c.jumpSegment_(s, k); }},
        {"checkOK", [](Compiler& c, const Json&, const std::string&) { c.endSegment_(); }},
    };
    const Json* type = field(segment, "type");
    if (!type) throw KeyError("[" + segment_key + "] 指令段格式错误，未检测到指令类型");
    const auto handler = type->is_string() ? handlers.find(type->get_ref<const std::string&>()) : handlers.end();
    if (handler == handlers.end()) {
        throw ValueError("[" + segment_key + "] 指令段指令类型异常，无法识别的指令类型：" + render(*type));
    }
    handler->second(*this, segment, segment_key);
    // Counts every plan entry, also one that emitted nothing, so jumpEntry_ is a plan position and
    // has to pass through entry_index() before it names a table entry. It moves after the handler,
    // which therefore still sees its own position.
    ++jumpEntry_;
}

// ---------------------------------------------------------------- helpers

const PlanEntry* Compiler::planEntry(const std::string& key) const {
    const auto it = jtsPos_.find(key);
    return it == jtsPos_.end() ? nullptr : &jts_[it->second];
}

// Position in the sorted plan, implicit jumps included, or -1 for a key that is not planned. This
// is not the "index" stored in the segment.
std::int64_t Compiler::position(const std::string& key) const { return get_jtindex_by_segmentkey(key); }

std::size_t Compiler::settingPos(const std::string& key) const {
    const auto it = settingsPos_.find(key);
    return it == settingsPos_.end() ? kNone : it->second;
}

const std::pair<const std::string, Json>& Compiler::settingAtPos(std::size_t pos) const {
    return settings_.get_ref<const Json::object_t&>().begin()[static_cast<std::ptrdiff_t>(pos)];
}

std::size_t Compiler::nextWavePos(const std::string& key) const {
    const std::size_t pos = settingPos(key);
    return pos == kNone ? kNone : nextWaveAt_[pos];
}

std::size_t Compiler::lastWavePos(const std::string& key) const {
    const std::size_t pos = settingPos(key);
    return pos == kNone ? kNone : lastWaveAt_[pos];
}

// Three outcomes: no value when no plan entry has this index, a null pointer when no wave stands
// at or before it, otherwise the nearest such wave, which may be the entry itself.
std::optional<const PlanEntry*> Compiler::planLastWave(std::int64_t index) const {
    const auto it = planByIndex_.find(index);
    if (it == planByIndex_.end()) return std::nullopt;
    const std::size_t wave = planLastWaveAt_[it->second];
    return wave == kNone ? nullptr : &jts_[wave];
}

// settings[name], with the key error a missing name gives.
const Json& Compiler::settingAt(const Json& name) const {
    // Both overloads return a reference into settings_. A name that is not text fails as a missing
    // key would, so callers may read it as a string once this has returned.
    if (name.is_string()) return settingAt(name.get_ref<const std::string&>());
    throw KeyError(render(name));
}

const Json& Compiler::settingAt(const std::string& name) const {
    const std::size_t pos = settingPos(name);
    if (pos == kNone) throw KeyError(name);
    return settingAtPos(pos).second;
}

// An unknown name and a value that is not text both give no range; ownRange and targetRange turn
// that into different error types.
std::optional<AddressRange> Compiler::rangeOf(const Json& wavename) const {
    if (!wavename.is_string()) return std::nullopt;
    const auto it = addressIndex_.find(wavename.get<std::string>());
    if (it == addressIndex_.end()) return std::nullopt;
    return sramAddressList_[it->second].second;
}

// The fragment a wave plays itself: a name the image lacks leaves nothing to
// take the addresses from.
AddressRange Compiler::ownRange(const Json& wavename, const std::string& segment_key) const {
    if (auto range = rangeOf(wavename)) return *range;
    throw TypeError("[" + segment_key + "] 指令段格式错误，无法解析的波形：" + render(wavename) +
                    "不在sram地址表中");
}

// The fragment a jump or check continues at: looked up as a key.
AddressRange Compiler::targetRange(const Json& wavename) const {
    if (auto range = rangeOf(wavename)) return *range;
    throw KeyError(render(wavename));
}

// The last address of the fragment a wave segment before `segment_key` plays
// (its "waveType", its own key by default, as the wave handler reads it).
std::int64_t Compiler::lastWaveEnd(const Json& wave, const std::string& waveKey, const std::string& segment_key) const {
    const Json* type = field(wave, "waveType");
    return ownRange(type ? *type : Json(waveKey), segment_key).end;
}

// From-address of a cycle or check entry: the address after the last wave
// and the entries between, or the last from-address when no wave precedes.
std::optional<std::int64_t> Compiler::loopFromAddress(const std::string& segment_key) const {
    const std::size_t last = lastWavePos(segment_key);
    if (last == kNone) return lastFromAddress_;
    const auto& [waveKey, wave] = settingAtPos(last);
    // The gap leaves out both ends, so one is added. With a wave ending at 99 in plan index 1, an
    // idle at 2 and the cycle at 3, the gap is 1 and the cycle leaves from 101, right after the
    // idle's 100.
    return shifted(lastWaveEnd(wave, waveKey, segment_key), _get_addr_gap_by_segname(segment_key) + 1);
}

// From-address of a check entry: as for a cycle, but the wave before it is
// read by its "waveType" alone, as checks and jumps read every waveform.
std::optional<std::int64_t> Compiler::checkFromAddress(const std::string& segment_key) const {
    const std::size_t last = lastWavePos(segment_key);
    if (last == kNone) return lastFromAddress_;
    const Json* wave = field(settingAtPos(last).second, "waveType");
    if (!wave) throw KeyError("waveType");
    return shifted(targetRange(*wave).end, _get_addr_gap_by_segname(segment_key) + 1);
}

// An address an entry is about to carry; none cannot be encoded.
std::int64_t Compiler::emitAddress(const std::optional<std::int64_t>& address, const char* name) {
    if (!address) throw TypeError(std::string("请使用int类型表示") + name + "，当前类型为None");
    return *address;
}

// ---------------------------------------------------------------- emitters

void Compiler::jump_(std::int64_t jump_entry, std::int64_t fromAddress, std::int64_t toAddress) {
    Skelvin& jt = program();
    jt.append(jt.jump(jump_entry, fromAddress, toAddress));
    lastFromAddress_ = fromAddress;
}

void Compiler::cycle_(std::int64_t jump_entry, std::int64_t counterIndex, std::int64_t fromAddress,
                      std::int64_t toAddress) {
    Skelvin& jt = program();
    jt.append(jt.cycle(jump_entry, counterIndex, fromAddress, toAddress));
    lastFromAddress_ = fromAddress;
}

void Compiler::cycle2_(std::int64_t jump_entry, std::int64_t counterIndex, std::int64_t fromAddress,
                       std::int64_t toAddress) {
    Skelvin& jt = program();
    jt.append(jt.realcycle(jump_entry, counterIndex, fromAddress, toAddress));
    lastFromAddress_ = fromAddress;
}

// Keeps one pair per entry index. A repeated index overwrites the pair where it stands, so the
// order set_dds hands on is that of first use.
void Compiler::dds_add_(std::int64_t index, const Json& freq, const Json& phase) {
    const auto [it, added] = ddsPos_.try_emplace(index, dds_parameters_.size());
    if (!added) {
        dds_parameters_[it->second].second = DdsPair{freq, phase};
        return;
    }
    dds_parameters_.emplace_back(index, DdsPair{freq, phase});
}

void Compiler::update_marker_settings_(std::int64_t jump_entry, std::int64_t sram_address, const Json& marker) {
    if (!marker_settings_) throw AttributeError("Compiler尚未初始化，没有属性_marker_settings");
    // A marker that markerValue cannot read as a whole number is still recorded, with an absent
    // value.
    marker_settings_->set(jump_entry, MarkerRecord{sram_address, markerValue(marker)});
}

void Compiler::settoaddress(Skelvin& jt, std::int64_t jti, std::int64_t to) { jt.patchToAddress(jti, to); }

// ---------------------------------------------------------------- handlers

void Compiler::nop_() {
    if (sramAddressList_.empty()) throw IndexError("sram地址表为空，无法确定第一个波形的地址");
    sram_trigaddr_ = sramAddressList_.front().second.start;
    Skelvin& jt = program();
    // Counts back from the first wave so that every entry before it gets an address of its own:
    // with the wave starting at 1000 in position 2, the nop is at 998 and an idle between them at
    // 999.
    jt.append(jt.nop(shifted(sram_trigaddr_, -jt._firstwave_index)));
}

// Both addresses are the last wave's end plus the plan distance to "end". A wave ending at 99
// directly before the end gives 100.
void Compiler::end_() {
    const std::size_t last = lastWavePos("end");
    if (last == kNone) throw TypeError("[end] 指令段格式错误，end之前没有波形段，无法确定end指令的地址");
    const auto& [waveKey, wave] = settingAtPos(last);
    const std::int64_t a = shifted(lastWaveEnd(wave, waveKey, "end"), position("end") - position(waveKey));
    Skelvin& jt = program();
    jt.append(jt.end(a, a));
    lastFromAddress_ = a + 1;
}

// A "checkOK" segment closes the program with the same address as the final end, because end_
// works from the key "end" and not from the segment being parsed.
void Compiler::endSegment_() { end_(); }

// Without "toSeg" a wave repeats itself: a fragment from 200 to 299 with count 3 gives a cycle
// entry that leaves at 299, returns to 200 and targets its own entry, using a counter of 3. A
// negative count gives a plain jump instead.
void Compiler::waveSegment_(const Json& segment, const std::string& segment_key) {
    const Json name = fieldOr(segment, "waveType", segment_key);
    const Json toSeg = fieldOr(segment, "toSeg", segment_key);
    const Json dds = fieldOr(segment, "dds", Json::array({0, 0}));
    if (!dds.is_array()) {
        throw TypeError("[" + segment_key + "] 指令段格式错误，dds应为[频率, 相位]，当前类型为" + typeText(dds));
    }
    if (dds.size() != 2) {
        throw ValueError("[" + segment_key + "] 指令段格式错误，dds应为[频率, 相位]，当前有" +
                         std::to_string(dds.size()) + "个值");
    }
    // Every wave records its pair, also one that emits no entry: that one is
    // keyed to the next entry emitted (the one pending while it would play),
    // and a later wave keyed the same replaces it, so a program whose waves
    // all emit nothing still gives the loader a table.
    dds_add_(entry_index(jumpEntry_), dds[0], dds[1]);
    const Json count = countOf(segment);
    const Repeat repeat = repeatOf(count, segment_key);
    // Looked up whatever the count is, so a wave with an unknown fragment name fails even when it
    // would emit nothing.
    const AddressRange range = ownRange(name, segment_key);
    if (!toSeg.is_string()) throw TypeError("segname应为str，当前类型为" + typeText(toSeg));
    const std::int64_t target = entry_index(position(toSeg.get<std::string>()));
    if (repeat == Repeat::Endless) {
        jump_(target, range.end, range.start);
    } else if (repeat == Repeat::Counted) {
        // A counter slot is claimed for counted repeats only; endless and silent waves use none.
        const std::int64_t slot = cyclecounters_.set_counter(counterOf(count, segment_key));
        cycle_(target, slot, range.end, range.start);
    }
}

// Loops back to the segment named by "toSeg". The fragment comes from that segment if it is a
// wave, otherwise from the first wave after it.
void Compiler::cycleSegment_(const Json& segment, const std::string& segment_key) {
    const Json toSeg = fieldOr(segment, "toSeg", segment_key);
    const Json& target = settingAt(toSeg);
    // settingAt has already thrown for a name that is not text, so this conversion cannot fail.
    const std::string targetKey = toSeg.get<std::string>();
    Json wave;
    if (isWave(target)) {
        wave = fieldOr(target, "waveType", nullptr);
        if (!wave.is_string()) {
            throw TypeError("[" + segment_key + "] 指令段格式错误，目标波形段" + targetKey + "的waveType应为str，当前类型为" +
                            typeText(wave));
        }
    } else {
        const std::size_t next = nextWavePos(targetKey);
        if (next == kNone) {
            throw TypeError("[" + segment_key + "] 指令段格式错误，" + targetKey + "之后没有波形段");
        }
        wave = fieldOr(settingAtPos(next).second, "waveType", nullptr);
    }
    const Json count = countOf(segment);
    // May be absent when no wave precedes and no from-address was recorded. That is an error only
    // in the branches that emit, where emitAddress raises it.
    const std::optional<std::int64_t> from = loopFromAddress(segment_key);
    // The loop plays the target's fragment: a name the image lacks fails as
    // a wave's own name does.
    const std::int64_t to =
        shifted(ownRange(wave, segment_key).start, target.at("index").get<std::int64_t>() - position(targetKey));
    const std::int64_t entry = entry_index(position(targetKey));
    switch (repeatOf(count, segment_key)) {
        case Repeat::Endless:
            jump_(entry, emitAddress(from, "fromAddress"), to);
            break;
        case Repeat::Counted: {
            const std::int64_t slot = cyclecounters_.set_counter(counterOf(count, segment_key));
            cycle2_(entry, slot, emitAddress(from, "fromAddress"), to);
            break;
        }
        case Repeat::None:
            break;
    }
}

// Serves both jumps written in the program and the implicit ones from prepare(). It settles the
// target fragment first, then the source fragment, and then the two addresses.
void Compiler::jumpSegment_(const Json& segment, const std::string& segment_key) {
    const Json* fromSeg = field(segment, "fromSeg");
    if (!fromSeg) throw KeyError("fromSeg");
    const Json* toSeg = field(segment, "toSeg");
    if (!toSeg) throw KeyError("toSeg");

    const Json& target = settingAt(*toSeg);
    const std::string targetKey = toSeg->get<std::string>();
    Json toWave;
    if (isWave(target)) {
        toWave = fieldOr(target, "waveType", nullptr);
    } else if (typeIs(target, "check")) {
        // Continue where the check's own target plays.
        const Json checkTarget = fieldOr(target, "toSeg", nullptr);
        // Looked up in the plan, so a check target that is absent or not text ends in the error
        // below, not in a null dereference.
        const PlanEntry* entry = checkTarget.is_string() ? planEntry(checkTarget.get<std::string>()) : nullptr;
        if (!entry) {
            throw AttributeError("[" + segment_key + "] 指令段格式错误，检查段" + targetKey + "的目标" + render(checkTarget) +
                                 "不在指令表中");
        }
        toWave = fieldOr(*entry->segment, "waveType", nullptr);
    } else {
        const std::size_t next = nextWavePos(targetKey);
        if (next == kNone) throw TypeError("[" + segment_key + "] 指令段格式错误，" + targetKey + "之后没有波形段");
        toWave = fieldOr(settingAtPos(next).second, "waveType", nullptr);
    }

    const Json& source = settingAt(*fromSeg);
    const Json* connection = field(segment, "connection");
    Json fromWave;
    if (connection) {
        fromWave = *connection;
    } else if (isWave(source)) {
        fromWave = fieldOr(source, "waveType", nullptr);
    } else if (const std::size_t last = lastWavePos(fromSeg->get<std::string>()); last != kNone) {
        fromWave = fieldOr(settingAtPos(last).second, "waveType", nullptr);
    }

    std::int64_t from = sram_trigaddr_;
    if (!fromWave.is_null()) {
        // The offset belongs to the jump's own place, not to "fromSeg". Directly after a wave it
        // is 1, which gives 0 here, so the jump leaves at the wave's last address just as one with
        // a connection does.
        const std::int64_t offset = connection ? 0 : _get_addr_offset_by_segname(segment_key) - 1;
        from = shifted(targetRange(fromWave).end, offset);
    }
    const std::int64_t to = targetRange(toWave).start;
    // When the target fragment follows directly, both addresses become the target's start: from 99
    // and to 100 give 100 and 100. The comparison with the maximum comes first so that from + 1
    // cannot overflow.
    if (from != std::numeric_limits<std::int64_t>::max() && from + 1 == to) from = to;
    jump_(entry_index(position(targetKey)), from, to);
}

// Emits a feedback check with a provisional to-address and leaves a callback under the target's
// key, so that an idle parsed later under that key can correct it.
void Compiler::checkSegment_(const Json& segment, const std::string& segment_key) {
    // Besides giving a clear message, this makes the bracket lookups below valid: on a const
    // object they require the key to exist.
    for (const char* key : {"daisyChain", "n", "feedback_ID", "toSeg"}) {
        const Json* v = field(segment, key);
        if (!v || v->is_null()) {
            throw KeyError("[" + segment_key + "] 指令段格式错误，无法解析的波形，未设置" + key);
        }
    }
    const Json& toSeg = segment["toSeg"];
    const Json* target = nullptr;
    if (toSeg.is_string()) {
        if (const std::size_t pos = settingPos(toSeg.get_ref<const std::string&>()); pos != kNone) {
            target = &settingAtPos(pos).second;
        }
    }
    if (!target) throw KeyError("[" + segment_key + "] 指令段格式错误，无法解析的波形: toSeg");
    const std::string targetKey = toSeg.get<std::string>();

    Json wave;
    std::int64_t jumpIndex = 0;
    if (isWave(*target)) {
        wave = fieldOr(*target, "waveType", nullptr);
        jumpIndex = target->at("index").get<std::int64_t>();
    } else {
        const std::size_t next = nextWavePos(targetKey);
        if (next == kNone) throw TypeError("[" + segment_key + "] 指令段格式错误，" + targetKey + "之后没有波形段");
        wave = fieldOr(settingAtPos(next).second, "waveType", nullptr);
        jumpIndex = position(targetKey);
    }
    const std::optional<std::int64_t> from = checkFromAddress(segment_key);
    const std::int64_t to =
        shifted(targetRange(wave).start, target->at("index").get<std::int64_t>() - position(targetKey));

    Skelvin& jt = program();
    // emitAddress throws when there is no from-address, so the dereference of from after the
    // append is always valid.
    const Entry entry = jt.check(emitAddress(from, "fromAddress"), to, entry_index(jumpIndex),
                                 exactInt(segment["daisyChain"], "daisyChain"), exactInt(segment["n"], "n"),
                                 exactInt(segment["feedback_ID"], "feedback_ID"));
    const std::int64_t jti = jt.append(entry);
    lastFromAddress_ = *from - 1;
    // One callback is held per target key, with the table index that append() returned. idle_
    // reads it when it handles that key.
    cbs_[targetKey] = CheckCallback{"settoaddress", jti};
}

// Gives the idle an address counted from the nearest wave: forward from the end of the wave before
// it, or back from sram_trigaddr_ when only later waves exist. Unlike the other emitters it leaves
// lastFromAddress_ alone.
void Compiler::idle_(const Json& segment, const std::string& segment_key) {
    const Json count = fieldOr(segment, "count", 0);
    const Json marker = fieldOr(segment, "marker", nullptr);
    const auto callback = cbs_.find(segment_key);
    const PlanEntry* own = planEntry(segment_key);
    const auto last = own ? planLastWave(own->index) : std::nullopt;

    std::int64_t a = 0;
    if (last && *last) {
        const PlanEntry& wave = **last;
        // Plan distance from the wave: a wave ending at 99 in position 1 puts an idle in position
        // 2 at 100 and one in position 3 at 101.
        a = shifted(lastWaveEnd(*wave.segment, wave.key, segment_key), position(segment_key) - position(wave.key));
    } else {
        const std::size_t next = nextWavePos(segment_key);
        if (next == kNone) {
            throw TypeError("[" + segment_key + "] 指令段格式错误，前后都没有波形段，无法确定idle指令的地址");
        }
        // The difference is negative because the wave comes later: with a base of 1000, an idle at
        // position 1 before a wave at 2 gets 999.
        a = shifted(sram_trigaddr_, position(segment_key) - position(settingAtPos(next).first));
    }
    Skelvin& jt = program();
    if (callback != cbs_.end() && callback->second.kind == "settoaddress") {
        // Now that the idle's address is known, the check that targets it is redirected to the
        // address just before it; for an idle at 100 that is 99.
        settoaddress(jt, callback->second.entry, shifted(a, -1));
    }
    jt.append(jt.idle(count, a, a));
    // The marker goes on the idle's own address, as for fiber and trig.
    if (!marker.is_null()) update_marker_settings_(entry_index(jumpEntry_), a, marker);
}

// Address of a fiber or trig entry: right after the last from-address, which
// it then becomes; 0 while no from-address has been recorded.
std::int64_t Compiler::nextFromAddress() {
    if (!lastFromAddress_) return 0;
    lastFromAddress_ = *lastFromAddress_ + 1;
    return *lastFromAddress_;
}

// A missing channel or value is reported and replaced by a default, and the compile continues. The
// address is fetched once and used for both ends and the marker, since every call of
// nextFromAddress() moves it on.
void Compiler::fiber_(const Json& segment, const std::string& segment_key) {
    Json channel = 0;
    if (const Json* v = field(segment, "index-fiber")) {
        channel = *v;
    } else {
        *out_ << "[" << segment_key << "] 指令段内容缺失，未指定fiber指令的index，将默认使用fiber0" << std::endl;
    }
    Json data = 1;
    if (const Json* v = field(segment, "value")) {
        data = *v;
    } else {
        *out_ << "[" << segment_key << "] 指令段内容缺失，未指定fiber指令的value，将默认使用1" << std::endl;
    }
    const Json marker = fieldOr(segment, "marker", nullptr);
    const std::int64_t a = nextFromAddress();
    Skelvin& jt = program();
    jt.append(jt.fiber(channel, data, a, a));
    if (!marker.is_null()) update_marker_settings_(entry_index(jumpEntry_), a, marker);
}

// Works like fiber_ without channel and data: it takes the next address, and its marker goes on
// that same address.
void Compiler::trig_(const Json& segment, const std::string& segment_key) {
    (void)segment_key;
    const Json marker = fieldOr(segment, "marker", nullptr);
    const std::int64_t a = nextFromAddress();
    Skelvin& jt = program();
    jt.append(jt.trig(a, a));
    if (!marker.is_null()) update_marker_settings_(entry_index(jumpEntry_), a, marker);
}

// ---------------------------------------------------------------- queries

std::optional<SegmentRef> Compiler::_get_nextwave(const std::string& segname) const {
    const std::size_t pos = nextWavePos(segname);
    if (pos == kNone) return std::nullopt;
    const auto& [key, segment] = settingAtPos(pos);
    return SegmentRef{key, segment};
}

std::optional<SegmentRef> Compiler::_get_lastwave(const std::string& segname) const {
    const std::size_t pos = lastWavePos(segname);
    if (pos == kNone) return std::nullopt;
    const auto& [key, segment] = settingAtPos(pos);
    return SegmentRef{key, segment};
}

// Counts the plan entries strictly between the segment and the wave before it: 0 when it follows
// directly. For a wave the nearest wave is itself, which gives -1.
std::int64_t Compiler::_get_addr_gap_by_segname(const std::string& segname) const {
    const PlanEntry* own = planEntry(segname);
    if (!own) throw KeyError(segname);
    const std::size_t last = lastWavePos(segname);
    if (last == kNone) throw TypeError("[" + segname + "] 之前没有波形段，无法计算地址间隔");
    // Both sides are plan indexes: the entries between a wave and this
    // segment, implicit jumps included, each take one address.
    const std::string& lastKey = settingAtPos(last).first;
    const PlanEntry* wave = planEntry(lastKey);
    if (!wave) throw TypeError("[" + segname + "] 之前的波形段" + lastKey + "不在指令表中");
    return own->index - wave->index - 1;
}

// Places since the last wave as prepare() counted them, 0 for a wave itself; throws for a key that
// is not planned.
std::int64_t Compiler::_get_addr_offset_by_segname(const std::string& segname) const {
    const PlanEntry* own = planEntry(segname);
    if (!own) throw KeyError(segname);
    return own->waveoffset.value_or(0);
}

// Keeps apart an index that is not in the plan (no value) and a plan entry without a wave before
// it (an empty record).
std::optional<RealtimeWave> Compiler::get_realtime_lastwave_by_jts(std::int64_t jts) const {
    const auto last = planLastWave(jts);
    if (!last) return std::nullopt;
    if (!*last) return RealtimeWave{};
    return RealtimeWave{*(*last)->segment, **last};
}

// Compares the written "waveType" only, so a wave that relies on its key as the default is not
// found. The first match in plan order wins, and 100 is returned when there is none.
std::int64_t Compiler::get_jtindex_by_wavename(const std::string& wavename) const {
    for (const auto& record : jts_) {
        if (!isWave(*record.segment)) continue;
        const Json* type = field(*record.segment, "waveType");
        if (type && type->is_string() && type->get_ref<const std::string&>() == wavename) return record.index;
    }
    return 100;
}

// Returns -1 for an unknown key, where get_jtindex_by_wavekey throws.
std::int64_t Compiler::get_jtindex_by_segmentkey(const std::string& segname) const {
    const auto it = jtsPos_.find(segname);
    return it == jtsPos_.end() ? -1 : static_cast<std::int64_t>(it->second);
}

// Returns the last address of the named fragment, not its start.
std::int64_t Compiler::_get_to_address(const std::string& wavename) const {
    const auto it = addressIndex_.find(wavename);
    if (it == addressIndex_.end()) throw KeyError(wavename);
    return sramAddressList_[it->second].second.end;
}

namespace {

const PlanEntry* firstWithIndex(const std::vector<PlanEntry>& table, std::int64_t index) {
    for (const auto& record : table) {
        if (record.index == index) return &record;
    }
    return nullptr;
}

}  // namespace

std::optional<Json> Compiler::get_segment_by_jtindex(std::int64_t jtindex) const {
    const PlanEntry* record = firstWithIndex(jt_index_, jtindex);
    if (!record) return std::nullopt;
    return *record->segment;
}

// A wave answers with itself. Implicit jumps carry no next wave in the index table, so they give
// no value, as does an index that is not found.
std::optional<Json> Compiler::get_nextwave_by_jtindex(std::int64_t jtindex) const {
    const PlanEntry* record = firstWithIndex(jt_index_, jtindex);
    if (!record) return std::nullopt;
    if (isWave(*record->segment)) return *record->segment;
    if (!record->nextwave) return std::nullopt;
    return settingAt(*record->nextwave);
}

namespace {

}  // namespace

// Shared by both last-wave queries: a wave answers with itself, another record with the wave
// stored for it, and a missing record or wave gives no value.
std::optional<Json> Compiler::lastwaveOf(const PlanEntry* record) const {
    if (!record) return std::nullopt;
    if (isWave(*record->segment)) return *record->segment;
    if (!record->lastwave) return std::nullopt;
    return settingAt(*record->lastwave);
}

std::optional<Json> Compiler::get_lastwave_by_jts(std::int64_t jts) const {
    return lastwaveOf(firstWithIndex(jts_, jts));
}

std::optional<Json> Compiler::get_lastwave_by_jtindex(std::int64_t jtindex) const {
    return lastwaveOf(firstWithIndex(jt_index_, jtindex));
}

// The key is that of the record found at this index, whatever its type; the variant below does the
// same on the plan.
std::optional<std::string> Compiler::get_lastwave_setmentkey_by_jtindex(std::int64_t jtindex) const {
    const PlanEntry* record = firstWithIndex(jt_index_, jtindex);
    if (!record) return std::nullopt;
    return record->key;
}

std::optional<std::string> Compiler::get_lastwave_setmentkey_by_jts(std::int64_t jtindex) const {
    const PlanEntry* record = firstWithIndex(jts_, jtindex);
    if (!record) return std::nullopt;
    return record->key;
}

std::int64_t Compiler::get_jtindex_by_nextwavename(const std::string& wavename) const {
    // Also protects the subtraction below, which would wrap around for fewer than two records.
    if (jt_index_.size() <= 2) return 100;
    // The latest inner record first; the first and the last record are left out.
    for (std::size_t k = jt_index_.size() - 2; k >= 1; --k) {
        const PlanEntry& record = jt_index_[k];
        if (!record.nextwave) continue;
        // The name is matched against the "waveType" of the wave that follows the record, not
        // against the record itself.
        const Json* type = field(settingAt(*record.nextwave), "waveType");
        if (type && type->is_string() && type->get_ref<const std::string&>() == wavename) return record.index;
    }
    return 100;
}

// Returns the stored plan index for any planned key, wave or not.
std::int64_t Compiler::get_jtindex_by_wavekey(const std::string& wavekey) const {
    const PlanEntry* record = planEntry(wavekey);
    if (!record) throw KeyError(wavekey);
    return record->index;
}

// ---------------------------------------------------------------- DDS and markers

void Compiler::set_dds(const DdsLoader& fn, std::int64_t channel) const {
    if (dds_parameters_.empty()) throw ValueError("DDS参数表为空，没有可下发的DDS参数");
    DdsLoadArgs args;
    args.channel = channel;
    for (const auto& [entry, pair] : dds_parameters_) {
        args.entry_list.push_back(entry);
        args.dds_list.push_back(pair.freq);
        args.dds_phases.push_back(pair.phase);
    }
    fn(args);
}

// Returns a copy; throws until init() has created the settings for the first time.
MarkerSettings Compiler::get_marker_settings() const {
    if (!marker_settings_) throw AttributeError("Compiler尚未编译，没有属性_marker_settings");
    return *marker_settings_;
}

}  // namespace ferrask::skelvin
