#pragma once
// Capture tasks and their scheduler: how a capture transport hands frames
// caught on its capture thread to the receives waiting for them.
//
// A receive that wants `cnt` frames of one kind from one peer makes a task
// keyed by the peer's MAC and the expected length field, and registers it
// with the transport's scheduler. The capture thread passes every frame to
// TaskScheduler::process, which takes the frame's key, finds the live task
// of that key and stores the frame's payload in it; the task counts one
// token per stored payload, and its owner takes tokens, each wait bounded by
// its time-out, then takes the payloads.
//
// Two frame families share the code and differ only in where key and payload
// sit (byte positions from the start of the frame, end excluded):
//
//                      key                                 payload
//   plain frames       6..12 source MAC, 12..14 length     14..end
//   UDP in IPv4        6..12 source MAC, 38..40 UDP length 42..end
//
// A UDP task's key holds the payload length plus the 8 bytes of the UDP
// header, which is what the UDP length field says. Nothing else of a frame is
// looked at. A frame too short to hold its whole key matches nothing; one
// that holds the key but ends before the payload offset stores an empty
// payload.
//
// Table: one entry per key. registry() refuses a task whose key a live task
// holds; a task that has all its frames, or whose owner ended it
// (get_cache()/terminate()), gives its key up: the next frame of that key,
// or the next registration, clears or replaces it. A task made with spare
// room is the exception while it has all its frames: it keeps its entry
// (a registration may still replace it) and keeps the frames that come
// meanwhile apart, so that an owner who asks for more with extend() gets
// them: nothing of its key falls between the two counts.
//
// Threads: process() runs on the capture thread, the rest on receiving
// threads. The scheduler's mutex is taken before a task's, never the other
// way round. process() does one hash lookup per frame and, for a frame that
// matches, one copy into the task's contiguous buffer.

#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include <ferrask/infrastructure/transport.hpp>

namespace ferrask::infrastructure {

// Where a frame family keeps its length field and payload.
struct PlainFrameLayout {
    static constexpr std::size_t kLengthOffset = 12;
    static constexpr std::size_t kPayloadOffset = 14;
    static constexpr std::int64_t kLengthExtra = 0;
};
struct UdpFrameLayout {
    static constexpr std::size_t kLengthOffset = 38;
    static constexpr std::size_t kPayloadOffset = 42;
    static constexpr std::int64_t kLengthExtra = 8;  // the UDP header
};

using TaskKey = std::array<std::uint8_t, 8>;

template <class Layout>
class BasicCaptureTask {
public:
    // Largest `length` whose length field fits 16 bits.
    static constexpr std::int64_t kMaxLength = 65535 - Layout::kLengthExtra;

    // A task for `cnt` frames from the peer `src_mac` (6 bytes, else
    // ValueError) whose length field says `length` (plus the family's extra).
    // A length outside 0..kMaxLength raises OverflowError, a negative count
    // ValueError. `hold` (none: `cnt`) bounds the payloads it keeps that
    // take() has not handed out: a frame that comes while it holds that many
    // is dropped (counted by dropped()). Room is reserved for what it may
    // hold, not for a count that only bounds its life. `spare` (0 or more,
    // else ValueError) bounds the frames it keeps apart while it has all
    // its frames; 0: it gives its key up then, and drops what comes.
    BasicCaptureTask(std::span<const std::uint8_t> src_mac, std::int64_t length, std::int64_t cnt,
                     std::optional<std::int64_t> hold = std::nullopt, std::int64_t spare = 0);

    const TaskKey& key() const noexcept { return key_; }
    std::int64_t count() const noexcept { return cnt_; }

    // Stores one payload and counts one token; true once the task gives its
    // key up: it holds all its frames (and has no spare room), or it was
    // terminated. A terminated task stores nothing; a complete one keeps
    // the payload apart while its spare room lasts (else drops it, counted
    // by dropped()).
    bool cache(std::span<const std::uint8_t> payload);
    // Raises the count (and what it may hold) by `more` (none below 1): the
    // payloads kept apart meanwhile are stored first, in arrival order, as
    // far as the new count goes; the rest stay apart.
    void extend(std::int64_t more);
    // Payloads kept apart now.
    std::int64_t spare() const;
    // False once it was terminated, or holds all its frames with spare
    // room: a registration may then take its key.
    bool holdsKey() const;

