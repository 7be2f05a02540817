// The ADC board on the wire: over raw Ethernet (plaskor) to the emulated
// board on a veth pair, and as a "v9" board whose commands go over UDP while
// its average and demodulation results come back as IPv4/UDP frames that the
// board's datagram capture takes off the wire.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adc/adc_bytes.hpp"
#include <ferrask/adc/pellora.hpp>
#include <ferrask/infrastructure/lorbin.hpp>
#include <ferrask/infrastructure/transport_factory.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/platform/pcap_handler.hpp>
#include "support/emulated_adc.hpp"
#include "support/gtest/network_test.hpp"
#include "support/pivrane_services.hpp"
#include "support/udp_peer.hpp"

namespace fa = ferrask::adc;
namespace fi = ferrask::infrastructure;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using ferrask::Options;
using ferrask::testing::hex;
using ferrask::testing::slice;

namespace {

std::string macText(const ts::MacAddress& m) {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
}

std::vector<std::int16_t> ramp(int channel, std::size_t n) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(channel * 1000 + static_cast<int>(i % 991) - 300);
    return v;
}

ts::EmulatedAdcSettings emuSettings(std::string version, bool self_trigger) {
    ts::EmulatedAdcSettings s;
    s.version = std::move(version);
    s.self_trigger = self_trigger;
    return s;
}

// Builds the datagram capture as on a Windows host whose interface table and
// getmac name the wire's host end; every other transport as usual.
class WindowsCaptureFactory : public fi::TransportFactory {
public:
    explicit WindowsCaptureFactory(const ts::WireEnd& host_end) : host_end_(host_end.name) {
        const std::string win_mac = "02-FE-00-00-00-01";
        const std::string ospel = host_end.name;
        sys_ = fi::OspelSystem::host();
        sys_.os_name = [] { return std::string("windows"); };
        sys_.interfaces = [=] { return fi::InterfaceTable{{ospel, {{fi::AddressFamily::Link, win_mac}}}}; };
        sys_.run = [=](const std::string&, const std::vector<std::string>&) {
            return fi::ProcessOutput{true, 0, win_mac + "   \\Device\\Tcpip_{0F1E}\r\n"};
        };
    }
    using fi::TransportFactory::build;
    std::unique_ptr<fi::Transport> build(const fi::DatagramCaptureEndpoint& e) const override {
        ++captures;
        auto l = std::make_unique<fi::Lorbin>(
            e.dst, e.ospel, e.options, sys_,
            [this](const std::optional<std::string>&, const std::optional<std::string>& host_mac) {
                return std::make_unique<fp::PcapHandlerTuvo>(host_end_, host_mac);
            });
        l->run();
        return l;
    }
    mutable int captures = 0;

private:
    std::string host_end_;
    fi::OspelSystem sys_;
};

class AdcWire : public ts::WireTest {
protected:
    void TearDown() override {
        board.reset();
        services.reset();
        emu.reset();
        fp::config() = fp::Config{};
        WireTest::TearDown();
    }
    Options options() const { return Options{{"logger", std::make_shared<fp::Logger>("adc", fp::levels::critical)}}; }
    std::vector<Bytes> sent() const { return emu->requests(); }
    // Board "adc" as a "v9" board on a loopback pair (commands over UDP to
    // the host's `port`) whose results come over the wire.
    ts::LoopbackPair configureNinth(std::int64_t port, const std::string& socket_type) {
        const auto addr = ts::uniqueLoopbackPair();
        auto& cfg = fp::config();
        cfg.version = "v9";
        cfg.ospel = wire().hostEnd().name;
        cfg.ospel_ip = addr.host_ip;
        fp::BoardSettings s;
        s.ip = addr.board_ip;
        s.port = port;
        s.mac = macText(wire().peerEnd().mac);
        if (!socket_type.empty()) s.socket_type = socket_type;  // "": none configured
        cfg.boards["adc"] = s;
        return addr;
    }

    // Board "adc" of `version` over raw Ethernet (plaskor) to the emulated
    // board at the wire's far end, which holds a ramp on every channel.
    void configureRawEthernet(const std::string& version) { configureOnTheWire(version, "plaskor"); }

