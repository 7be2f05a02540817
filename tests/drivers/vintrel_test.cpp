// The slow-DAC driver on both hardware generations, against emulated boards
// on UDP loopback.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include "support/emulated_yarro.hpp"
#include "support/gtest/expect_error.hpp"
#include "support/gtest/yarro_test.hpp"
#include "support/udp_peer.hpp"
#include <ferrask/vintrel.hpp>

namespace fd = ferrask::drivers;
namespace fp = ferrask::platform;
namespace fy = ferrask::yarro;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using ferrask::Options;
using V = std::vector<double>;
using Kind = ts::YarroPacketKind;

namespace {

// Parameter: the platform version.
class SlowDac : public ts::YarroTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        ts::YarroTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The board comes first, since the driver constructor below looks up "vdac" by name. The
        // parameter decides which hardware generation is set up.
        startYarro("vdac", GetParam());
        // The caller's logger is replaced by the driver's own.
        dac = std::make_unique<fd::Vintrel>("vdac", Options{{"logger", foreign}});
        // The sink is attached after construction, so lines logged by the constructor are not in
        // it; tests that expect an empty log rely on this.
        dac->logger()->addHandler(sink);
    }
    void TearDown() override {
        // SetUp may have returned before a driver was built, hence the test for null. The sink has
        // to be detached before the reset, as the logger is reached through the driver.
        if (dac) dac->logger()->removeHandler(sink);
        dac.reset();
        ts::YarroTest::TearDown();
    }
    bool isOld() const { return std::string(GetParam()) == "v6"; }

    std::shared_ptr<fp::Logger> foreign = std::make_shared<fp::Logger>("someone-else", fp::levels::debug);
    std::shared_ptr<fp::CaptureSink> sink = std::make_shared<fp::CaptureSink>();
    std::unique_ptr<fd::Vintrel> dac;
};

TEST_P(SlowDac, PicksTheBoardClassByVersion) {
    // On "v6" the first board's UDP socket was closed before the second
    // bound the same host address, or the second could not have been built.
    EXPECT_EQ(dac->old() != nullptr, isOld());
    EXPECT_EQ(dac->current() != nullptr, !isOld());
    EXPECT_EQ(dac->handle().logger(), dac->logger());
    EXPECT_NE(dac->logger(), foreign);
    EXPECT_EQ(dac->logger()->name(), "vdac");
    // A wait for one packet that must time out: building the driver sends nothing.
    EXPECT_FALSE(emu->waitForCount(1, 0.1));
}

TEST_P(SlowDac, BiasGoesOutAtOnceOnCurrentHardwareAndAtPlayOnHardware1) {
    dac->setBias(1, 2.5);
    if (isOld()) {
        // On the old hardware a setter only changes stored state, so nothing may arrive until play
        // sends it.
        EXPECT_FALSE(emu->waitForCount(1, 0.15));
        dac->play();
        const auto got = exactly(1);
        EXPECT_EQ(got[0].kind, Kind::RegisterV1);
    } else {
        const auto got = exactly(1);
        EXPECT_EQ(got[0].kind, Kind::Register);
    }
    // Channel 1 of the driver is index 0 here. Both generations must leave the board in the same
    // state, although they use different packets and different moments to send them.
    EXPECT_EQ(emu->channels()[0], (ts::YarroChannelState{2, 262144, 0}));
}

TEST_P(SlowDac, ATriggerCountIsForCurrentHardwareOnly) {
    const V levels{1.0, 0.0}, lens{100, 200};
    if (isOld()) {
        EXPECT_THROW(dac->setDynamicBias(1, levels, lens, 5), ferrask::TypeError);
        // The refusal comes before any edit: had the bias or the mode been stored, the next play
        // would send a setting the caller was told had failed.
        EXPECT_FALSE(dac->old()->editor().state().dynamic_biases[0]);
        EXPECT_EQ(dac->old()->editor().state().modes[0], 0);
    } else {
        dac->setDynamicBias(1, levels, lens, 5);
        // Two packets, of which the memory contents come first.
        const auto got = exactly(2);
        EXPECT_EQ(got[0].kind, Kind::Memory);
        EXPECT_EQ(emu->channels()[0], (ts::YarroChannelState{1, 0, 5}));
    }
    // Waits for one packet more than the branch above accounted for, 1 on the old hardware and 3
    // on the current one, and expects the wait to time out.
    EXPECT_FALSE(emu->waitForCount(isOld() ? 1 : 3, 0.1));
}

TEST_P(SlowDac, ChannelOutOfRangeIsLoggedNotRaised) {
    EXPECT_NO_THROW(dac->setRunMode(9, 2));
    EXPECT_TRUE(sink->contains("[setMode]: 通道值参数值[9]超出范围[1,8]，跳过过本次设置"));
}

