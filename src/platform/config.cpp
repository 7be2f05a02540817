/*
 * Turns the boards file into a Config and answers lookups on the one process-wide copy. Text goes
 * through the JSON parser to fromJson, where a Section for each fixed-key object refuses unknown
 * keys before its typed readers check the values. A fault throws, so a Config comes out whole or
 * not at all. loadBoardsFile swaps the finished result in under an exclusive lock, while the Query
 * and Get functions copy single values out under a shared one.
 */
#include <ferrask/platform/config.hpp>

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <ferrask/codecs/mac.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/fileio.hpp>
#include <ferrask/platform/json_input.hpp>
#include <ferrask/platform/logger.hpp>

namespace ferrask::platform {

namespace {

using nlohmann::json;

// These lists must keep step with the reads in fromJson and boardSettings: a key that is read
// there but not listed here is refused as soon as a file uses it.
constexpr std::string_view kTopKeys[] = {"version",         "ospel",       "ospel_ip", "max_jt_index",
                                         "pulse_awg_board", "transparent", "boards",   "services"};
constexpr std::string_view kBoardKeys[] = {"channels", "samplerate", "period", "delay",     "socket_type",
                                           "mac",      "ip",         "port",   "net_iface", "net_iface_ip"};
// The versions configuration.md describes. Any other text loads too (a board
// then behaves as for none of these), with a warning, since a mistyped one
// ("V5") silently turns a version's behaviour off.
constexpr std::string_view kKnownVersions[] = {"v3", "v4", "v5", "v6", "v7", "v8", "v9"};
constexpr std::string_view kServiceKeys[] = {"axidma_library",  "pivrane_authkey", "pivrane_manager_port",
                                             "pivrane_rpc_port", "dravik_authkey",  "dravik_timeout"};

// Levenshtein distance, for naming the key a misspelt one was meant to be.
std::size_t editDistance(std::string_view a, std::string_view b) {
    // A single row stands in for the whole table. Before pass i, row[j] is the distance from the
    // first i-1 characters of a to the first j of b; at the start that is j insertions. For "prot"
    // against "port" the row goes from 0 1 2 3 4 to 4 3 2 2 2, so the distance is 2.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before the next line overwrites it, because the following column needs the
            // previous pass's value as its diagonal.
            const std::size_t above = row[j];
            // The cheapest of dropping a character of a, inserting one of b, or pairing the two,
            // which is free when they match.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The readable form of an outside text in a message: quoted, cut short, so
// a megabyte of junk does not become a megabyte of error.
std::string shown(std::string_view text) {
    constexpr std::size_t kShown = 64;
    const std::string_view kept = text.substr(0, kShown);
    std::string out;
    // Five extra characters: two quotes and the three dots of a cut text.
    out.reserve(kept.size() + 5);
    out += '"';
    out += kept;
    if (kept.size() < text.size()) out += "...";
    out += '"';
    return out;
}

// One object of the file: its keys checked against those the library reads,
// its values read with their type and range checked. Messages start with
// "boards file: ", then the board or section, then the key.
class Section {
public:
    // The check runs before a value can be read, so a misspelt key is reported instead of passing
    // for a missing one. Matching is exact: "IP" in a board is refused, with "ip" named as nearest
    // at distance 2. The known list must not be empty, since the nearest entry is dereferenced.
    Section(const json& obj, std::string where, std::span<const std::string_view> known)
        : obj_(obj), where_(std::move(where)) {
        for (const auto& item : obj.items()) {
            const std::string& key = item.key();
            if (std::find(known.begin(), known.end(), key) != known.end()) continue;
            const auto near = std::min_element(known.begin(), known.end(), [&](std::string_view a, std::string_view b) {
                return editDistance(key, a) < editDistance(key, b);
            });
            throw ValueError(fmt::format("boards file: {}unknown key {} (the nearest known key is \"{}\")", where_,
                                         shown(key), *near));
        }
    }

    // Being noreturn, it lets the readers below go on as if the value were good. With the prefix
    // "board A: " and key "port" the message starts: boards file: board A: "port".
    [[noreturn]] void refuse(std::string_view key, std::string_view what) const {
        throw ValueError(fmt::format("boards file: {}\"{}\" {}", where_, key, what));
    }

    // An explicit null counts as a missing key, so every reader built on this gives an empty
    // optional for both.
    const json* find(std::string_view key) const {
        auto it = obj_.find(key);
        return it == obj_.end() || it->is_null() ? nullptr : &*it;
    }

    std::optional<std::string> text(std::string_view key) const {
        const json* v = find(key);
        if (!v) return std::nullopt;
        if (!v->is_string()) refuse(key, "must be a text");
        return v->get<std::string>();
    }

    // A number in [lo, hi]; `zeroIsUnset` also lets 0 through, which the
    // boards read as "use the default".
    std::optional<double> number(std::string_view key, double lo, double hi, bool zeroIsUnset = false) const {
        const json* v = find(key);
        if (!v) return std::nullopt;
        if (!v->is_number()) refuse(key, "must be a number");
        const double d = v->get<double>();
        // Zero has to leave before the range test, which would refuse it under a positive lower
        // bound. That test is written negated so that a NaN fails it too.
        if (zeroIsUnset && d == 0) return d;
        // The value as written, not rounded: 999999.999 printed as 1e+06
        // would read as the bound itself.
        if (!(d >= lo && d <= hi)) refuse(key, fmt::format("must be between {:g} and {:g}{}, not {}", lo, hi,
                                                            zeroIsUnset ? " (or 0 for the default)" : "", v->dump()));
        return d;
    }

    // An integer in [lo, hi], as a JSON integer or its decimal text.
    std::optional<std::int64_t> integer(std::string_view key, std::int64_t lo, std::int64_t hi) const {
        const json* v = find(key);
        if (!v) return std::nullopt;
        std::int64_t n = 0;
        bool inRange = true;
        // Tested first because is_number_integer() is also true for unsigned values. Comparing as
        // unsigned keeps a number above INT64_MAX from wrapping negative; this needs hi to be
        // non-negative. A port of 70000 exceeds 65535, clears inRange and is refused below.
        if (v->is_number_unsigned()) {
            const auto u = v->get<std::uint64_t>();
            inRange = u <= static_cast<std::uint64_t>(hi);
            n = inRange ? static_cast<std::int64_t>(u) : hi;
        } else if (v->is_number_integer()) {
            // Negative numbers arrive here; a port of -1 then fails the lower bound.
            n = v->get<std::int64_t>();
        } else if (v->is_string()) {
            const auto& s = v->get_ref<const std::string&>();
            // Only digits pass, so "-5", "+80" and " 80" are refused, while "0080" reads as 80.
            const bool digits = !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
            if (!digits) refuse(key, "must be an integer");
            // from_chars reports overflow through ec, so a text of twenty nines gets the range
            // message and not a wrapped number.
            const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
            inRange = ec == std::errc() && end == s.data() + s.size();
        } else {
            // Fractions and booleans end here, and so does 80.0, which JSON holds as a
            // floating-point number.
            refuse(key, "must be an integer");
        }
        if (!inRange || n < lo || n > hi) {
            refuse(key, fmt::format("must be between {} and {}, not {}", lo, hi,
                                    v->is_string() ? shown(v->get_ref<const std::string&>()) : v->dump()));
        }
        return n;
    }

    std::optional<std::int64_t> port(std::string_view key) const { return integer(key, 1, 65535); }

    // A service key: any text but the empty one, which would pass for a key
    // (a keyed handshake with nothing secret in it) and authenticate nothing.
    std::optional<std::string> secret(std::string_view key, std::string_view instead) const {
        // A missing key stays an empty optional; only a text that is present and empty is refused.
        auto t = text(key);
        if (t && t->empty()) refuse(key, fmt::format("must not be empty: an empty key authenticates nothing ({})", instead));
        return t;
    }

    // Dotted IPv4 text, the only form the board transports bind or send to.
    std::optional<std::string> ipv4(std::string_view key) const {
        auto t = text(key);
        // Filled by inet_pton and then dropped: the call serves as a syntax check, and the address
        // is returned as it was written.
        in_addr addr{};
        if (t && inet_pton(AF_INET, t->c_str(), &addr) != 1) refuse(key, "must be an IPv4 address, not " + shown(*t));
        return t;
    }

    std::optional<std::string> mac(std::string_view key) const {
        auto t = text(key);
        // The callback throws through refuse, so the return is reached only with a text the
        // converter took, or with none.
        if (t) checkMac(*t, [&] { refuse(key, "must be a MAC address (six hex pairs joined by \":\" or \"-\"), not " + shown(*t)); });
        return t;
    }

    // A network interface name as the kernel takes one; "" stays (no
    // interface), as the boards read it.
    std::optional<std::string> interfaceName(std::string_view key) const {
        auto t = text(key);
        if (!t || t->empty()) return t;
        // IFNAMSIZ counts the closing null character. Where it is 16, a name of 15 characters
        // passes and one of 16 is refused.
        const bool bad = t->size() >= IFNAMSIZ || *t == "." || *t == ".." ||
                         std::any_of(t->begin(), t->end(), [](unsigned char c) {
                             return c == '/' || c == ':' || std::isspace(c) || c < 0x20;
                         });
        if (bad) refuse(key, fmt::format("must be a network interface name (at most {} characters, no \"/\", \":\" or "
                                         "spaces), not {}", IFNAMSIZ - 1, shown(*t)));
        return t;
    }

    // Uses the codec as the test and drops its bytes. The fail callback must throw, or the caller
    // carries on as though the text were good. It is static so that fromJson can check the MACs
    // under "transparent", which have no Section.
    template <class Fail>
    static void checkMac(const std::string& t, Fail&& fail) {
        try {
            (void)codecs::Mac2Byte(t);
        } catch (const ValueError&) {
            fail();
        }
    }

private:
    // A reference, so the JSON document must outlive the Section.
    const json& obj_;
    std::string where_;
};

// Returns null for a missing or null section, which fromJson then skips; a value of another type
// throws, with kind ending the message.
const json* member(const json& doc, const char* key, const char* kind) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return nullptr;
    if (!it->is_object()) throw ValueError(fmt::format("boards file: \"{}\" must be {}", key, kind));
    return &*it;
}

void warnIfUnlisted(const std::string& version) {
    if (std::ranges::find(kKnownVersions, version) != std::end(kKnownVersions)) return;
    std::string listed;
    for (const std::string_view v : kKnownVersions) listed += fmt::format("{}\"{}\"", listed.empty() ? "" : ", ", v);
    LOGGER()->warning(fmt::format("boards file: \"version\" {} is not one of the listed versions {}; it is loaded as "
                                  "written, and every board behaves as for none of those",
                                  shown(version), listed));
}

BoardSettings boardSettings(const std::string& name, const json& s) {
    // Checked first, since the messages that follow name the board.
    if (name.empty()) throw ValueError("boards file: a board name must not be empty");
    if (!s.is_object()) throw ValueError("boards file: board " + name + " must be an object");
    const Section b(s, "board " + name + ": ", kBoardKeys);
    BoardSettings bs;
    bs.channels = b.integer("channels", 0, kMaxBoardChannels);
    // A samplerate of 0 is stored as 0, not as an empty optional, so readers can tell it from a
    // missing one.
    bs.samplerate = b.number("samplerate", kMinSamplerate, kMaxSamplerate, true);
    bs.period = b.number("period", kMinPeriod, kMaxPeriod);
    bs.delay = b.number("delay", -kMaxDelay, kMaxDelay);
    bs.socket_type = b.text("socket_type");
    bs.mac = b.mac("mac");
    bs.ip = b.ipv4("ip");
    bs.port = b.port("port");
    bs.net_iface = b.interfaceName("net_iface");
    bs.net_iface_ip = b.ipv4("net_iface_ip");
    return bs;
}

}  // namespace

Config Config::fromJson(const json& doc) {
    if (!doc.is_object()) throw ValueError("boards file: the document must be an object");
    // The empty prefix puts the key straight after "boards file: " in messages about top-level
    // values.
    const Section top(doc, "", kTopKeys);
    Config c;
    c.version = top.text("version");
    c.ospel = top.interfaceName("ospel");
    c.ospel_ip = top.ipv4("ospel_ip");
    // The full 64-bit range lets other integers through to the next check, whose message names the
    // two accepted values. The text "255" is taken as well.
    c.max_jt_index = top.integer("max_jt_index", INT64_MIN, INT64_MAX);
    if (c.max_jt_index && *c.max_jt_index != 255 && *c.max_jt_index != 2047)
        top.refuse("max_jt_index", fmt::format("must be 255 or 2047, not {}", *c.max_jt_index));
    c.pulse_awg_board = top.text("pulse_awg_board");
    if (const json* t = member(doc, "transparent", "an object")) {
        // The keys here are MAC addresses, not fixed names, so both sides of each pair are checked
        // by hand.
        for (const auto& item : t->items()) {
            const std::string& board = item.key();
            const json& transit = item.value();
            // Throws, so the loop goes on only with valid addresses. It names the board MAC even
            // when the transit MAC is at fault, which shows the entry to look for.
            const auto bad = [&](std::string_view what) {
                throw ValueError(fmt::format("boards file: \"transparent\": {} {} is not a MAC address (six hex pairs "
                                             "joined by \":\" or \"-\")", what, shown(board)));
            };
            Section::checkMac(board, [&] { bad("board MAC"); });
            if (!transit.is_string()) throw ValueError("boards file: transit MAC of " + board + " must be a text");
            Section::checkMac(transit.get<std::string>(), [&] { bad("transit MAC of"); });
            // The map compares keys as plain text, so two spellings of one address would both be
            // stored. Each new key is therefore compared through sameMac with those already taken,
            // which lets QueryTransparent stop at its first match.
            for (const auto& [known, _] : c.transparent) {
                if (codecs::sameMac(known, board))
                    throw ValueError(fmt::format("boards file: \"transparent\": board MAC {} given twice (as {})",
                                                 shown(board), shown(known)));
            }
            c.transparent[board] = transit.get<std::string>();
        }
    }
    if (const json* b = member(doc, "boards", "an object")) {
        // The board name becomes the map key, and the host argument of the QueryHost functions
        // must equal it exactly.
        for (const auto& [name, s] : b->items()) c.boards[name] = boardSettings(name, s);
    }
    if (const json* sv = member(doc, "services", "an object")) {
        const Section s(*sv, "services: ", kServiceKeys);
        auto& out = c.services;
        out.axidma_library = s.text("axidma_library");
        // The second argument is advice that closes the message when the key is empty.
        out.pivrane_authkey = s.secret("pivrane_authkey", "give the queue manager's key");
        out.pivrane_manager_port = s.port("pivrane_manager_port");
        out.pivrane_rpc_port = s.port("pivrane_rpc_port");
        out.dravik_authkey = s.secret("dravik_authkey", "leave the key out for a service without authentication");
        out.dravik_timeout = s.number("dravik_timeout", kMinServiceTimeout, kMaxServiceTimeout);
    }
    // Once the whole document is taken: a refused file loads nothing to warn about.
    if (c.version) warnIfUnlisted(*c.version);
    return c;
}

Config Config::fromFile(const std::filesystem::path& path) {
    std::string text;
    try {
        // The size limit applies while reading, ahead of the parser.
        text = readTextFile(path, {.maxBytes = kMaxBoardsFileBytes});
    } catch (const Error& e) {
        // The reader's own text ("[Errno 2] ...: '<path>'"), kind unchanged,
        // said to be about the boards file.
        throwLike(e, std::string("boards file: ") + e.what());
    }
    json doc;
    try {
        // Repeated keys have to be caught during parsing: a JSON object keeps one value per key,
        // so the clash could not be seen afterwards.
        doc = parseJson<json>(text, kMaxJsonDepth, RepeatedKeys::refuse);
    } catch (const json::exception& e) {
        throw ValueError("boards file " + path.string() + " is not valid JSON: " + e.what());
    } catch (const ValueError& e) {
        throw ValueError("boards file " + path.string() + ": " + e.what());
    }
    // Outside the try block, because messages from fromJson already start with "boards file" and
    // would otherwise get that prefix twice.
    return fromJson(doc);
}

// The pointer leads into the boards map and is good only until that map changes; on the shared
// configuration, hold the lock while using it.
const BoardSettings* Config::board(const std::string& name) const {
    auto it = boards.find(name);
    return it == boards.end() ? nullptr : &it->second;
}

namespace {
// Readers take it shared; loadBoardsFile takes it alone to swap the whole
// configuration in.
std::shared_mutex& configMutex() {
    // A local static is built on first use, so the lock is ready even for a call made while other
    // globals are still being initialised.
    static std::shared_mutex mu;
    return mu;
}
}  // namespace

// Takes no lock itself; the functions in this namespace lock configMutex() before calling it. Code
// that may run beside a reload should use configSnapshot().
Config& config() {
    static Config c;
    return c;
}

Config configSnapshot() {
    // The lock is released only after the returned copy has been made, so the copy never mixes two
    // configurations.
    std::shared_lock lock(configMutex());
    return config();
}

void loadBoardsFile(const std::filesystem::path& path) {
    // Parse first: a bad file leaves the current configuration in place, and
    // readers wait only for the swap.
    Config loaded = Config::fromFile(path);
    std::unique_lock lock(configMutex());
    // Replaces everything and merges nothing: a board missing from the new file is gone, and
    // pointers obtained earlier from config().board() no longer hold.
    config() = std::move(loaded);
}

namespace {
// The member pointer selects the field, so one function serves all the QueryHost lookups. The
// value is copied out under the lock. An unknown board and an unset field both give an empty
// optional.
template <typename T>
std::optional<T> boardValue(const std::string& host, std::optional<T> BoardSettings::*member) {
    std::shared_lock lock(configMutex());
    const auto* b = config().board(host);
    if (!b) return std::nullopt;
    return b->*member;
}

// The same pattern for top-level fields, which need no board lookup.
template <typename T>
T platformValue(T Config::*member) {
    std::shared_lock lock(configMutex());
    return config().*member;
}
}  // namespace

// Each of these calls locks on its own, so a reload may fall between two of them. Take one
// configSnapshot() when several values must belong together.
std::optional<std::string> QueryMorvelVersion() { return platformValue(&Config::version); }
std::optional<std::int64_t> QueryMorvelMaxJTIndex() { return platformValue(&Config::max_jt_index); }
std::optional<std::int64_t> QueryHostChannels(const std::string& h) { return boardValue(h, &BoardSettings::channels); }
// May return 0, which means the default rate and differs from an empty optional.
std::optional<double> QueryHostSamplerate(const std::string& h) { return boardValue(h, &BoardSettings::samplerate); }
std::optional<double> QueryHostPeriod(const std::string& h) { return boardValue(h, &BoardSettings::period); }
std::optional<double> QueryHostDelay(const std::string& h) { return boardValue(h, &BoardSettings::delay); }
std::optional<std::string> QueryHostSocketType(const std::string& h) { return boardValue(h, &BoardSettings::socket_type); }
std::optional<std::string> QueryHostMac(const std::string& h) { return boardValue(h, &BoardSettings::mac); }
std::optional<std::string> QueryHostIp(const std::string& h) { return boardValue(h, &BoardSettings::ip); }
std::optional<std::int64_t> QueryHostPort(const std::string& h) { return boardValue(h, &BoardSettings::port); }
std::optional<std::string> QueryHostNetIface(const std::string& h) { return boardValue(h, &BoardSettings::net_iface); }
std::optional<std::string> QueryHostNetIfaceIP(const std::string& h) { return boardValue(h, &BoardSettings::net_iface_ip); }
std::optional<std::string> GetOspel() { return platformValue(&Config::ospel); }
std::optional<std::string> GetOspelIP() { return platformValue(&Config::ospel_ip); }

std::optional<std::string> QueryTransparent(const std::string& board_mac) {
    std::shared_lock lock(configMutex());
    // Scans instead of using the map's own lookup, so that an address is found even when the
    // caller spells it differently from the file.
    for (const auto& [board, transit] : config().transparent) {
        if (codecs::sameMac(board, board_mac)) return transit;
    }
    return std::nullopt;
}

}  // namespace ferrask::platform
