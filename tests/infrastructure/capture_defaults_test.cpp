// The capture transport's batch receives called without a time-out on a veth
// test wire where the board stays silent: they give up after the capture
// transport's own 3 s, whether the call goes through the board's Transport
// reference or through plaskor itself.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <ferrask/infrastructure/plaskor.hpp>
#include <ferrask/platform/logging.hpp>
#include "support/gtest/network_test.hpp"
#include "support/udp_peer.hpp"

namespace fi = ferrask::infrastructure;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
using ferrask::Options;
using namespace std::chrono_literals;

namespace {

struct DefaultedBatch {
    const char* name;
    // The receive of five payloads of type 70, called without a time-out.
    fi::RecvBatch (*receive)(fi::plaskor& p);
};

const DefaultedBatch kDefaultedBatches[] = {
    {"BatchThroughTransport", [](fi::plaskor& p) { return static_cast<fi::Transport&>(p).recv_batch_by_type(70, 5); }},
    {"BatchThroughPlaskor", [](fi::plaskor& p) { return p.recv_batch_by_type(70, 5); }},
    {"IntoThroughTransport",
     [](fi::plaskor& p) {
         fi::RecvBatch b;
         static_cast<fi::Transport&>(p).recv_batch_into(b, 70, 5);
         return b;
     }},
    {"IntoThroughPlaskor",
     [](fi::plaskor& p) {
         fi::RecvBatch b;
         p.recv_batch_into(b, 70, 5);
         return b;
     }},
};

void PrintTo(const DefaultedBatch& b, std::ostream* os) { *os << b.name; }

class CaptureDefaultWait : public ts::WireTest, public ::testing::WithParamInterface<DefaultedBatch> {};

}  // namespace

TEST_P(CaptureDefaultWait, BatchWithoutTimeOutGivesUpAfterThreeSeconds) {
    auto logger = std::make_shared<fp::Logger>("capture-defaults-test", fp::levels::warning);
    auto sink = std::make_shared<fp::CaptureSink>();
    logger->addHandler(sink);
    fi::plaskor p(ts::bytesOf(wire().peerEnd().mac), wire().hostEnd().name, Options{{"logger", logger}});
    p.run();
    // A receive that waits without limit is ended by the close, which shows
    // in the time taken.
    std::mutex mu;
    std::condition_variable_any cv;
    std::jthread guard([&](std::stop_token stop) {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, stop, 60s, [] { return false; }) && !stop.stop_requested()) p.close();
    });
    const auto t0 = std::chrono::steady_clock::now();
    const fi::RecvBatch got = GetParam().receive(p);
    const double waited = ts::secondsSince(t0);
    guard.request_stop();
    guard.join();
    EXPECT_EQ(got.count, 0);
    EXPECT_TRUE(got.payloads.empty());
    EXPECT_GE(waited, 2.5);
    EXPECT_LE(waited, 30.0);
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"WARNING 5 pkts should be captured, but only 0 captured"});
}

INSTANTIATE_TEST_SUITE_P(Capture, CaptureDefaultWait, ::testing::ValuesIn(kDefaultedBatches),
                         [](const auto& info) { return std::string(info.param.name); });
