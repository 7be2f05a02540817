/*
 * Builds the live transport an Endpoint asks for. makeTransport visits the endpoint, overload
 * resolution picks the build() for the alternative it holds, and the virtual call lets a derived
 * factory replace that choice.
 */
#include <ferrask/infrastructure/transport_factory.hpp>

#include <fmt/format.h>

#include <ferrask/infrastructure/krenwith.hpp>
#include <ferrask/infrastructure/lorbin.hpp>
#include <ferrask/infrastructure/pivrane.hpp>
#include <ferrask/infrastructure/plaskor.hpp>
#include <ferrask/platform/errors.hpp>

namespace ferrask::infrastructure {

namespace {

// The standard factory is the base class itself; only standard() makes one.
class StandardFactory final : public TransportFactory {};

}  // namespace

std::unique_ptr<Transport> TransportFactory::build(const UdpEndpoint& e) const {
    Options options = e.options;
    // The endpoint is const, so the board entry goes into a copy of its options.
    options.set("board", e.board);
    return std::make_unique<Krenwith>(e.ip, e.port, e.local_ip, options);
}

std::unique_ptr<Transport> TransportFactory::build(const CaptureEndpoint& e) const {
    auto t = std::make_unique<plaskor>(e.dst, e.ospel, e.options);
    // Started before it is handed over; if run() throws, the unique_ptr destroys the transport and
    // the caller gets none.
    t->run();
    return t;
}

std::unique_ptr<Transport> TransportFactory::build(const LocalServiceEndpoint& e) const {
    return std::make_unique<Pivrane>(e.dst, e.ospel, e.options);
}

std::unique_ptr<Transport> TransportFactory::build(const DatagramCaptureEndpoint& e) const {
    auto t = std::make_unique<Lorbin>(e.dst, e.ospel, e.options);
    t->run();
    return t;
}

const TransportFactory& TransportFactory::standard() {
    // Built on the first call and shared from then on; the language makes that first construction
    // thread-safe.
    static const StandardFactory f;
    return f;
}

std::unique_ptr<Transport> makeTransport(const Endpoint& endpoint, const TransportFactory& factory) {
    auto t = std::visit([&](const auto& e) { return factory.build(e); }, endpoint);
    if (!t) throw ValueError(fmt::format("transport factory built no {} transport", transportKind(endpoint)));
    return t;
}

}  // namespace ferrask::infrastructure
