#pragma once
// A board that sends on a schedule of its own, for checking how long a
// receive waits: that a batch's time-out bounds the silence before its first
// payload and between two of them (not the whole batch), and that a reply
// behind other traffic is still taken up to about twice the time-out.
//
// The schedules leave the receive a slack of tens of milliseconds. A busy
// machine may hold the board's thread back by more than that, and such a run
// shows nothing about the receive, so onSchedule() runs it again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include <ferrask/infrastructure/transport.hpp>

namespace ferrask::testsupport {

// Payloads paced just inside a batch receive's time-out: each comes 0.9 s
// after the one before (the first 0.9 s after the receive starts), so the
// batch of four takes 3.6 s in all, far past its 1 s time-out.
struct ReceivePace {
    std::chrono::milliseconds gap{900};
    double timeout = 1.0;
    std::size_t replies = 4;
    // How late the board may send and still keep every silence the receive
    // sees inside its time-out.
    std::chrono::milliseconds slack{50};

    std::vector<std::chrono::milliseconds> schedule() const {
        std::vector<std::chrono::milliseconds> at;
        for (std::size_t i = 1; i <= replies; ++i) at.push_back(gap * static_cast<int>(i));
        return at;
    }
};
inline const ReceivePace kReceivePace{};

// The receives that collect a batch on any transport, each taking
// `pace.replies` payloads of `type_len` with the pace's time-out. The ones
// that fill a batch handed in get one holding a payload of their own, which
// must not come back.
struct BatchReceive {
    const char* name;
    std::function<infrastructure::RecvBatch(infrastructure::Transport&, std::int64_t type_len, const ReceivePace& pace)>
        run;
};
inline void PrintTo(const BatchReceive& r, std::ostream* os) { *os << r.name; }

inline const std::vector<BatchReceive>& batchReceives() {
    using infrastructure::RecvBatch;
    using infrastructure::Transport;
    static const auto kept = [](std::int64_t type_len) {
        return RecvBatch{infrastructure::PayloadList{Bytes(static_cast<std::size_t>(type_len), 0xEE)}, 1};
    };
    static const std::vector<BatchReceive> receives = {
        {"recv_batch_by_type",
         [](Transport& t, std::int64_t type_len, const ReceivePace& p) {
             return t.recv_batch_by_type(type_len, static_cast<std::int64_t>(p.replies), p.timeout);
         }},
        {"recv_batch_into",
         [](Transport& t, std::int64_t type_len, const ReceivePace& p) {
             RecvBatch batch = kept(type_len);
             t.recv_batch_into(batch, type_len, static_cast<std::int64_t>(p.replies), p.timeout);
             return batch;
         }},
        {"arm",
         [](Transport& t, std::int64_t type_len, const ReceivePace& p) {
             return t.arm(type_len, static_cast<std::int64_t>(p.replies))->wait(p.timeout);
         }},
        {"arm_into",
         [](Transport& t, std::int64_t type_len, const ReceivePace& p) {
             return t.arm_into(type_len, static_cast<std::int64_t>(p.replies), kept(type_len))->wait(p.timeout);
         }},
    };
    return receives;
}

// Calls send(i) for every time at[i] (counted from construction, in order)
// on a thread of its own, and notes how late each call began.
class ScheduledSends {
public:
    ScheduledSends(std::vector<std::chrono::milliseconds> at, std::function<void(std::size_t)> send)
        : start_(std::chrono::steady_clock::now()) {
        thread_ = std::thread([this, at = std::move(at), send = std::move(send)] {
            for (std::size_t i = 0; i < at.size(); ++i) {
                const auto due = start_ + at[i];
                std::this_thread::sleep_until(due);
                const std::chrono::duration<double> late = std::chrono::steady_clock::now() - due;
                if (late > latest_) latest_ = late;
                send(i);
            }
        });
    }
    ~ScheduledSends() { join(); }
    ScheduledSends(const ScheduledSends&) = delete;
    ScheduledSends& operator=(const ScheduledSends&) = delete;

    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // After join(): the most that any send began after its time.
    std::chrono::duration<double> latest() const { return latest_; }
    // After join(): whether every send began within `slack` of its time.
    template <class Rep, class Period>
    bool kept(std::chrono::duration<Rep, Period> slack) const {
        return latest_ < slack;
    }

private:
    std::chrono::steady_clock::time_point start_;
    std::chrono::duration<double> latest_{0};
    std::thread thread_;
};

// Runs `attempt` until its board kept its schedule, at most three times, and
// returns the result of the last run. `attempt` sets up a fresh board and
// receive and returns a pair: its result, and whether the board kept its
// schedule (ScheduledSends::kept).
template <class Attempt>
auto onSchedule(Attempt attempt) {
    for (int run = 1;; ++run) {
        auto [result, kept] = attempt();
        if (kept || run == 3) return std::move(result);
    }
}

// onSchedule() for the usual run: open() makes a fresh transport, then
// send(i) goes out at every time of `at` while receive(transport) runs.
// Sends later than `slack` make the run count for nothing.
template <class Open, class Send, class Receive>
auto receiveOnSchedule(std::vector<std::chrono::milliseconds> at, std::chrono::milliseconds slack, Open open,
                       Send send, Receive receive) {
    return onSchedule([&] {
        auto transport = open();
        ScheduledSends sends(at, send);
        auto got = receive(*transport);
        sends.join();
        return std::pair(std::move(got), sends.kept(slack));
    });
}

}  // namespace ferrask::testsupport
