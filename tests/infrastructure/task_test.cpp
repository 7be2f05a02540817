// The capture task table: which frames reach which task, in both frame
// families, and the token hand-over between the capture thread and a receiver.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <atomic>
#include <thread>

#include <ferrask/infrastructure/jostrel.hpp>
#include <ferrask/infrastructure/task.hpp>
#include <ferrask/platform/errors.hpp>
#include "support/test_wire.hpp"

namespace fi = ferrask::infrastructure;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;

namespace {

const ts::MacAddress kPeer{0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};
const ts::MacAddress kOther{0x02, 0x00, 0x00, 0x00, 0x00, 0x0c};
const ts::MacAddress kHost{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

std::span<const std::uint8_t> mac(const ts::MacAddress& m) { return m; }

// A plain frame from `from` whose length field says `length`, carrying `payload`.
Bytes plain(const ts::MacAddress& from, std::uint16_t length, const Bytes& payload) {
    return ts::ethFrame(kHost, from, length, payload);
}

// An IPv4/UDP frame from `from`: bytes 38..40 hold `udp_length`, the payload
// starts at byte 42. Only the fields the scheduler reads are filled in.
Bytes udp(const ts::MacAddress& from, std::uint16_t udp_length, const Bytes& payload) {
    Bytes f(42 + payload.size(), 0);
    std::copy(kHost.begin(), kHost.end(), f.begin());
    std::copy(from.begin(), from.end(), f.begin() + 6);
    f[12] = 0x08;
    f[14] = 0x45;
    f[23] = 17;
    f[38] = static_cast<std::uint8_t>(udp_length >> 8);
    f[39] = static_cast<std::uint8_t>(udp_length & 0xFF);
    std::copy(payload.begin(), payload.end(), f.begin() + 42);
    return f;
}

}  // namespace

TEST(CaptureTask, CompleteTaskEmptiesItsEntry) {
    fi::TaskScheduler s;
    auto t = std::make_shared<fi::CaptureTask>(mac(kPeer), 70, 2);
    EXPECT_TRUE(s.registry(t));
    s.process(plain(kOther, 70, Bytes(70, 9)));  // another peer
    s.process(plain(kPeer, 71, Bytes(71, 9)));   // another type
    s.process(plain(kPeer, 70, Bytes(70, 1)));
    s.process(plain(kPeer, 70, Bytes(70, 2)));
    s.process(plain(kPeer, 70, Bytes(70, 3)));  // complete: dropped
    EXPECT_EQ(t->get_cache(), (std::vector<Bytes>{Bytes(70, 1), Bytes(70, 2)}));
    EXPECT_EQ(t->get_size(), 2);
    // The key is free again.
    EXPECT_TRUE(s.registry(std::make_shared<fi::CaptureTask>(mac(kPeer), 70, 1)));
}

TEST(CaptureTask, EndedTaskKeepsWhatItHasAndGivesItsKeyUp) {
    fi::TaskScheduler s;
    auto first = std::make_shared<fi::CaptureTask>(mac(kPeer), 70, 3);
    ASSERT_TRUE(s.registry(first));
    auto second = std::make_shared<fi::CaptureTask>(mac(kPeer), 70, 3);
    EXPECT_FALSE(s.registry(second));  // a live task holds the key
    s.process(plain(kPeer, 70, Bytes(70, 1)));
    const auto got = first->get_cache();
    EXPECT_EQ(got, std::vector<Bytes>{Bytes(70, 1)});
    EXPECT_TRUE(first->is_terminated());
    EXPECT_EQ(first->get_cache(), got);
    s.process(plain(kPeer, 70, Bytes(70, 2)));  // meets the ended task: dropped
    EXPECT_EQ(first->get_size(), 1);
    EXPECT_EQ(second->get_size(), 0);
    ASSERT_TRUE(s.registry(second));
    s.process(plain(kPeer, 70, Bytes(70, 3)));
    EXPECT_EQ(second->get_cache(), std::vector<Bytes>{Bytes(70, 3)});
    // A registration replaces an ended task directly, too.
    auto third = std::make_shared<fi::CaptureTask>(mac(kPeer), 70, 1);
    EXPECT_TRUE(s.registry(third));
}

// A task with spare room keeps its key once it has all its frames and keeps
// what comes meanwhile apart, up to its spare room; an extension takes those
// first, in arrival order. A new registration may still take the key.
TEST(CaptureTask, SpareRoomKeepsFramesForAnExtension) {
    fi::TaskScheduler s;
    auto t = std::make_shared<fi::CaptureTask>(mac(kPeer), 70, 2, std::nullopt, 2);
    ASSERT_TRUE(s.registry(t));
    for (std::uint8_t i = 1; i <= 5; ++i) s.process(plain(kPeer, 70, Bytes(70, i)));
    EXPECT_EQ(t->get_size(), 2);
    EXPECT_EQ(t->spare(), 2);
    EXPECT_EQ(t->dropped(), 1);  // the fifth: beyond the spare room
    EXPECT_EQ(t->awaitStored(2, 0), 2);
    EXPECT_EQ(t->take(), (std::vector<Bytes>{Bytes(70, 1), Bytes(70, 2)}));
    t->extend(1);
    EXPECT_EQ(t->get_size(), 3);
    EXPECT_EQ(t->spare(), 1);
    EXPECT_EQ(t->take(), std::vector<Bytes>{Bytes(70, 3)});
    t->extend(2);  // the last spare, then room for one frame still to come
    EXPECT_EQ(t->awaitStored(5, 0), 4);
    s.process(plain(kPeer, 70, Bytes(70, 6)));
    EXPECT_EQ(t->awaitStored(5, 0), 5);
    EXPECT_EQ(t->take(), (std::vector<Bytes>{Bytes(70, 4), Bytes(70, 6)}));
    EXPECT_THROW(fi::CaptureTask(mac(kPeer), 70, 1, std::nullopt, -1), ferrask::ValueError);

    // Full: a new registration takes the key; unfilled, it may not.
    s.process(plain(kPeer, 70, Bytes(70, 7)));
    EXPECT_EQ(t->spare(), 1);
    auto next = std::make_shared<fi::CaptureTask>(mac(kPeer), 70, 1, std::nullopt, 1);
    ASSERT_TRUE(s.registry(next));
    s.process(plain(kPeer, 70, Bytes(70, 8)));
    EXPECT_EQ(next->get_cache(), std::vector<Bytes>{Bytes(70, 8)});
    EXPECT_EQ(t->spare(), 1);
    auto unfilled = std::make_shared<fi::CaptureTask>(mac(kOther), 70, 2, std::nullopt, 2);
    ASSERT_TRUE(s.registry(unfilled));
    EXPECT_FALSE(s.registry(std::make_shared<fi::CaptureTask>(mac(kOther), 70, 1)));
}

struct ShortFrame {
    const char* name;
    bool tuvo;
    std::size_t frame_len;
    bool matches;
    friend void PrintTo(const ShortFrame& c, std::ostream* os) { *os << c.name; }
};

class ShortFrames : public ::testing::TestWithParam<ShortFrame> {};

TEST_P(ShortFrames, MatchOnlyWithTheWholeKey) {
    const auto& c = GetParam();
    Bytes frame = c.tuvo ? udp(kPeer, 8, {}) : plain(kPeer, 0, {});
    frame.resize(c.frame_len);
    auto check = [&](auto scheduler, auto task) {
        scheduler.registry(task);
        scheduler.process(frame);
        EXPECT_EQ(task->get_size(), c.matches ? 1 : 0);
        if (c.matches) {
            EXPECT_TRUE(task->get_cache()[0].empty());
        }
    };
    if (c.tuvo) {
        check(fi::TaskSchedulerTuvo{}, std::make_shared<fi::CaptureTaskTuvo>(mac(kPeer), 0, 1));
    } else {
        check(fi::TaskScheduler{}, std::make_shared<fi::CaptureTask>(mac(kPeer), 0, 1));
    }
}

INSTANTIATE_TEST_SUITE_P(CaptureTask, ShortFrames,
                         ::testing::Values(ShortFrame{"plain_13", false, 13, false},
                                           ShortFrame{"plain_14", false, 14, true},
                                           ShortFrame{"tuvo_39", true, 39, false},
                                           ShortFrame{"tuvo_40", true, 40, true},
                                           ShortFrame{"tuvo_42", true, 42, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureTask, UdpKeyCountsTheHeader) {
    fi::TaskSchedulerTuvo s;
    auto t = std::make_shared<fi::CaptureTaskTuvo>(mac(kPeer), 1024, 2);
    EXPECT_EQ(t->key()[6], 0x04);
    EXPECT_EQ(t->key()[7], 0x08);
    ASSERT_TRUE(s.registry(t));
    s.process(udp(kPeer, 1024, Bytes(1024, 1)));  // UDP length 1024: a payload of 1016
    s.process(udp(kPeer, 1032, Bytes(1024, 2)));
    s.process(udp(kOther, 1032, Bytes(1024, 3)));
    EXPECT_EQ(t->get_cache(), std::vector<Bytes>{Bytes(1024, 2)});
}

TEST(CaptureTask, LengthMustFitTheField) {
    EXPECT_NO_THROW(fi::CaptureTask(mac(kPeer), 65535, 1));
    EXPECT_THROW(fi::CaptureTask(mac(kPeer), 65536, 1), ferrask::OverflowError);
    EXPECT_THROW(fi::CaptureTask(mac(kPeer), -1, 1), ferrask::OverflowError);
    EXPECT_NO_THROW(fi::CaptureTaskTuvo(mac(kPeer), 65527, 1));
    EXPECT_THROW(fi::CaptureTaskTuvo(mac(kPeer), 65528, 1), ferrask::OverflowError);
    EXPECT_THROW(fi::CaptureTask(Bytes(5, 1), 70, 1), ferrask::ValueError);
    EXPECT_THROW(fi::CaptureTask(mac(kPeer), 70, -1), ferrask::ValueError);
}

TEST(CaptureTask, TaskForNoFrameStoresNothingAndFreesItsKey) {
    fi::TaskScheduler s;
    auto t = std::make_shared<fi::CaptureTask>(mac(kPeer), 70, 0);
    ASSERT_TRUE(s.registry(t));
    s.process(plain(kPeer, 70, Bytes(70, 1)));
    EXPECT_EQ(t->get_size(), 0);
    EXPECT_TRUE(s.registry(std::make_shared<fi::CaptureTask>(mac(kPeer), 70, 1)));
}

TEST(CaptureTask, TokensBoundEachWaitAndCancelEndsIt) {
    auto t = std::make_shared<fi::CaptureTask>(mac(kPeer), 70, 3);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(t->awaitTokens(3, 0.1), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
    t->cache(Bytes(70, 1));
    t->cache(Bytes(70, 2));
    EXPECT_EQ(t->awaitTokens(3, -1), 2);  // takes what is there without waiting
    EXPECT_EQ(t->awaitTokens(3, 0), 0);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        t->cancel();
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(t->awaitTokens(1, std::nullopt), 0);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_THROW(t->awaitTokens(1, std::nan("")), ferrask::ValueError);
}

TEST(CaptureTask, FramesFromTheCaptureThreadArriveInOrder) {
    constexpr int kFrames = 20000;
    fi::TaskScheduler s;
    auto t = std::make_shared<fi::CaptureTask>(mac(kPeer), 8, kFrames);
    ASSERT_TRUE(s.registry(t));
    std::thread capture([&] {
        Bytes payload(8);
        for (int i = 0; i < kFrames; ++i) {
            payload[0] = static_cast<std::uint8_t>(i);
            payload[1] = static_cast<std::uint8_t>(i >> 8);
            s.process(plain(i % 3 ? kPeer : kOther, 8, payload));
        }
    });
    std::int64_t tokens = 0;
    fi::PayloadList got;
    while (tokens < kFrames * 2 / 3) {
        const auto n = t->awaitTokens(kFrames, 2.0);
        if (n == 0) break;
        tokens += n;
        for (const auto p : t->take()) got.push_back(p);
    }
    capture.join();
    for (const auto p : t->take()) got.push_back(p);
    ASSERT_EQ(static_cast<std::int64_t>(got.size()), t->get_size());
    int expect = 1;
    for (const auto p : got) {
        EXPECT_EQ(p[0] | (p[1] << 8), expect & 0xFFFF);
        expect += expect % 3 == 2 ? 2 : 1;  // skips the other peer's frames
    }
}

TEST(CaptureTask, StoredWaitEndsOnTheSilenceAfterTheLastPayload) {
    using Clock = std::chrono::steady_clock;
    auto t = std::make_shared<fi::CaptureTask>(mac(kPeer), 70, 5);
    // Three payloads 60 ms apart, then nothing: a 3 s silence must not end
    // the wait between them (even when a loaded machine stretches the gaps),
    // and must end it after the last. The clock starts before the trickle
    // does, so the bound below holds however late the wait itself begins.
    const auto t0 = Clock::now();
    std::thread trickle([&] {
        for (int i = 1; i <= 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            t->cache(Bytes(70, static_cast<std::uint8_t>(i)));
        }
    });
    EXPECT_EQ(t->awaitStored(5, 3.0), 3);
    const auto waited = Clock::now() - t0;
    trickle.join();
    EXPECT_GE(waited, std::chrono::milliseconds(3180));  // third payload at 180 ms or later, then 3 s
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_EQ(t->take(), (std::vector<Bytes>{Bytes(70, 1), Bytes(70, 2), Bytes(70, 3)}));
    EXPECT_EQ(t->awaitStored(5, 0), 3);  // only looks
}

TEST(CaptureTask, StoredWaitEndsOnceAllAreThereOrOnCancel) {
    using Clock = std::chrono::steady_clock;
    auto t = std::make_shared<fi::CaptureTask>(mac(kPeer), 70, 2);
    std::thread feeder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        t->cache(Bytes(70, 1));
        t->cache(Bytes(70, 2));
        t->cache(Bytes(70, 3));  // beyond the count: not kept
    });
    auto t0 = Clock::now();
    EXPECT_EQ(t->awaitStored(2, 5.0), 2);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));  // woken, not timed out
    feeder.join();
    EXPECT_EQ(t->get_size(), 2);

