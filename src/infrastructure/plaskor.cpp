/*
 * Wraps payloads in Ethernet frames for one board and registers receives under a MAC and length
 * key, both through the handle chosen in the constructor. Sending and arming ask transit() on each
 * call, while recv_any keys on the board directly.
 */
#include <ferrask/infrastructure/plaskor.hpp>

#include <ferrask/infrastructure/forwarding.hpp>
#include <ferrask/infrastructure/frame.hpp>

namespace ferrask::infrastructure {

plaskor::plaskor(Bytes dst_mac, std::string interface_name, const Options& options, const OspelSystem& sys,
                 const CaptureHandleFactory& make_handle)
    : CaptureTransport(std::move(dst_mac), std::move(interface_name), options, "plaskor", sys) {
    const std::string os = sys.os_name();
    // Taken from the member, since interface_name has already been moved from.
    std::optional<std::string> device = ospel;
    if (os == "windows") device = get_device_name(mac_text_, sys);
    setHandle(make_handle ? make_handle(device, host_mac) : std::make_unique<platform::PcapHandler>(device, host_mac, capture_buffer_));
}

void plaskor::send(std::span<const std::uint8_t> payload, const Options& extra) {
    if (payload.empty()) return;
    Bytes frame = buildFrame(dst, src, payload);
    // The complete inner frame becomes the forwarded payload, so it must be built first.
    if (const auto via = transit()) frame = forwardingFrame(*via, src, frame, forwardingTimeout(extra));
    sendFrame(frame);
}

std::unique_ptr<ArmedReceive> plaskor::armFor(std::int64_t type_len, std::int64_t batch_size, std::int64_t hold,
                                              bool listening, std::int64_t spare) {
    const auto via = transit();
    if (!via) return armKeyed(dst, type_len, batch_size, 0, hold, listening, spare);
    // With the 34-byte prefix, type 100 is awaited as length 134 and 34 bytes are stripped,
    // leaving the caller 100.
    return armKeyed(Bytes(via->begin(), via->end()), type_len + static_cast<std::int64_t>(FORWARDING_PREFIX_LEN),
                    batch_size, FORWARDING_PREFIX_LEN, hold, listening, spare);
}

std::optional<Bytes> plaskor::recv_any(std::int64_t pkt_len, std::optional<double> timeout) {
    auto armed = armKeyed(dst, pkt_len, 1, 0);
    RecvBatch got = armed->wait(timeout);
    if (got.payloads.empty()) return std::nullopt;
    const auto p = got.payloads.front();
    // Copied into owned bytes because got is destroyed on return.
    return Bytes(p.begin(), p.end());
}

}  // namespace ferrask::infrastructure