TEST_P(SlowDac, OpenWithAnAnsweringBoardAndReadbackShapes) {
    dac->open();
    EXPECT_EQ(sink->count("设备初始化成功，可以连接至设备"), 1u);
    // Confirms that open needed a single request, and lets it settle before the board's answers
    // are changed below.
    exactly(1);
    emu->setSettings({.hardware = isOld() ? ts::YarroHardware::V1 : ts::YarroHardware::Current, .version = 0,
                      .count = 0});
    const auto r = dac->readback();
    ASSERT_TRUE(r);
    if (isOld()) {
        // std::get throws when the variant holds another type, so these lines check the type as
        // well as the value: numbers and raw counts on the old board, a string and a number on the
        // current one.
        EXPECT_EQ(std::get<std::int64_t>(r->version), 0);
        EXPECT_EQ(std::get<fy::ReadbackResult::RawCount>(r->count), (fy::ReadbackResult::RawCount{}));
    } else {
        EXPECT_EQ(std::get<std::string>(r->version), "0");
        EXPECT_EQ(std::get<std::int64_t>(r->count), 0);
    }
}

TEST_P(SlowDac, ResetPacketPerHardware) {
    dac->reset();
    const auto got = exactly(1);
    if (isOld()) {
        EXPECT_EQ(got[0].data.size(), 86u);
        EXPECT_EQ(got[0].data[37], 1);
    } else {
        EXPECT_EQ(got[0].data, (Bytes{1, 0, 0, 0, 0, 0, 0}));
    }
}

TEST_P(SlowDac, OpenEdgesAndClose) {
    dac->open(false);
    EXPECT_FALSE(emu->waitForCount(1, 0.1));
    EXPECT_TRUE(sink->lines().empty());

    // With no tries allowed, open fails without sending anything, and still closes the handle as
    // any failed open does.
    EXPECT_TRUE(ts::errorText<ferrask::ConnectionError>([&] { dac->open(true, 0); })
                    .starts_with("无法连接至设备, 驱动程序关闭: board \""));
    EXPECT_TRUE(dac->handle().closed());
    EXPECT_EQ(emu->count(), 0u);
    // Closing again after the failed open is harmless and still logs its line.
    dac->close();
    EXPECT_TRUE(sink->contains("设备[vdac]关闭"));
}

TEST_P(SlowDac, ADeadTransportFailsEveryCallThatSends) {
    // Closes the transport underneath the driver, which goes on to be used as if it were open.
    dac->handle().close();
    // On the old hardware only these two send. Its setters would succeed on a closed transport, so
    // they are added for the current hardware alone.
    std::vector<std::function<void()>> calls = {[&] { dac->play(); }, [&] { dac->reset(); }};
    if (!isOld()) {
        // Current hardware plays from every setter.
        calls.push_back([&] { dac->setBias(1, 1.0); });
        calls.push_back([&] { dac->setOutput(2, false); });
        calls.push_back([&] { dac->setRunMode(3, 1); });
        calls.push_back([&] { dac->setDynamicBias(1, V{1.0, 0.0}, V{100, 200}); });
        calls.push_back([&] { dac->setDynamicBias(1, V{1.0, 0.0}, V{100, 200}, 3); });
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string text = ts::errorText<ferrask::ConnectionError>(calls[i]);
        EXPECT_TRUE(text.starts_with("Send packet to board-vdac failed, because of ")) << text;
    }
    // The line that reports a sent option must not be logged for a call that failed.
    EXPECT_FALSE(sink->contains(" option to vdac"));
    EXPECT_FALSE(emu->waitForCount(1, 0.15));
}

// The second argument turns the version into the test name suffix, so a failure shows the hardware
// generation directly.
INSTANTIATE_TEST_SUITE_P(Versions, SlowDac, ::testing::Values("v4", "v6"),
                         [](const auto& info) { return std::string(info.param); });

// Answers only the second readback: two requests, one success line. The
// current board waits 1 s for the first.
using SlowDacRetry = ts::YarroTest;

TEST_F(SlowDacRetry, SecondReadbackAnsweredOpensAfterTwoRequests) {
    // answer_from counts from 0: request 0 is ignored and request 1 gets the first answer.
    startYarro("vdac-retry", "v4", {.answer_from = 1});
    fd::Vintrel dac("vdac-retry");
    auto sink = std::make_shared<fp::CaptureSink>();
    dac.logger()->addHandler(sink);
    dac.open();
    EXPECT_TRUE(emu->settlesAt(2));
    EXPECT_EQ(emu->readbackRequests(), 2u);
    EXPECT_EQ(sink->count("设备初始化成功，可以连接至设备"), 1u);
    dac.logger()->removeHandler(sink);
}

}  // namespace
