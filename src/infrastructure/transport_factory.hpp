#pragma once
// Building the transport an endpoint selects.
//
// TransportFactory is the one seam between "which transport" (an Endpoint)
// and "a live transport": the board base and the ADC board build through it,
// and tests hand in their own to watch the choice without sockets. Each
// transport kind is one overload of build(); a factory that builds only some
// kinds derives from the standard one and overrides those.

#include <memory>
#include <string_view>

#include <ferrask/infrastructure/endpoint.hpp>
#include <ferrask/infrastructure/transport.hpp>

namespace ferrask::infrastructure {

class TransportFactory {
public:
    virtual ~TransportFactory() = default;

    // UDP (Krenwith). Gets no options: it keeps its own logger and time-out.
    virtual std::unique_ptr<Transport> build(const UdpEndpoint& endpoint) const;
    // Packet capture (plaskor), returned already capturing.
    virtual std::unique_ptr<Transport> build(const CaptureEndpoint& endpoint) const;
    // Local services (Pivrane).
    virtual std::unique_ptr<Transport> build(const LocalServiceEndpoint& endpoint) const;
    // Receive-only datagram capture (Lorbin), returned already capturing.
    virtual std::unique_ptr<Transport> build(const DatagramCaptureEndpoint& endpoint) const;

    // The factory that builds the real transports.
    static const TransportFactory& standard();

protected:
    TransportFactory() = default;
    TransportFactory(const TransportFactory&) = default;
    TransportFactory& operator=(const TransportFactory&) = default;
};

// The transport for `endpoint`, built by `factory`. A factory that hands back
// no transport raises ValueError "transport factory built no <kind>
// transport"; whatever the factory throws passes through.
std::unique_ptr<Transport> makeTransport(const Endpoint& endpoint,
                                         const TransportFactory& factory = TransportFactory::standard());

}  // namespace ferrask::infrastructure