    // Ends the task and returns every payload it stored that take() has not
    // handed out, in arrival order. Calling it again returns the same.
    PayloadList get_cache();
    bool is_terminated() const;
    // Payloads stored over the task's life.
    std::int64_t get_size() const;
    // Frames dropped because the task held all it may.
    std::int64_t dropped() const;

    // ---- The token queue and hand-over used by the transports.

    // Waits until a token is there (at most `timeout` seconds; none: no
    // limit; zero or negative: only looks), or cancel(). Takes up to `most`
    // tokens at once and returns how many (0: timed out or cancelled). A NaN
    // time-out raises ValueError.
    std::int64_t awaitTokens(std::int64_t most, std::optional<double> timeout);
    // Waits until the task holds `want` payloads over its life (at most its
    // count), holds as many as it may keep, cancel(), or `timeout` seconds
    // pass without a new payload (none: no limit; zero or negative: only
    // looks); with `from_call`, `timeout` seconds from the call, however
    // many payloads come meanwhile. Returns how many payloads it holds over
    // its life. The capture thread wakes this wait only once the payloads
    // are all there, not for every one. A NaN time-out raises ValueError.
    std::int64_t awaitStored(std::int64_t want, std::optional<double> timeout, bool from_call = false);
    // The stored payloads not handed out yet, moved out of the task.
    PayloadList take();
    // Ends the task without handing anything out.
    void terminate();
    // Ends any wait in awaitTokens at once, now and later.
    void cancel();

private:
    // Counts a waiter in and out; made and ended under mu_.
    struct Waiting {
        BasicCaptureTask& task;
        Waiting(BasicCaptureTask& t, std::int64_t wake_at) : task(t) {
            ++task.waiters_;
            if (wake_at < task.wake_at_) task.wake_at_ = wake_at;
        }
        ~Waiting() {
            if (--task.waiters_ == 0) {
                task.wake_at_ = INT64_MAX;
            }
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
    };

    TaskKey key_{};
    std::int64_t cnt_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    PayloadList stored_;
    // What came while the task had all its frames, up to spare_room_.
    PayloadList spare_;
    std::int64_t spare_room_ = 0;
    std::int64_t hold_ = 0;
    std::int64_t dropped_ = 0;
    std::int64_t recv_cnt_ = 0;
    std::int64_t tokens_taken_ = 0;
    int waiters_ = 0;
    // A waiter is woken once recv_cnt_ reaches this; the lowest any waiter
    // asked for while one waits.
    std::int64_t wake_at_ = INT64_MAX;
    // When the last payload came while a waiter was waiting.
    std::chrono::steady_clock::time_point last_stored_{};

    bool terminated_ = false;
    bool cancelled_ = false;
};

template <class Layout>
class BasicTaskScheduler {
public:
    using Task = BasicCaptureTask<Layout>;

    // Registers `task` under its key: false, and nothing changes, while a
    // live task holds the key (or the scheduler was shut down).
    bool registry(const std::shared_ptr<Task>& task);
    // Routes one captured frame (the whole frame, from its destination MAC).
    void process(std::span<const std::uint8_t> frame);
    // Gives up `task`'s key if it still holds it (its owner is done).
    void retire(const std::shared_ptr<Task>& task);
    // Cancels every registered task and refuses registrations from now on.
    void shutdown();
    bool is_shut_down() const;

    // The key of a frame, or nothing for a frame too short to hold it.
    static std::optional<TaskKey> frameKey(std::span<const std::uint8_t> frame);

private:
    static std::uint64_t packed(const TaskKey& key);

    mutable std::mutex mu_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Task>> tasks_;
    bool shut_down_ = false;
};

using CaptureTask = BasicCaptureTask<PlainFrameLayout>;
using TaskScheduler = BasicTaskScheduler<PlainFrameLayout>;

extern template class BasicCaptureTask<PlainFrameLayout>;
extern template class BasicTaskScheduler<PlainFrameLayout>;
extern template class BasicCaptureTask<UdpFrameLayout>;
extern template class BasicTaskScheduler<UdpFrameLayout>;

}  // namespace ferrask::infrastructure
