/*
 * Keeps sent payloads in memory and answers receives out of a deque filled by the test, with no
 * socket or wait involved. A receive first notes its arguments, then runs its hook, then searches
 * the replies, so a hook can still queue the reply about to be taken. The factory logs each
 * request, passes a new transport to the caller and keeps a raw pointer to it for the test.
 */
#include "recording_transport.hpp"

#include <algorithm>
#include <memory>

#include <ferrask/platform/errors.hpp>

namespace ferrask::testsupport {

using infrastructure::RecvBatch;

void RecordingTransport::send(std::span<const std::uint8_t> payload, const Options& extra) {
    if (on_send) on_send(payload);
    if (send_error) throw ConnectionError(*send_error);
    // Reached only when nothing above threw, so a failed payload is missing from `sent`. The span
    // is copied because its buffer belongs to the caller.
    sent.push_back({Bytes(payload.begin(), payload.end()), extra});
}

std::optional<Bytes> RecordingTransport::take(std::int64_t type_len) {
    // Replies of other lengths keep their place: with lengths 60, 90, 60 queued, asking for 90
    // takes the second and leaves both others.
    auto it = std::find_if(replies.begin(), replies.end(),
                           [&](const Bytes& b) { return static_cast<std::int64_t>(b.size()) == type_len; });
    if (it == replies.end()) return std::nullopt;
    Bytes out = std::move(*it);
    replies.erase(it);
    return out;
}

std::optional<Bytes> RecordingTransport::recv_by_type(std::int64_t type_len, std::optional<double> timeout) {
    recv_calls.push_back({type_len, 0, timeout});
    if (on_recv) on_recv();
    return take(type_len);
}

RecvBatch RecordingTransport::recv_batch_by_type(std::int64_t type_len, std::int64_t batch_size,
                                                 std::optional<double> timeout) {
    recv_calls.push_back({type_len, batch_size, timeout});
    if (on_recv) on_recv();
    if (batch_override) return *batch_override;
    RecvBatch out;
    while (out.count < batch_size) {
        auto p = take(type_len);
        // Running out of matches ends the batch early: three matching replies for a batch_size of
        // 4 give a count of 3.
        if (!p) break;
        out.payloads.push_back(std::move(*p));
        ++out.count;
    }
    return out;
}

void RecordingTransport::close() {
    // Counted before the hook and the throw, so a close that fails is counted too.
    ++closes;
    if (on_close) on_close();
    if (close_error) throw ConnectionError(*close_error);
}

bool RecordingTransport::contextExit() {
    ++exits;
    return true;
}

RecvBatch RecordingRecvSendTransport::recv_send(std::span<const std::uint8_t> payload, std::int64_t type_len,
                                                std::int64_t batch_size, std::optional<double> timeout,
                                                std::int64_t total) {
    recv_send_calls.push_back({Bytes(payload.begin(), payload.end()), type_len, batch_size, timeout, total});
    // Shares the batch path, so the call also appears in recv_calls and runs on_recv, while its
    // payload is not added to `sent`.
    return recv_batch_by_type(type_len, batch_size, timeout);
}

std::unique_ptr<infrastructure::Transport> RecordingFactory::keep(Call call,
                                                                  std::unique_ptr<RecordingTransport> t) const {
    calls.push_back(std::move(call));
    if (build_nothing) return nullptr;
    // Read before ownership moves to the caller. With build_nothing set, `last` keeps its earlier
    // value.
    last = t.get();
    return t;
}

std::unique_ptr<infrastructure::Transport> RecordingFactory::build(const infrastructure::UdpEndpoint& e) const {
    return keep({"krenwith", e.ip, e.port, e.local_ip, {}, {}, {}}, std::make_unique<RecordingTransport>());
}

std::unique_ptr<infrastructure::Transport> RecordingFactory::build(const infrastructure::CaptureEndpoint& e) const {
    return keep({"plaskor", {}, 0, {}, e.dst, e.ospel, e.options}, std::make_unique<RecordingTransport>());
}

std::unique_ptr<infrastructure::Transport> RecordingFactory::build(
    const infrastructure::LocalServiceEndpoint& e) const {
    return keep({"pivrane", {}, 0, {}, e.dst, e.ospel, e.options}, std::make_unique<RecordingRecvSendTransport>());
}

std::unique_ptr<infrastructure::Transport> RecordingFactory::build(
    const infrastructure::DatagramCaptureEndpoint& e) const {
    return keep({"lorbin", {}, 0, {}, e.dst, e.ospel, e.options}, std::make_unique<RecordingTransport>());
}

}  // namespace ferrask::testsupport
