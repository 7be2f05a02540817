/*
 * Exercises a worker pool through the futures it returns: results and exceptions, tasks that must
 * overlap, and both ways of closing. Promises and a latch fix the order of events, so a test can
 * tell which task is running and which is still queued before it closes the pool.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <vector>

#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/pool.hpp>
#include "support/gtest/expect_error.hpp"

namespace ts = ferrask::testsupport;
using ferrask::platform::ThreadPool;
using namespace std::chrono_literals;

TEST(ThreadPool, ReturnsValuesAndRethrowsTaskErrors) {
    ThreadPool pool(2);
    auto ok = pool.submit([] { return 42; });
    auto bad = pool.submit([]() -> int { throw ferrask::ValueError("task failed"); });
    auto other = pool.submit([] { throw std::runtime_error("plain"); });
    EXPECT_EQ(ok.get(), 42);
    ts::expectError<ferrask::ValueError>([&] { bad.get(); }, "task failed");
    EXPECT_THROW(other.get(), std::runtime_error);
    // The first get() used up the future, so it is no longer valid, and a second get() throws
    // instead of returning 42 again.
    EXPECT_FALSE(ok.valid());
    EXPECT_THROW(ok.get(), std::future_error);
    // The error outlives the future it came through.
    for (int i = 0; i < 20; ++i) {
        ts::expectError<ferrask::KeyError>([&] { pool.submit([] { throw ferrask::KeyError("gone"); }).get(); }, "gone");
    }
}

// Every worker must be able to block at once: a capture's senders wait on
// each other only through the board, never through the pool.
TEST(ThreadPool, AllWorkersRunAtOnce) {
    constexpr int n = 4;
    ThreadPool pool(n);
    std::latch all_in(n);
    std::vector<ferrask::platform::Future<void>> done;
    // Each task counts the latch down and then blocks until all four have arrived, so with fewer
    // than four threads running together none of them could return.
    for (int i = 0; i < n; ++i) done.push_back(pool.submit([&] { all_in.arrive_and_wait(); }));
    for (auto& f : done) ASSERT_TRUE(f.wait_for(5.0));
}

TEST(ThreadPool, CloseRunsQueuedTasksThenRefusesNewOnes) {
    std::atomic<int> ran = 0;
    std::vector<ferrask::platform::Future<void>> done;
    ThreadPool pool(1);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    // The single worker is held here until the gate opens, so the five tasks below pile up behind
    // it. close() must return only after the backlog has run, which gives 1 + 5 = 6.
    done.push_back(pool.submit([open, &ran] { open.wait(); ++ran; }));
    for (int i = 0; i < 5; ++i) done.push_back(pool.submit([&ran] { ++ran; }));
    gate.set_value();
    pool.close();
    EXPECT_EQ(ran, 6);
    ts::expectError<ferrask::ValueError>([&] { pool.submit([] {}); }, "cannot schedule new futures after shutdown");
    pool.close();  // again: nothing
}

TEST(ThreadPool, DroppedTasksBreakTheirFutures) {
    ThreadPool pool(1);
    std::promise<void> gate;
    std::promise<void> started;
    auto running = pool.submit([&] {
        started.set_value();
        gate.get_future().wait();
        return 1;
    });
    auto queued = pool.submit([] { return 2; });
    // Only once the worker has entered the first task is it certain that the second one is still
    // queued and is the one close(true) drops.
    started.get_future().wait();
    // The gate is opened from another thread because this one is about to enter close(true) while
    // the task still runs. The pause gives close(true) time to drop the queued task before the
    // worker is free to take it.
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        gate.set_value();
    });
    pool.close(true);
    opener.join();
    EXPECT_EQ(running.get(), 1);
    // A task dropped without running leaves its future with a broken promise, which get() reports
    // as std::future_error rather than blocking.
    EXPECT_THROW(queued.get(), std::future_error);
}

TEST(ThreadPool, RefusesZeroWorkers) { EXPECT_THROW(ThreadPool(0), ferrask::ValueError); }
