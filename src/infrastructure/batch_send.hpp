#pragma once
// Batch sends: many payloads handed to a transport at once, each gathered
// from pieces that lie in different buffers (a header word, a slice of an
// image, zero padding), so a sender passes views of what it already holds
// instead of copying them together.
//
// A datagram transport offers it by deriving from BatchSendTransport beside
// Transport and gives the whole list to the kernel in a few calls
// (sendmmsg); sendBatch finds it by dynamic_cast and, on any other
// transport, joins each payload in one reused buffer and sends it with
// Transport::send.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <ferrask/infrastructure/transport.hpp>

namespace ferrask::infrastructure {

// One payload: its pieces back to back; empty pieces are skipped.
struct GatheredPayload {
    std::array<std::span<const std::uint8_t>, 4> pieces{};
};

class BatchSendTransport {
public:
    virtual ~BatchSendTransport() = default;

    // Sends the payloads in order; the first that fails raises, and the
    // ones after it are not sent.
    virtual void send_batch(std::span<const GatheredPayload> payloads) = 0;

protected:
    BatchSendTransport() = default;
    BatchSendTransport(const BatchSendTransport&) = default;
    BatchSendTransport& operator=(const BatchSendTransport&) = default;
};

// The payloads in order through `transport`, as Transport::send would send
// them one by one with no extras: its own batch send where it has one. The
// first payload that fails raises (the transport's error) and ends the batch.
void sendBatch(Transport& transport, std::span<const GatheredPayload> payloads);

}  // namespace ferrask::infrastructure