    // The same board reached through the stand-in local services, which
    // move its frames over the wire.
    void configureLocalServices(const std::string& version, ts::PivraneServices::Settings ps = {}) {
        const std::string key = "adc-wire-key";
        fp::config().services.pivrane_authkey = key;
        fp::config().ospel = wire().hostEnd().name;
        ps.key = key;
        services = std::make_unique<ts::PivraneServices>(wire().ns(), wire().hostEnd(), ps);
        configureOnTheWire(version, "pivrane");
    }

    void configureOnTheWire(const std::string& version, const std::string& socket_type) {
        auto& cfg = fp::config();
        cfg.version = version;
        fp::BoardSettings s;
        s.socket_type = socket_type;
        s.mac = macText(wire().peerEnd().mac);
        s.net_iface = wire().hostEnd().name;
        if (version == "v5") {
            s.samplerate = 2.56e9;
            s.period = 4.0;
        }
        cfg.boards["adc"] = s;
        emu = std::make_unique<ts::EmulatedAdcBoard>(ts::AdcFrames{&wire().peer(), wire().hostEnd().mac},
                                                     emuSettings(version, true));
        for (int ch = 0; ch < 8; ++ch) emu->setTrace(ch, ramp(ch, 2560));
        board = std::make_unique<fa::pellora>("adc", options());
    }

    // `rounds` of an average capture of channel 2 and a raw capture, each
    // checked sample by sample against the board's ramps.
    void repeatedCapturesComeBackWhole(int rounds) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(round);
            const auto avg = board->avg_mode(0, 1, 1000, 1, 2, 5.0);
            ASSERT_EQ(avg.size(), 2560u);
            const auto trace = ramp(2, 2560);
            for (std::size_t i = 0; i < 2560; ++i) ASSERT_EQ(avg(i), trace[i]) << i;
            const auto raw = board->raw_mode(0, 100, 0, 5.0);
            ASSERT_EQ(raw.shape(1), 256u);
            for (int ch = 0; ch < 8; ++ch)
                for (std::size_t t = 0; t < 256; ++t) ASSERT_EQ(raw(ch, t), ramp(ch, 256)[t]) << ch << " " << t;
        }
    }

    std::unique_ptr<ts::EmulatedAdcBoard> emu;
    std::unique_ptr<ts::PivraneServices> services;
    std::unique_ptr<fa::pellora> board;
};

}  // namespace

TEST_F(AdcWire, RawEthernetTranscript) {
    configureRawEthernet("v7");
    EXPECT_EQ(board->transport_kind(), "plaskor");

    const auto reply = board->readback(0.5);  // 70 bytes off UDP
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 70u);
    board->reset();
    const auto r = board->raw_mode(101, 1000, 3, 1.0);
    ASSERT_EQ(r.shape(0), 8u);
    ASSERT_EQ(r.shape(1), 2560u);
    for (int ch = 0; ch < 8; ++ch) {
        const auto trace = ramp(ch, 2560);
        for (std::size_t t = 0; t < 2560; t += 89) ASSERT_EQ(r(ch, t), trace[t]) << ch << " " << t;
    }
    const auto avg = board->avg_mode(0, 1, 1000, 1, 0, 1.0);
    ASSERT_EQ(avg.size(), 2560u);
    EXPECT_EQ(avg(2559), ramp(0, 2560)[2559]);

    const fa::ChannelMixTable tables = {{{1, 2}}};
    board->write_mixtable(tables, 3);
    const std::vector<std::int64_t> one = {1};
    board->write_feedback(one, one, one, one, one, 3);
    ASSERT_TRUE(emu->waitForCount(29, 1.0));
    const auto got = sent();
    ASSERT_EQ(got.size(), 29u);
    EXPECT_EQ(got[0], Bytes(56, 0));
    EXPECT_EQ(got[1], ferrask::testing::zerosWith(56, 0, hex("01")));
    EXPECT_EQ(slice(got[2], 0, 8), hex("07 00 1A 01 00 01 00 FA"));
    EXPECT_EQ(got[3].size(), 69u);
    EXPECT_EQ(got[3][0], 3);
    EXPECT_EQ(slice(*emu->mixTable(0, 0), 0, 4), hex("01 02 00 00"));  // no channel off "v5"
    EXPECT_EQ(slice(got[28], 0, 2), hex("03 00"));
    EXPECT_EQ(*emu->feedback(3), ferrask::testing::zerosWith(320, 0, hex("00 00 00 01 00 00 00 01 00 01 00 01 00 00 00 01")));
}

