// The property-style slow-DAC driver against an emulated board on UDP
// loopback.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <ferrask/lvintrel.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include "support/emulated_yarro.hpp"
#include "support/gtest/expect_error.hpp"
#include "support/gtest/yarro_test.hpp"
#include "support/udp_peer.hpp"

namespace fd = ferrask::drivers;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using ferrask::Options;
using Kind = ts::YarroPacketKind;
using P = fd::LVintrel::Property;

namespace {

// Gives each test a fresh driver bound to an emulated board of the same name, with a sink that
// captures what the driver logs. The counts passed to exactly() are totals since the start of the
// test, not packets since the last call.
class PropertyDac : public ts::YarroTest {
protected:
    void SetUp() override {
        ts::YarroTest::SetUp();
        // A skip or fatal failure in the base SetUp leaves that function alone, so without this
        // check the driver would be built with no board behind it.
        if (IsSkipped() || HasFatalFailure()) return;
        startYarro("ldac");
        dac = std::make_unique<fd::LVintrel>("ldac");
        // Attached after construction, so the sink holds nothing the constructor may have logged.
        dac->logger()->addHandler(sink);
    }
    void TearDown() override {
        // The driver is null when SetUp returned early. The logger is found by name and may
        // outlive the driver, so the sink is taken off before the driver goes.
        if (dac) dac->logger()->removeHandler(sink);
        dac.reset();
        ts::YarroTest::TearDown();
    }

