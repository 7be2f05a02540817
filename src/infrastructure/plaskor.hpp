#pragma once
// plaskor: a board's raw-Ethernet transport through a packet-capture handle
// (libpcap). Frames go out through the handle; a capture thread hands every
// inbound frame of the interface to a task scheduler keyed by the sender's
// MAC and the frame's length field (task.hpp), where the receives that
// registered for them find them. See capture.hpp for the life cycle, the
// time-outs and close().
//
// Forwarding (`transparency`, switched by the forwarding switch): a frame
// goes out wrapped for the board's transit device (forwarding.hpp); a
// receive armed while it is on waits for the transit device's frames of
// length type + 34 and hands out each payload without its first 34 bytes
// (forwarding header and inner frame header). Whether a receive strips is
// fixed when it registers, together with its key, so switching forwarding
// during a wait never cuts the wrong payloads. Boards behind one transit
// device share its MAC, so their receives of one type share a key.
//
// Corvath builds a plaskor for every board reached by packet capture and
// starts it with run() at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <ferrask/infrastructure/capture.hpp>

namespace ferrask::infrastructure {

class plaskor : public CaptureTransport<PlainFrameLayout> {
public:
    // `dst` the board's MAC (6 bytes), `ospel` the local interface. Options:
    // "host_mac" (the board's MAC text, handed to the handle),
    // "receive_buffer" (bytes of kernel buffer for the default handle's
    // frames, 1 to net::kMaxReceiveBuffer, else ValueError; default
    // PcapHandler::kDefaultBufferBytes) and Halvick's
    // "timeout", "logger", "log_level" ("timeout" is not used: receives take
    // theirs from their argument). ValueError "网络设备状态异常" when the
    // interface has no MAC. The capture device is the interface on Linux and
    // Darwin and getmac's adapter name on Windows. Captures nothing until
    // run().
    plaskor(Bytes dst, std::string ospel, const Options& options = {},
            const OspelSystem& sys = OspelSystem::host(), const CaptureHandleFactory& make_handle = {});

    // As the base; with forwarding on, the frame is wrapped for the transit
    // device with `extra`'s "timeout" (seconds, default 0) in the forwarding
    // header.
    void send(std::span<const std::uint8_t> payload, const Options& extra = {}) override;

    // One payload of `pkt_len` from the board itself (forwarding is not
    // looked at), or nothing after `timeout` seconds (none: no limit); the
    // registration ends either way.
    std::optional<Bytes> recv_any(std::int64_t pkt_len, std::optional<double> timeout = 3.0);

protected:
    // arm(), arm_extensible() and listen() as the base, keyed by the
    // transit device while forwarding is on.
    std::unique_ptr<ArmedReceive> armFor(std::int64_t type_len, std::int64_t batch_size, std::int64_t hold,
                                         bool listening, std::int64_t spare) override;
};

}  // namespace ferrask::infrastructure
