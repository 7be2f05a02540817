// fuzz-links: ferrask_platform
// Boards file: read from a file as a user writes it. The first byte picks
// the form: the rest as the file's whole text, or a board whose settings
// are built from the input, each a known key (or a near miss of one) with a
// value of any JSON type, so the typed fields see every kind and range of
// value. Whatever is accepted must lie within the stated ranges.
#include <arpa/inet.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_common.hpp"
#include <ferrask/codecs/mac.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logger.hpp>

namespace fp = ferrask::platform;

namespace {

constexpr const char* kKeys[] = {"channels", "samplerate", "period",    "delay",        "socket_type",
                                 "mac",      "ip",         "port",      "net_iface",    "net_iface_ip",
                                 "chanels",  "prot",       "samplerat", "max_jt_index", "boards"};

nlohmann::json valueFrom(fuzz::Reader& in) {
    switch (in.byte() % 8) {
        case 0: return in.value<std::int64_t>();
        case 1: return in.value<std::uint64_t>();
        case 2: {
            const double d = in.value<double>();
            return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
        }
        case 3: return std::to_string(in.value<std::uint64_t>() >> (in.byte() % 64));
        case 4: {
            const auto b = in.bytes(in.byte() % 24);
            return std::string(b.begin(), b.end());
        }
        case 5: return in.byte() % 2 == 0;
        case 6: return nlohmann::json::array({in.byte()});
        default: return nullptr;
    }
}

void check(bool ok) {
    if (!ok) std::abort();
}

bool ipv4(const std::optional<std::string>& t) {
    in_addr a{};
    return !t || inet_pton(AF_INET, t->c_str(), &a) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Unlisted versions are warned of; thousands of lines a second would
    // only slow the run.
    static const bool quiet = [] {
        fp::LOGGER()->setLevel(1000);
        return true;
    }();
    (void)quiet;
    fuzz::Reader in(data, size);
    std::string text;
    if (in.byte() % 2 == 0) {
        const auto rest = in.rest();
        text.assign(rest.begin(), rest.end());
    } else {
        nlohmann::json board = nlohmann::json::object();
        for (int i = 0; i < 4 && !in.empty(); ++i) board[kKeys[in.byte() % std::size(kKeys)]] = valueFrom(in);
        // Text values are any bytes: invalid UTF-8 is replaced, as a user's
        // editor would not write it either.
        text = nlohmann::json{{"version", "v4"}, {"boards", {{"awg", board}}}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    const auto path = fuzz::writeScratch("boards.json", text);
    fp::Config c;
    try {
        c = fp::Config::fromFile(path);
    } catch (const ferrask::Error&) {
        return 0;
    }
    for (const auto& [name, b] : c.boards) {
        check(!name.empty());
        check(!b.channels || (*b.channels >= 0 && *b.channels <= fp::kMaxBoardChannels));
        check(!b.samplerate || *b.samplerate == 0 ||
              (*b.samplerate >= fp::kMinSamplerate && *b.samplerate <= fp::kMaxSamplerate));
        check(!b.period || (*b.period >= fp::kMinPeriod && *b.period <= fp::kMaxPeriod));
        check(!b.delay || std::abs(*b.delay) <= fp::kMaxDelay);
        check(!b.port || (*b.port >= 1 && *b.port <= 65535));
        check(ipv4(b.ip) && ipv4(b.net_iface_ip));
        if (b.mac) (void)ferrask::codecs::Mac2Byte(*b.mac);  // throws (a finding) if a bad MAC got through
    }
    check(!c.max_jt_index || *c.max_jt_index == 255 || *c.max_jt_index == 2047);
    check(ipv4(c.ospel_ip));
    for (const auto& k : {c.services.pivrane_authkey, c.services.dravik_authkey}) check(!k || !k->empty());
    for (const auto& p : {c.services.pivrane_manager_port, c.services.pivrane_rpc_port})
        check(!p || (*p >= 1 && *p <= 65535));
    return 0;
}