    std::shared_ptr<fp::CaptureSink> sink = std::make_shared<fp::CaptureSink>();
    std::unique_ptr<fd::LVintrel> dac;
};

TEST_F(PropertyDac, NewDriverReadsItsDefaultsWithoutTraffic) {
    EXPECT_EQ(dac->logger()->level(), fp::levels::info);
    EXPECT_EQ(dac->handle().logger(), dac->logger());
    for (std::int64_t ch = 1; ch <= 8; ++ch) {
        // A property is a variant, so the kind counts as well as the number: 5.0 is a double, and
        // an unset waveform reads as monostate.
        EXPECT_EQ(dac->read("Amplitude", ch), P(5.0));
        EXPECT_EQ(dac->read("Offset", ch), P(0.0));
        EXPECT_EQ(dac->read("Output", ch), P(true));
        EXPECT_EQ(dac->read("Waveform", ch), P(std::monostate{}));
    }
    EXPECT_FALSE(emu->waitForCount(1, 0.1));
}

// A write goes out as two register packets, and the clamped level, not the one asked for, is what
// the board gets and what read returns.
TEST_F(PropertyDac, OffsetIsClampedStoredAndPlayedTwice) {
    dac->write("Offset", 7.2, 2);
    const auto got = exactly(2);
    for (const auto& p : got) {
        EXPECT_EQ(p.kind, Kind::Register);
        EXPECT_EQ(p.data[0], 2);
        EXPECT_EQ(p.data[1], 2);
    }
    // Channels count from 1 but this list from 0, so channel 2 is entry 1. The level is a signed
    // 20-bit code: 5.0 gives the highest, 0x7FFFF, and -5.0 the lowest, -0x80000.
    EXPECT_EQ(emu->channels()[1].bias, 0x7FFFF);
    EXPECT_EQ(dac->read("Offset", 2), P(5.0));

    // An integer is taken for this property and read back as a double. With no channel given,
    // channel 1 is meant.
    dac->write("Offset", std::int64_t{-5});
    exactly(4);
    EXPECT_EQ(emu->channels()[0], (ts::YarroChannelState{2, -0x80000, 0}));
    EXPECT_EQ(dac->read("Offset"), P(-5.0));
}

TEST_F(PropertyDac, OffsetCheckClampsInclusively) {
    struct Case {
        double in, out;
    };
    for (const Case c : {Case{-6, -5}, Case{5, 5}, Case{-5, -5}, Case{5.0001, 5}, Case{1.25, 1.25}, Case{HUGE_VAL, 5}})
        EXPECT_EQ(dac->offset_check(c.in), c.out) << c.in;
    // NaN compares false with both limits, so clamping alone would let it through. It has to be
    // refused outright, and the stored level stays as it was.
    EXPECT_THROW(dac->write("Offset", std::nan("")), ferrask::ValueError);
    EXPECT_EQ(dac->read("Offset"), P(0.0));
}

TEST_F(PropertyDac, StoredOnlyPropertiesAndUnknownNamesSendNothing) {
    dac->write("Amplitude", 2.0, 3);
    dac->write("Waveform", std::vector<double>{0.0, 0.5, -1.0}, 4);
    // Names are case-sensitive: this is not "Offset", whose value is still 0.0 below. Writing an
    // unknown name is ignored without an error.
    dac->write("offset", 1.0);
    dac->write("Marker1", std::int64_t{1});
    EXPECT_EQ(dac->read("Amplitude", 3), P(2.0));
    EXPECT_EQ(dac->read("Waveform", 4), P(std::vector<double>{0.0, 0.5, -1.0}));
    // An unknown name reads as no value at all, unlike a known property that is merely unset,
    // which reads as monostate.
    EXPECT_FALSE(dac->read("Marker1"));
    EXPECT_EQ(dac->read("Offset"), P(0.0));
    EXPECT_FALSE(emu->waitForCount(1, 0.15));
}

TEST_F(PropertyDac, OutputSwitchesTheChannelAndPlaysTwice) {
    dac->write("Output", false, 4);
    const auto got = exactly(2);
    for (const auto& p : got) {
        EXPECT_EQ(p.data[0], 4);
        // Byte 1 is 0 for a channel switched off, where setting an offset sends 2.
        EXPECT_EQ(p.data[1], 0);
    }
    EXPECT_EQ(dac->read("Output", 4), P(false));
}

TEST_F(PropertyDac, ChannelsOutsideOneToEightAreRefusedBeforeAnything) {
    // The values lie on both sides of the range. Amplitude is refused too, although it is only
    // stored and would never reach the board.
    for (std::int64_t ch : {0, -1, 9}) {
        EXPECT_THROW(dac->read("Offset", ch), ferrask::IndexError) << ch;
        EXPECT_THROW(dac->write("Offset", 1.0, ch), ferrask::IndexError) << ch;
        EXPECT_THROW(dac->write("Output", false, ch), ferrask::IndexError) << ch;
        EXPECT_THROW(dac->write("Amplitude", 1.0, ch), ferrask::IndexError) << ch;
    }
    // The highest valid channel still holds its defaults, so no refused write landed in it.
    EXPECT_EQ(dac->read("Offset", 8), P(0.0));
    EXPECT_EQ(dac->read("Amplitude", 8), P(5.0));
    EXPECT_FALSE(emu->waitForCount(1, 0.15));
}

TEST_F(PropertyDac, ValuesOfTheWrongKindAreRefused) {
    // A bool is not taken as the number 1 here, though an integer is accepted, and 1.0 is not
    // taken as true below.
    EXPECT_THROW(dac->write("Offset", true), ferrask::TypeError);
    EXPECT_THROW(dac->write("Output", 1.0), ferrask::TypeError);
    EXPECT_THROW(dac->write("Waveform", 0.5), ferrask::TypeError);
    EXPECT_FALSE(emu->waitForCount(1, 0.1));
}

// Switches every channel off (8 packets), plays and resets.
void expectOpeningSequence(const std::vector<ts::YarroPacket>& got, std::size_t from) {
    // The exact size guards the indexing below and also proves that nothing follows the reset: 8 +
    // 1 + 1 packets after the first `from`.
    ASSERT_EQ(got.size(), from + 10);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(got[from + i].kind, Kind::Register);
        EXPECT_EQ(got[from + i].data[0], i + 1);
        EXPECT_EQ(got[from + i].data[1], 0);
    }
    EXPECT_EQ(got[from + 8].kind, Kind::Register);
    EXPECT_EQ(got[from + 9].kind, Kind::ResetReadback);
    EXPECT_EQ(got[from + 9].data[0], 1);
}