    auto open = std::make_shared<fi::CaptureTask>(mac(kPeer), 70, 2);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        open->cancel();
    });
    t0 = Clock::now();
    EXPECT_EQ(open->awaitStored(2, std::nullopt), 0);
    canceller.join();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
    EXPECT_THROW(open->awaitStored(1, std::nan("")), ferrask::ValueError);
}

// A large batch: its room is mapped when the task is made, so the capture
// thread takes almost no page faults of its own; frames longer than their
// length field says make the buffer grow past its room, and every payload
// still arrives whole and in order.
TEST(CaptureTask, LargeBatchArrivesWholeIntoRoomMappedBeforehand) {
    constexpr int kFrames = 40000;
    constexpr int kLonger = 1000;  // the last ones: 3000 bytes where the key says 1024
    const auto size = [](int i) { return i < kFrames - kLonger ? std::size_t{1024} : std::size_t{3000}; };
    fi::TaskScheduler s;
    auto t = std::make_shared<fi::CaptureTask>(mac(kPeer), 1024, kFrames);
    ASSERT_TRUE(s.registry(t));
    long capture_faults = -1;
    std::thread capture([&] {
        rusage before{};
        getrusage(RUSAGE_THREAD, &before);
        for (int i = 0; i < kFrames; ++i) {
            if (i == kFrames - kLonger) {
                rusage after{};
                getrusage(RUSAGE_THREAD, &after);
                capture_faults = after.ru_minflt - before.ru_minflt;
            }
            Bytes payload(size(i), static_cast<std::uint8_t>(i >> 16));
            payload[0] = static_cast<std::uint8_t>(i);
            payload[1] = static_cast<std::uint8_t>(i >> 8);
            s.process(plain(kPeer, 1024, payload));
        }
    });
    EXPECT_EQ(t->awaitStored(kFrames, 5.0), kFrames);
    capture.join();
    const auto got = t->take();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(got[i].size(), size(i)) << i;
        ASSERT_EQ(got[i][0] | (got[i][1] << 8), i & 0xFFFF) << i;
        ASSERT_EQ(got[i].back(), static_cast<std::uint8_t>(i >> 16)) << i;
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)capture_faults;
    GTEST_SKIP() << "sanitizer shadow memory faults on its own";
