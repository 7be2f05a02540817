#pragma once
// A transport that records what a board hands it and answers from a script,
// and a TransportFactory that records which transport a board chose and with
// what arguments. For board tests that check payloads and the transport
// selection without sockets; tests that need the wire use EmulatedBoard.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ferrask/infrastructure/corvath.hpp>
#include <ferrask/infrastructure/recv_send.hpp>
#include <ferrask/infrastructure/transport.hpp>
#include <ferrask/infrastructure/transport_factory.hpp>
#include <ferrask/platform/options.hpp>

namespace ferrask::testsupport {

class RecordingTransport : public infrastructure::Transport {
public:
    struct Sent {
        Bytes payload;
        Options extra;
    };
    struct RecvCall {
        std::int64_t type_len = 0;
        std::int64_t batch_size = 0;  // 0 for recv_by_type
        std::optional<double> timeout;
    };

    // When set, send() and close() raise ConnectionError with this text.
    std::optional<std::string> send_error;
    std::optional<std::string> close_error;
    // Payloads recv_by_type and recv_batch_by_type hand out: the first ones
    // whose length equals the asked type, removed when handed out.
    std::deque<Bytes> replies;
    // When set, recv_batch_by_type returns this instead.
    std::optional<infrastructure::RecvBatch> batch_override;

    std::vector<Sent> sent;
    std::vector<RecvCall> recv_calls;
    int closes = 0;
    int exits = 0;
    // Called by close(), so a test sees a close that happens while the
    // owning board is destroyed.
    std::function<void()> on_close;
    // Called as every receive starts, before a reply is taken: a test can
    // queue a reply for a later attempt only, or look at the transport's
    // state while the board waits.
    std::function<void()> on_recv;
    // Called as every send starts, before send_error is looked at: a test
    // can make the transport fail from the n-th payload on.
    std::function<void(std::span<const std::uint8_t>)> on_send;

    void send(std::span<const std::uint8_t> payload, const Options& extra = {}) override;
    std::optional<Bytes> recv_by_type(std::int64_t type_len, std::optional<double> timeout) override;
    infrastructure::RecvBatch recv_batch_by_type(std::int64_t type_len, std::int64_t batch_size,
                                                 std::optional<double> timeout) override;
    using Transport::recv_by_type;
    using Transport::recv_batch_by_type;
    void close() override;
    bool contextExit() override;

protected:
    std::optional<Bytes> take(std::int64_t type_len);
};

// The same, offering the RPC transport's register-then-send receive.
class RecordingRecvSendTransport : public RecordingTransport, public infrastructure::RecvSendTransport {
public:
    struct Call {
        Bytes payload;
        std::int64_t type_len = 0;
        std::int64_t batch_size = 0;
        std::optional<double> timeout;
        std::int64_t total = 0;
    };
    std::vector<Call> recv_send_calls;

    infrastructure::RecvBatch recv_send(std::span<const std::uint8_t> payload, std::int64_t type_len,
                                        std::int64_t batch_size, std::optional<double> timeout,
                                        std::int64_t total) override;
};

// Records every transport a board asks for; each built transport is a
// RecordingTransport (RecordingRecvSendTransport for Pivrane) that the board
// owns. `last` points at the newest one while its board lives. With
// `build_nothing` set, every build hands back no transport.
class RecordingFactory : public infrastructure::TransportFactory {
public:
    struct Call {
        std::string kind;  // "krenwith", "pivrane", "plaskor" or "lorbin"
        std::string ip;
        std::int64_t port = 0;
        std::string local_ip;
        Bytes dst;
        std::string ospel;
        Options options;
    };
    mutable std::vector<Call> calls;
    mutable RecordingTransport* last = nullptr;
    bool build_nothing = false;

    // The factory to hand to Corvath: this object.
    const infrastructure::TransportFactory& factory() const { return *this; }

    std::unique_ptr<infrastructure::Transport> build(const infrastructure::UdpEndpoint& e) const override;
    std::unique_ptr<infrastructure::Transport> build(const infrastructure::CaptureEndpoint& e) const override;
    std::unique_ptr<infrastructure::Transport> build(const infrastructure::LocalServiceEndpoint& e) const override;
    std::unique_ptr<infrastructure::Transport> build(const infrastructure::DatagramCaptureEndpoint& e) const override;

private:
    std::unique_ptr<infrastructure::Transport> keep(Call call, std::unique_ptr<RecordingTransport> t) const;
};

}  // namespace ferrask::testsupport