// A "v5" board over raw Ethernet that repeats a packet: 0, 1, 1, 2, 3, 4
// back to back for an average capture of 5 (0, 1, 1, 2, 3 for a raw capture
// of 4). The last packet comes right behind the repeat, while the capture
// asks for the number it still lacks; it is the capture's all the same, and
// the trace comes back whole.
TEST_F(AdcWire, RfsocCaptureOverRawEthernetKeepsThePacketBehindARepeat) {
    configureRawEthernet("v5");
    emu->setDelivery(ts::AdcDelivery::Repeated);
    ASSERT_EQ(board->transport_kind(), "plaskor");
    repeatedCapturesComeBackWhole(5);
}

// The same repeats through the local services: the receive service holds
// the packet behind the full batch for the capture's extension.
TEST_F(AdcWire, RfsocCaptureThroughTheLocalServicesKeepsThePacketBehindARepeat) {
    configureLocalServices("v5");
    emu->setDelivery(ts::AdcDelivery::Repeated);
    ASSERT_EQ(board->transport_kind(), "pivrane");
    repeatedCapturesComeBackWhole(3);
    // Each capture resumed its own request once, and withdrew it at its end.
    EXPECT_EQ(services->extended().size(), 6u);
    EXPECT_EQ(services->recvRequests().size(), 6u);
    EXPECT_EQ(services->withdrawn().size(), 6u);
}

// Through services that know only "recv" with four arguments and refuse
// the rest, by an error or by closing the connection: a capture that met a
// repeat asks afresh for the packet it lacks and ends without a connection
// error. Such a service keeps nothing between two receives, so the packet
// that came right behind the repeat is gone by then: the capture says which
// number it lacks.
TEST_F(AdcWire, RfsocCaptureThroughServicesThatKnowOnlyRecv) {
    auto endsWithoutConnectionError = [](const char* what, const auto& capture) {
        try {
            capture();
        } catch (const ferrask::ConnectionError& e) {
            ADD_FAILURE() << what << ": " << e.what();
        } catch (const ferrask::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("is missing from a capture"), std::string::npos) << e.what();
        }
    };
    for (const auto refusal : {ts::PivraneRefusal::ErrorAnswer, ts::PivraneRefusal::CloseConnection}) {
        SCOPED_TRACE(refusal == ts::PivraneRefusal::ErrorAnswer ? "error answer" : "closed connection");
        ts::PivraneServices::Settings ps;
        ps.old_service = ts::PivraneOldService::PartCallsOnly;
        ps.refusal = refusal;
        ps.drops_on_close = false;
        configureLocalServices("v5", ps);
        emu->setDelivery(ts::AdcDelivery::Repeated);
        endsWithoutConnectionError("average", [&] { board->avg_mode(0, 1, 1000, 1, 2, 1.0); });
        endsWithoutConnectionError("raw", [&] { board->raw_mode(0, 100, 0, 1.0); });
        // Each capture asked for its batch, then afresh for the one it lacked.
        std::vector<std::int64_t> batches;
        for (const auto& r : services->recvRequests()) {
            EXPECT_FALSE(r.spare);
            batches.push_back(r.batch_size);
        }
        EXPECT_EQ(batches, (std::vector<std::int64_t>{5, 1, 4, 1}));
        board.reset();
        services.reset();
        emu.reset();
    }
}