TEST_F(PropertyDac, OpenReadsBackThenSwitchesOffPlaysAndResets) {
    dac->open();
    const auto got = exactly(11);
    // The readback comes first, marked by the 1 in byte 3, so an absent board is noticed before
    // any channel is changed.
    EXPECT_EQ(got[0].data, (Bytes{0, 0, 0, 1, 0, 0, 0}));
    expectOpeningSequence(got, 1);
    EXPECT_TRUE(sink->contains("设备初始化成功，可以连接至设备"));
    // Opening switches the channels off on the board but leaves the stored property alone, so the
    // two differ until Output is written.
    EXPECT_EQ(dac->read("Output", 1), P(true));
    EXPECT_EQ(emu->resets(), 1u);

    dac->close();
    // Closing adds two resets to the 11 packets of opening.
    const auto closing = exactly(13);
    EXPECT_EQ(closing[11].data[0], 1);
    EXPECT_EQ(closing[12].data[0], 1);
    EXPECT_TRUE(dac->closed());
    EXPECT_TRUE(dac->handle().closed());
    dac->close();  // again: nothing more
    EXPECT_FALSE(emu->waitForCount(14, 0.1));
}

TEST_F(PropertyDac, OpenWithoutReadbackSkipsTheCheckOnly) {
    // The board stays silent, so this passes only if none of the ten packets waits for an answer.
    emu->setSettings({.silent = true});
    dac->open(false);
    const auto got = exactly(10);
    expectOpeningSequence(got, 0);
    EXPECT_FALSE(sink->contains("设备初始化成功"));
    EXPECT_EQ(emu->readbackRequests(), 0u);
}

TEST_F(PropertyDac, SilentBoardClosesTheDriverAndRaises) {
    emu->setSettings({.silent = true});
    EXPECT_TRUE(ts::errorText<ferrask::ConnectionError>([&] { dac->open(); })
                    .starts_with("无法连接至设备, 驱动程序关闭: board \""));
    // One readback, then the two resets of closing: the readback is not repeated, and no channel
    // is touched.
    const auto got = exactly(3);
    EXPECT_EQ(got[0].data[3], 1);  // the readback
    EXPECT_EQ(got[1].data[0], 1);  // two resets
    EXPECT_EQ(got[2].data[0], 1);
    EXPECT_TRUE(dac->handle().closed());
}

TEST_F(PropertyDac, ADeadTransportFailsTheWritesThatSendAndKeepsTheirValues) {
    // Closes the transport underneath the driver, which still believes itself open.
    dac->handle().close();
    const std::string lost = "Send packet to board-ldac failed, because of ";
    std::string text = ts::errorText<ferrask::ConnectionError>([&] { dac->write("Offset", 1.5, 2); });
    EXPECT_TRUE(text.starts_with(lost)) << text;
    text = ts::errorText<ferrask::ConnectionError>([&] { dac->write("Output", false, 3); });
    EXPECT_TRUE(text.starts_with(lost)) << text;
    text = ts::errorText<ferrask::ConnectionError>([&] { dac->play(); });
    EXPECT_TRUE(text.starts_with(lost)) << text;
    // The value is stored after the send succeeds, so a failed write leaves the old one: entry 1
    // is channel 2, and entry 2 below is channel 3.
    EXPECT_EQ(dac->offsets()[1], 0.0) << "a level the board never got is not stored";
    EXPECT_TRUE(dac->outputs()[2]);
    text = ts::errorText<ferrask::ConnectionError>([&] { dac->close(); });
    EXPECT_TRUE(text.starts_with(lost)) << text;
    // Closing reports the failed send but still marks the driver closed.
    EXPECT_TRUE(dac->closed());
    EXPECT_FALSE(emu->waitForCount(1, 0.15));
}

TEST(PropertyDacLogger, AnExistingLoggerWithoutHandlersIsRefused) {
    auto [created, logger] = fp::getLogger("ldac-bare");
    // Loggers are shared by name, so the test needs a name that nothing else in the program has
    // used.
    ASSERT_TRUE(created);
    for (const auto& h : logger->handlers()) logger->removeHandler(h);
    EXPECT_EQ(ts::errorText<ferrask::ValueError>([] { fd::LVintrel("ldac-bare"); }),
              "Problem creating logger for ldac-bare");
}

}  // namespace
