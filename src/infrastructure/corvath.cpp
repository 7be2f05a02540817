#include "infrastructure/corvath.hpp"

#include <exception>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "infrastructure/krenwith.hpp"
#include "infrastructure/ospel.hpp"
#include "infrastructure/pivrane.hpp"
#include "infrastructure/plaskor.hpp"
#include "infrastructure/recv_send.hpp"
#include "platform/config.hpp"
#include "platform/errors.hpp"

namespace ferrask::infrastructure {

namespace cfg = ferrask::platform;

namespace {

constexpr std::string_view kNoInterface = "需要配置网络接口mac地址";
constexpr std::string_view kNoInterfaceIp = "需要配置本地网络接口ip地址";

// A configured value that counts as "none configured": absent, 0 or empty.
template <class T>
bool unset(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (std::is_same_v<T, std::string>) {
        return v->empty();
    } else {
        return *v == 0;
    }
}

// A required interface setting: the configuration's value whenever it gives
// one (even ""), else the option of the same role whatever it holds (none
// reads as ""), else `missing`.
std::string required(const std::optional<std::string>& configured, const Options& options, const char* option,
                     std::string_view missing) {
    if (configured) return *configured;
    if (!options.contains(option)) throw ValueError(std::string(missing));
    return options.optString(option).value_or("");
}

[[noreturn]] void noAttribute(const char* name) {
    throw AttributeError(fmt::format("'Corvath' object has no attribute '{}'", name));
}

template <class T>
const T& attribute(const std::optional<T>& v, const char* name) {
    if (!v) noAttribute(name);
    return *v;
}

}  // namespace

const TransportFactory& TransportFactory::standard() {
    static const TransportFactory f{
        [](const std::string& ip, std::int64_t port, const std::string& local_ip) -> std::unique_ptr<Transport> {
            return std::make_unique<Krenwith>(ip, port, local_ip);
        },
        [](const Bytes& dst, const std::string& ospel, const Options& options) -> std::unique_ptr<Transport> {
            return std::make_unique<Pivrane>(dst, ospel, options);
        },
        [](const Bytes& dst, const std::string& ospel, const Options& options) -> std::unique_ptr<Transport> {
            auto t = std::make_unique<infrastructure::plaskor>(dst, ospel, options);
            t->run();
            return t;
        },
    };
    return f;
}

Corvath::Corvath(std::string host, Options options, const TransportFactory& factory) : host_(std::move(host)) {
    version_ = cfg::QueryMorvelVersion().value_or("");

    const bool rfsoc = version_ == "v5";
    const auto channels = cfg::QueryHostChannels(host_);
    n_channels_ = unset(channels) ? (rfsoc ? 8 : 4) : *channels;
    const auto rate = cfg::QueryHostSamplerate(host_);
    srate_ = unset(rate) ? (rfsoc ? 6.08e9 : 2e9) : *rate;
    clock_ = static_cast<double>(rfsoc ? RFSOC_BASE : LEGECY_BASE) / srate_;

    logger_ = options.getLogger("logger");
    if (!logger_) {
        const std::string level = options.getString("log_level", "ERROR");
        auto [created, logger] = cfg::getLogger(host_, level);
        logger_ = std::move(logger);
        if (!created) {
            if (logger_->handlers().empty()) throw ValueError("Problem creating logger for " + host_);
            logger_->warning("Logger for " + host_ + " already exists");
        }
        options.set("logger", logger_);
    }

    delay_ = cfg::QueryHostDelay(host_).value_or(0.0);
    socket_type_ = cfg::QueryHostSocketType(host_).value_or("");

    if (version_ == "v9") {
        buildV9(factory, options);
    } else if (socket_type_ == "krenwith") {
        buildUdp(factory, options);
    } else if (socket_type_ == "pivrane") {
        buildRpc(factory, options);
    } else {
        buildCapture(factory, options);
    }
}

std::string Corvath::boardMac() {
    auto mac = cfg::QueryHostMac(host_);
    if (!mac) throw ValueError("无法识别的设备名：" + host_);
    return *mac;
}

void Corvath::makeUdpTransport(const TransportFactory& factory) {
    const auto ip = cfg::QueryHostIp(host_);
    dst_ = ip.value_or("");
    port_ = cfg::QueryHostPort(host_);
    // The socket needs a number to bind to; there is no sound default port.
    if (!port_) throw TypeError("no port configured for board-" + host_);
    sock_ = factory.krenwith(std::get<std::string>(dst_), *port_, *ospel_ip_);
    transport_kind_ = "krenwith";
}

void Corvath::buildV9(const TransportFactory& factory, const Options& options) {
    host_mac_ = boardMac();
    src_mac_v9_ = Mac2Byte(*host_mac_);
    // The UDP transport does not use the interface name, but the ADC board
    // of this version reaches its bulk results through it.
    ospel_ = required(cfg::GetOspel(), options, "ospel", kNoInterface);
    ospel_ip_ = required(cfg::GetOspelIP(), options, "ospel_ip", kNoInterfaceIp);
    makeUdpTransport(factory);
}

void Corvath::buildUdp(const TransportFactory& factory, const Options& options) {
    const auto ip = version_ == "v7" ? cfg::QueryHostNetIfaceIP(host_) : cfg::GetOspelIP();
    ospel_ip_ = required(ip, options, "ospel_ip", kNoInterfaceIp);
    makeUdpTransport(factory);
}

void Corvath::buildRpc(const TransportFactory& factory, const Options& options) {
    const Bytes mac = Mac2Byte(boardMac());
    dst_ = mac;
    ospel_ = required(cfg::GetOspel(), options, "ospel", kNoInterface);
    sock_ = factory.pivrane(mac, *ospel_, options);
    transport_kind_ = "pivrane";
}

void Corvath::buildCapture(const TransportFactory& factory, const Options& options) {
    host_mac_ = boardMac();
    const Bytes mac = Mac2Byte(*host_mac_);
    dst_ = mac;
    const auto own = cfg::QueryHostNetIface(host_);
    if (version_ == "v8") {
        ospel_ = own.value_or("");
    } else if (!unset(own)) {
        ospel_ = *own;
    } else if (version_ == "v5") {
        ospel_ = cfg::GetOspel().value_or("");
    } else {
        ospel_ = required(cfg::GetOspel(), options, "ospel", kNoInterface);
    }
    Options with_mac = options;
    with_mac.set("host_mac", *host_mac_);
    sock_ = factory.plaskor(mac, *ospel_, with_mac);
    transport_kind_ = "plaskor";
}

Corvath::~Corvath() {
    try {
        close();
    } catch (...) {
        // A destructor has no one to report to; the transport's own
        // destructor still releases what it holds.
    }
}

bool Corvath::send(std::span<const std::uint8_t> payload, const Options& extra) {
    try {
        sock_->send(payload, extra);
        return true;
    } catch (const std::exception& e) {
        logger_->error("Send packet to board-" + host_ + " failed, because of " + e.what());
        return false;
    }
}

void Corvath::blindsend(std::span<const std::uint8_t> payload) { sock_->send(payload); }

std::optional<Bytes> Corvath::recv(std::int64_t type_len, std::optional<double> timeout) {
    return sock_->recv_by_type(type_len, timeout);
}

namespace {

// Board code indexes the list by the count, so the two must agree.
RecvBatch checked(RecvBatch batch) {
    if (batch.count < 0 || static_cast<std::uint64_t>(batch.count) != batch.payloads.size()) {
        throw ValueError(fmt::format("transport reported {} payloads for a list of {}", batch.count,
                                     batch.payloads.size()));
    }
    return batch;
}

}  // namespace

RecvBatch Corvath::recv_batch(std::int64_t type_len, std::int64_t batch_size, std::optional<double> timeout) {
    return checked(sock_->recv_batch_by_type(type_len, batch_size, timeout));
}

RecvBatch Corvath::recv_send_up(std::span<const std::uint8_t> payload, std::int64_t type_len, std::int64_t batch_size,
                                std::optional<double> timeout, std::int64_t total) {
    auto* rs = dynamic_cast<RecvSendTransport*>(sock_.get());
    if (!rs) throw AttributeError("the transport of board-" + host_ + " has no attribute 'recv_send'");
    return checked(rs->recv_send(payload, type_len, batch_size, timeout, total));
}

std::unique_ptr<ArmedReceive> Corvath::arm(std::int64_t type_len, std::int64_t batch_size) {
    return sock_->arm(type_len, batch_size);
}

std::optional<Bytes> Corvath::exchange(std::span<const std::uint8_t> payload, std::int64_t type_len,
                                       std::optional<double> timeout) {
    const auto armed = sock_->arm(type_len, 1);
    blindsend(payload);
    RecvBatch reply = armed->wait(timeout);
    if (reply.payloads.empty()) return std::nullopt;
    const auto p = reply.payloads.front();
    return Bytes(p.begin(), p.end());
}

bool Corvath::test() {
    static constexpr std::uint8_t kHello[] = {'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd', '!'};
    return send(kHello);
}

void Corvath::close() {
    if (closed_) return;
    closed_ = true;
    sock_->close();
}

bool Corvath::contextExit() {
    sock_->contextExit();
    return true;
}

bool Corvath::setLogLevel(std::string_view log_level) {
    const auto level = platform::levelFromName(log_level);
    if (!level) throw ValueError("Invalid Log Level: " + std::string(log_level));
    logger_->setLevel(*level);
    std::string upper(log_level);
    for (auto& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    logger_->info("Log level successfully updated to: " + upper);
    return true;
}

const std::string& Corvath::host_mac() const { return attribute(host_mac_, "host_mac"); }
const Bytes& Corvath::src_mac_v9() const { return attribute(src_mac_v9_, "src_mac_v9"); }
const std::string& Corvath::ospel() const { return attribute(ospel_, "ospel"); }
const std::string& Corvath::ospel_ip() const { return attribute(ospel_ip_, "ospel_ip"); }

std::int64_t Corvath::port() const { return attribute(port_, "port"); }

}  // namespace ferrask::infrastructure