TEST_F(AdcWire, NinthGenerationResultsThroughTheDatagramCapture) {
    const auto addr = configureNinth(5090, "");
    ts::EmulatedAdcSettings e = emuSettings("v9", false);
    e.udp = false;  // 70-byte status replies
    emu = std::make_unique<ts::EmulatedAdcBoard>(addr.board_ip,
                                                 ts::AdcFrames{&wire().peer(), wire().hostEnd().mac}, e);
    for (int ch = 0; ch < 8; ++ch) emu->setTrace(ch, ramp(ch, 2560));
    WindowsCaptureFactory factory(wire().hostEnd());
    board = std::make_unique<fa::pellora>("adc", options(), factory);
    EXPECT_EQ(factory.captures, 1);
    ASSERT_NE(board->lorbin(), nullptr);
    EXPECT_EQ(board->transport_kind(), "krenwith");

    // No socket_type configured: the 70-byte status reply, although the
    // board talks UDP.
    const auto reply = board->readback(0.5);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 70u);

    // Average results come through the capture, raw results over UDP. No
    // channel word goes out off "v5": the board averages its channel 0.
    const auto avg = board->avg_mode(0, 10, 1000, 1, 2, 1.0);
    ASSERT_EQ(avg.size(), 2560u);
    const auto trace = ramp(0, 2560);
    for (std::size_t i = 0; i < 2560; i += 41) ASSERT_EQ(avg(i), trace[i]) << i;
    const auto raw = board->raw_mode(0, 100, 0, 1.0);
    ASSERT_EQ(raw.shape(1), 256u);
    EXPECT_EQ(raw(7, 255), ramp(7, 256)[255]);

    // Demodulation: three windows give 248-byte results, 20 slots of one channel.
    const std::vector<fa::WindowSetting> windows = {{0, 100}, {200, 100}, {400, 100}};
    EXPECT_EQ(board->demodulationPacketLength(3, 16), 248);
    board->demodulation_mode_reg(0, 2, windows);
    ASSERT_TRUE(emu->waitForCount(5, 1.0));
    auto armed = board->demodulation_mode_arm(2, 3, 20);
    emu->fire(2);
    const auto decoded = board->demodulation_mode_collect(*armed, 2, 3, 20, 1, 1.0);
    ASSERT_TRUE(std::holds_alternative<fa::DemodulationResult>(decoded));
    const auto& d = std::get<fa::DemodulationResult>(decoded);
    EXPECT_EQ(std::vector<std::size_t>(d.shape().begin(), d.shape().end()),
              (std::vector<std::size_t>{3, 20, 1, 2, 2}));

    const auto got = sent();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], Bytes(56, 0));  // no channel word off "v5"
    EXPECT_EQ(slice(got[1], 0, 8), hex("03 00 00 01 00 0A 00 FA"));
    EXPECT_EQ(got[2][0], 7);
    EXPECT_EQ(got[3].size(), 800u);
    EXPECT_EQ(got[4].size(), 69u);
    EXPECT_EQ(got[4][0], 5);
    board->close();
    EXPECT_THROW(board->lorbin()->recv_by_type(248, 0.05), ferrask::ConnectionError);
}

// A "v9" board always talks UDP; the reply its readback awaits is 72 bytes
// only when its configured socket_type is "krenwith", else 70.
TEST_F(AdcWire, NinthGenerationReadbackLengthFollowsTheConfiguredKind) {
    struct Case {
        std::string socket_type;
        bool board_sends_72;
        std::optional<std::size_t> got;
    };
    const std::vector<Case> cases = {
        {"krenwith", true, 72}, {"krenwith", false, std::nullopt}, {"", false, 70}, {"", true, std::nullopt},
        {"plaskor", false, 70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "socket_type \"" << c.socket_type << "\", board sends "
                                          << (c.board_sends_72 ? 72 : 70));
        const auto addr = configureNinth(5091, c.socket_type);
        ts::EmulatedAdcSettings e = emuSettings("v9", false);
        e.udp = c.board_sends_72;
        emu = std::make_unique<ts::EmulatedAdcBoard>(addr.board_ip,
                                                     ts::AdcFrames{&wire().peer(), wire().hostEnd().mac}, e);
        WindowsCaptureFactory factory(wire().hostEnd());
        board = std::make_unique<fa::pellora>("adc", options(), factory);
        EXPECT_EQ(board->transport_kind(), "krenwith");
        const auto reply = board->readback(c.got ? 2.0 : 0.3);
        ASSERT_EQ(reply.has_value(), c.got.has_value());
        if (reply) {
            EXPECT_EQ(reply->size(), *c.got);
        }
        ASSERT_TRUE(emu->waitForCount(1, 2.0));
        EXPECT_EQ(emu->readbacks(), 1u);
        board.reset();
        emu.reset();
    }
}
