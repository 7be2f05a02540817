#pragma once
// RecvSendTransport: a transport that can register a receive with its peer
// before the payload goes out, so that a quick reply is not missed.
//
// Only the RPC transport (Pivrane) offers it: its frames go through local
// services, and a reply that reaches them before the receive is registered
// would be lost. A transport offers it by deriving from this class beside
// Transport; Corvath::recv_send_up finds it by dynamic_cast and raises
// AttributeError on every other transport.

#include <cstdint>
#include <optional>
#include <span>

#include <ferrask/infrastructure/transport.hpp>

namespace ferrask::infrastructure {

class RecvSendTransport {
public:
    virtual ~RecvSendTransport() = default;

    // Registers a receive of up to `batch_size` payloads of packet type
    // `type_len`, then sends `payload` (only when `total` is 1), then waits
    // for the replies. `timeout` none: the transport's own default.
    virtual RecvBatch recv_send(std::span<const std::uint8_t> payload, std::int64_t type_len,
                                std::int64_t batch_size, std::optional<double> timeout, std::int64_t total) = 0;

protected:
    RecvSendTransport() = default;
    RecvSendTransport(const RecvSendTransport&) = default;
    RecvSendTransport& operator=(const RecvSendTransport&) = default;
};

}  // namespace ferrask::infrastructure