#else
    fi::PayloadList probe;
    probe.reserve(1, std::size_t{8} << 20);
    if (!probe.prefault(0, std::size_t{8} << 20)) GTEST_SKIP() << "this system cannot map pages ahead";
    // 39 MB written: some 9750 pages, each a fault if it were not mapped.
    EXPECT_LT(capture_faults, 1500);
#endif
}

// A task that only bounds its life (a watch that takes whatever comes) keeps
// at most what it may hold: room for that, not for its count, and frames
// beyond it are dropped until the holder takes what it has. Its wait ends
// once it holds that many, or at its time-out counted from the call while
// frames keep coming.
TEST(CaptureTask, HeldPayloadsAreBoundedAndTheWaitEndsOnTime) {
    using Clock = std::chrono::steady_clock;
    constexpr std::int64_t kLife = std::int64_t{1} << 40;
    auto t = std::make_shared<fi::CaptureTask>(mac(kPeer), 50, kLife, 8);
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(t->cache(Bytes(50, static_cast<std::uint8_t>(i))));
    EXPECT_EQ(t->awaitStored(kLife, 5.0, true), 8);  // holds all it may: at once
    EXPECT_EQ(t->dropped(), 12);
    {
        const auto got = t->take();
        ASSERT_EQ(got.size(), 8u);
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(got[i][0], i);
        EXPECT_LE(got.byteCapacity(), 8u * 50u);
    }
    // Room again once taken.
    EXPECT_FALSE(t->cache(Bytes(50, 0xAA)));
    EXPECT_EQ(t->take().size(), 1u);

    // A payload every 20 ms never moves a deadline that counts from the call
    // (the trickle gives up after 20 s, so a wait it held would end late
    // rather than never).
    auto slow = std::make_shared<fi::CaptureTask>(mac(kPeer), 50, kLife, 1000);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        const auto begin = Clock::now();
        while (!stop && Clock::now() - begin < std::chrono::seconds(20)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            slow->cache(Bytes(50, 2));
        }
    });
    const auto t0 = Clock::now();
    slow->awaitStored(kLife, 0.2, true);
    const auto waited = Clock::now() - t0;
    stop = true;
    trickle.join();
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_LT(waited, std::chrono::seconds(5));
}
