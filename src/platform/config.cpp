#include <ferrask/platform/config.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include <ferrask/codecs/mac.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/fileio.hpp>
#include <ferrask/platform/json_input.hpp>

namespace ferrask::platform {

namespace {

using nlohmann::json;

template <typename T>
std::optional<T> field(const json& obj, const char* key, const std::string& where);

template <>
std::optional<std::string> field(const json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw ValueError("boards file: " + where + "\"" + key + "\" must be a text");
    return it->get<std::string>();
}

template <>
std::optional<double> field(const json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) throw ValueError("boards file: " + where + "\"" + key + "\" must be a number");
    return it->get<double>();
}

template <>
std::optional<std::int64_t> field(const json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        if (!s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
            return std::stoll(s);
    }
    throw ValueError("boards file: " + where + "\"" + key + "\" must be an integer");
}


}  // namespace

Config Config::fromJson(const json& doc) {
    if (!doc.is_object()) throw ValueError("boards file: the document must be an object");
    Config c;
    c.version = field<std::string>(doc, "version", "");
    c.ospel = field<std::string>(doc, "ospel", "");
    c.ospel_ip = field<std::string>(doc, "ospel_ip", "");
    c.max_jt_index = field<std::int64_t>(doc, "max_jt_index", "");
    c.pulse_awg_board = field<std::string>(doc, "pulse_awg_board", "");
    if (auto t = doc.find("transparent"); t != doc.end() && !t->is_null()) {
        if (!t->is_object()) throw ValueError("boards file: \"transparent\" must be an object");
        for (const auto& [board, transit] : t->items()) {
            if (!transit.is_string()) throw ValueError("boards file: transit MAC of " + board + " must be a text");
            c.transparent[board] = transit.get<std::string>();
        }
    }
    if (auto b = doc.find("boards"); b != doc.end() && !b->is_null()) {
        if (!b->is_object()) throw ValueError("boards file: \"boards\" must be an object");
        for (const auto& [name, s] : b->items()) {
            if (!s.is_object()) throw ValueError("boards file: board " + name + " must be an object");
            const std::string where = "board " + name + ": ";
            BoardSettings bs;
            bs.channels = field<std::int64_t>(s, "channels", where);
            bs.samplerate = field<double>(s, "samplerate", where);
            bs.period = field<double>(s, "period", where);
            bs.delay = field<double>(s, "delay", where);
            bs.socket_type = field<std::string>(s, "socket_type", where);
            bs.mac = field<std::string>(s, "mac", where);
            bs.ip = field<std::string>(s, "ip", where);
            bs.port = field<std::int64_t>(s, "port", where);
            bs.net_iface = field<std::string>(s, "net_iface", where);
            bs.net_iface_ip = field<std::string>(s, "net_iface_ip", where);
            c.boards[name] = std::move(bs);
        }
    }
    if (auto sv = doc.find("services"); sv != doc.end() && !sv->is_null()) {
        if (!sv->is_object()) throw ValueError("boards file: \"services\" must be an object");
        const std::string where = "services: ";
        auto& s = c.services;
        s.axidma_library = field<std::string>(*sv, "axidma_library", where);
        s.pivrane_authkey = field<std::string>(*sv, "pivrane_authkey", where);
        s.pivrane_manager_port = field<std::int64_t>(*sv, "pivrane_manager_port", where);
        s.pivrane_rpc_port = field<std::int64_t>(*sv, "pivrane_rpc_port", where);
        s.dravik_authkey = field<std::string>(*sv, "dravik_authkey", where);
        s.dravik_timeout = field<double>(*sv, "dravik_timeout", where);
    }
    return c;
}

Config Config::fromFile(const std::filesystem::path& path) {
    const std::string text = readTextFile(path);
    json doc;
    try {
        doc = parseJson<json>(text);
    } catch (const json::exception& e) {
        throw ValueError("boards file " + path.string() + " is not valid JSON: " + e.what());
    }
    return fromJson(doc);
}

const BoardSettings* Config::board(const std::string& name) const {
    auto it = boards.find(name);
    return it == boards.end() ? nullptr : &it->second;
}

namespace {
// Readers take it shared; loadBoardsFile takes it alone to swap the whole
// configuration in.
std::shared_mutex& configMutex() {
    static std::shared_mutex mu;
    return mu;
}
}  // namespace

Config& config() {
    static Config c;
    return c;
}

Config configSnapshot() {
    std::shared_lock lock(configMutex());
    return config();
}

void loadBoardsFile(const std::filesystem::path& path) {
    // Parse first: a bad file leaves the current configuration in place, and
    // readers wait only for the swap.
    Config loaded = Config::fromFile(path);
    std::unique_lock lock(configMutex());
    config() = std::move(loaded);
}

namespace {
template <typename T>
std::optional<T> boardValue(const std::string& host, std::optional<T> BoardSettings::*member) {
    std::shared_lock lock(configMutex());
    const auto* b = config().board(host);
    if (!b) return std::nullopt;
    return b->*member;
}

template <typename T>
T platformValue(T Config::*member) {
    std::shared_lock lock(configMutex());
    return config().*member;
}
}  // namespace

std::optional<std::string> QueryMorvelVersion() { return platformValue(&Config::version); }
std::optional<std::int64_t> QueryMorvelMaxJTIndex() { return platformValue(&Config::max_jt_index); }
std::optional<std::int64_t> QueryHostChannels(const std::string& h) { return boardValue(h, &BoardSettings::channels); }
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
    for (const auto& [board, transit] : config().transparent) {
        if (codecs::sameMac(board, board_mac)) return transit;
    }
    return std::nullopt;
}

}  // namespace ferrask::platform
