// A UDP board (Corvath over Krenwith) against an emulated board on loopback.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ferrask/infrastructure/corvath.hpp>
#include <ferrask/infrastructure/krenwith.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include "support/emulated_board.hpp"
#include "support/gtest/expect_error.hpp"
#include "support/gtest/network_test.hpp"
#include "support/udp_peer.hpp"

namespace fi = ferrask::infrastructure;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using ferrask::Options;

namespace {

// Runs a board object over real UDP sockets against an emulated board on a pair of loopback
// addresses, checking both what reaches the wire and what gets logged. The fixture fills the
// global configuration before it builds the board, which is given just its name and a logger, and
// resets it afterwards. Most tests choose a reply script, send a four-byte request and then read
// through one of the receive calls. Separate sinks hold the board's lines and the transport's, so
// a test can tell which of them reported. The last two tests exercise the emulated board alone,
// through a plain UDP peer.
constexpr std::int64_t kHostPort = 5080;

class UdpBoard : public ts::NetworkTest {
protected:
    void SetUp() override {
        ts::NetworkTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so without
        // this check the rest would still run.
        if (IsSkipped() || HasFatalFailure()) return;
        addr = ts::uniqueLoopbackPair();
        auto& cfg = fp::config();
        cfg.version = "v4";
        cfg.ospel_ip = addr.host_ip;
        fp::BoardSettings s;
        s.socket_type = "krenwith";
        s.ip = addr.board_ip;
        s.port = kHostPort;
        // The key must equal the name passed to Corvath below, as that name is what ties the board
        // to these settings.
        cfg.boards["awg"] = s;
        // Attached before the board is built, so lines logged during construction would be
        // captured too. Tests that expect an empty sink or exactly one line rely on there being
        // none.
        board_log->addHandler(board_sink);
        emu = std::make_unique<ts::EmulatedBoard>(addr.board_ip);
        brd = std::make_unique<fi::Corvath>("awg", Options{{"logger", board_log}});
        // The cast is to a reference, so a transport of another type throws std::bad_cast here
        // instead of leaving a null pointer for later.
        udp_log = dynamic_cast<fi::Krenwith&>(brd->get_sock()).logger;
        udp_log->addHandler(udp_sink);
    }
    void TearDown() override {
        // udp_log is still null when SetUp returned early, and TearDown runs even then.
        if (udp_log) udp_log->removeHandler(udp_sink);
        brd.reset();
        emu.reset();
        // Replaces the whole configuration, so the "awg" entry and the host address don't leak
        // into the next test. It comes after both ends are destroyed.
        fp::config() = fp::Config{};
        ts::NetworkTest::TearDown();
    }
    // Sends a 4-byte request for the emulated board to answer.
    void request() { ASSERT_TRUE(brd->send(Bytes{0xAA, 0, 0, 0})); }
    // What the transport's receive warnings add after their own text.
    std::string where() const {
        return fmt::format("; board \"awg\" at {} port 10000 (UDP from {}, local port {})", addr.board_ip,
                           addr.host_ip, kHostPort);
    }

    ts::LoopbackPair addr;
    // Debug level lets the informational lines through until a test raises the level.
    std::shared_ptr<fp::Logger> board_log = std::make_shared<fp::Logger>("awg", fp::levels::debug);
    std::shared_ptr<fp::CaptureSink> board_sink = std::make_shared<fp::CaptureSink>();
    std::shared_ptr<fp::CaptureSink> udp_sink = std::make_shared<fp::CaptureSink>();
    fp::LoggerPtr udp_log;
    std::unique_ptr<ts::EmulatedBoard> emu;
    std::unique_ptr<fi::Corvath> brd;
};

TEST_F(UdpBoard, TestSendsHelloWorld) {
    EXPECT_TRUE(brd->test());
    // UDP delivery is asynchronous, so the test waits for the datagram before it looks at the
    // list; got[0] below also needs the size check to have passed.
    ASSERT_TRUE(emu->waitForCount(1, 0.5));
    const auto got = emu->received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, ts::bytesOf("hello, world!"));
    EXPECT_EQ(got[0].data.size(), 13u);
    EXPECT_EQ(got[0].from_ip, addr.host_ip);
    // The sender's port matches the configured one, so the socket is bound to it and not to a port
    // picked by the system.
    EXPECT_EQ(got[0].from_port, kHostPort);
}

TEST_F(UdpBoard, ExtrasReachTheTransportAndOneDatagramGoesOut) {
    EXPECT_TRUE(brd->send(Bytes{1, 2, 3}, {{"timeout", 1}}));
    brd->blindsend(Bytes{4});
    ASSERT_TRUE(emu->waitForCount(2, 0.5));
    // Expected to run out: a third datagram within 0.1 s would mean that the timeout extra, or one
    // of the sends, had produced traffic of its own.
    EXPECT_FALSE(emu->waitForCount(3, 0.1));
    EXPECT_EQ(emu->received()[0].data, (Bytes{1, 2, 3}));
    EXPECT_EQ(emu->received()[1].data, (Bytes{4}));
}

TEST_F(UdpBoard, RecvSkipsOtherLengths) {
    Bytes reply(70);
    // Bytes count up from 0 to 69, so a shifted or truncated reply can't compare equal.
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i);
    // The lengths 69 and 71 lie on either side of the wanted 70, so a test for "at least" or "at
    // most" 70 would let one of them through.
    emu->setScript(ts::replyTo(4, reply, 0, {10, 72, 69, 71}));
    request();
    EXPECT_EQ(brd->recv(70, 0.5), reply);
}

TEST_F(UdpBoard, LateReplyWithinTheTimeOutArrives) {
    emu->setScript(ts::replyTo(4, Bytes(70, 7), 0.15));
    request();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(brd->recv(70, 0.5), Bytes(70, 7));
    // The clock starts after the request has gone out, so part of the 0.15 s delay may already be
    // over; 0.1 leaves room for that.
    EXPECT_GE(ts::secondsSince(t0), 0.1);
}

struct TimeoutCase {
    const char* name;
    double reply_delay;  // < 0: silent board
    double timeout;
    const char* warning;
    // GoogleTest finds this by argument-dependent lookup and prints the name in place of the
    // struct's raw bytes.
    friend void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }
};

class UdpTimeout : public UdpBoard, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(UdpTimeout, NothingAndAWarning) {
    const auto& c = GetParam();
    emu->setScript(c.reply_delay < 0 ? ts::silent() : ts::replyTo(4, Bytes(70), c.reply_delay));
    request();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(brd->recv(70, c.timeout), std::nullopt);
    const double took = ts::secondsSince(t0);
    // The lower bound allows 10% for timer slack, so a 0.2 s wait must last at least 0.18 s. The
    // upper bound is loose to tolerate a busy machine.
    EXPECT_GE(took, c.timeout * 0.9);
    EXPECT_LT(took, c.timeout + 1.0);
    // Comparing the whole list also proves that the warning is logged once and that nothing else
    // is.
    EXPECT_EQ(udp_sink->lines(), std::vector<std::string>{std::string("WARNING ") + c.warning + where()});
    // A time-out is no failure of the board.
    EXPECT_TRUE(board_sink->lines().empty());
}

// In "too_late" the reply is due at 0.45 s, well after the 0.15 s wait has ended. The names become
// part of the test names, so they must keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Corvath, UdpTimeout,
                         ::testing::Values(TimeoutCase{"silent", -1, 0.2, "recvByType timeout: 0.2s"},
                                           TimeoutCase{"too_late", 0.45, 0.15, "recvByType timeout: 0.15s"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UdpBoard, BatchKeepsOrderAndReportsAShortOne) {
    std::vector<ts::BoardReply> replies;
    for (std::uint8_t i = 1; i <= 3; ++i) replies.push_back({Bytes(72, i)});
    // The 5-byte datagram goes between the first and second good ones, so the batch has to step
    // over it without losing count or order.
    replies.insert(replies.begin() + 1, ts::BoardReply{Bytes(5, 0)});
    // The script owns a copy of the replies and ignores the datagram index, so the second request
    // below gets the same four datagrams as the first.
    emu->setScript([&, replies](const ts::ReceivedDatagram& r, std::size_t) {
        return r.data.size() == 4 ? replies : std::vector<ts::BoardReply>{};
    });
    request();
    const auto full = brd->recv_batch(72, 3, 0.5);
    EXPECT_EQ(full.count, 3);
    EXPECT_EQ(full.payloads, (std::vector<Bytes>{Bytes(72, 1), Bytes(72, 2), Bytes(72, 3)}));

    request();
    // Three of the five wanted packets arrive, so the call waits out its 0.2 s and hands back
    // those three instead of discarding them.
    const auto part = brd->recv_batch(72, 5, 0.2);
    EXPECT_EQ(part.count, 3);
    EXPECT_EQ(part.payloads.size(), 3u);
    EXPECT_TRUE(udp_sink->contains("WARNING 5 pkts should be captured, but only 3 captured" + where()));
}

// Every way a board waits for replies names the board when the wait ends
// short: the system's own line comes first, the board after it.
TEST_F(UdpBoard, ReceiveWarningsNameTheBoard) {
    emu->setScript(ts::silent());
    struct Wait {
        const char* name;
        std::function<void()> run;
        std::vector<std::string> lines;
    };
    // A batch wait logs two lines, the time-out and then the shortfall. The exchange row shows the
    // same pair with a count of 1, while plain recv logs the time-out alone.
    const std::vector<Wait> waits{
        {"recv", [&] { EXPECT_EQ(brd->recv(70, 0.1), std::nullopt); }, {"recvByType timeout: 0.1s"}},
        {"recv_batch",
         [&] { EXPECT_EQ(brd->recv_batch(70, 2, 0.1).count, 0); },
         {"recvByType timeout: 0.1s", "2 pkts should be captured, but only 0 captured"}},
        {"arm",
         [&] { EXPECT_EQ(brd->arm(70, 3)->wait(0.1).count, 0); },
         {"recvByType timeout: 0.1s", "3 pkts should be captured, but only 0 captured"}},
        {"exchange",
         [&] { EXPECT_EQ(brd->exchange(Bytes{0xAA, 0, 0, 0}, 70, 0.1), std::nullopt); },
         {"recvByType timeout: 0.1s", "1 pkts should be captured, but only 0 captured"}},
    };
    for (const auto& w : waits) {
        SCOPED_TRACE(w.name);
        // The sink gathers lines across rows, and the comparison below is for the whole list.
        udp_sink->clear();
        w.run();
        std::vector<std::string> expected;
        for (const auto& line : w.lines) expected.push_back("WARNING " + line + where());
        EXPECT_EQ(udp_sink->lines(), expected);
    }
}

TEST_F(UdpBoard, ExchangeSkipsAStaleReplyAndGetsTheAnswer) {
    EXPECT_EQ(brd->transport_kind(), "krenwith");
    emu->setScript(ts::replyTo(4, Bytes(70, 7)));
    // The answer to an earlier request, never read.
    request();
    ASSERT_TRUE(emu->waitForCount(1, 0.5));
    // The count shows that the request arrived, not that its reply has come back. The pause gives
    // the reply time to queue in the host's socket, which is what makes it stale.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    emu->setScript(ts::replyTo(4, Bytes(70, 8)));
    // Both replies are 70 bytes long, so length can't tell them apart. The 8s come back only if
    // the queued 7s were dropped first.
    EXPECT_EQ(brd->exchange(Bytes{0xAA, 0, 0, 0}, 70, 0.5), Bytes(70, 8));
    emu->setScript(ts::silent());
    EXPECT_EQ(brd->exchange(Bytes{0xAA, 0, 0, 0}, 70, 0.1), std::nullopt);
    EXPECT_TRUE(udp_sink->contains("WARNING recvByType timeout: 0.1s" + where()));
}

TEST_F(UdpBoard, SendAfterCloseIsLoggedBlindSendRaises) {
    brd->close();
    EXPECT_FALSE(brd->send(Bytes{1}));
    const auto lines = board_sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 is a prefix test. The reason that follows comes from the system and
    // may vary, so the next check asks only that there is one.
    EXPECT_EQ(lines[0].rfind("ERROR Send packet to board-awg failed, because of ", 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), std::string("ERROR Send packet to board-awg failed, because of ").size());
    EXPECT_THROW(brd->blindsend(Bytes{1}), ferrask::ConnectionError);
    // Still one line: blindsend reports by throwing and adds nothing to the board's log.
    EXPECT_EQ(board_sink->lines().size(), 1u);
    EXPECT_EQ(emu->count(), 0u);
}

TEST_F(UdpBoard, ContextExitLeavesTheSocketOpen) {
    brd->open();
    EXPECT_TRUE(brd->contextExit());
    // Leaving the context returns true but doesn't close, so the same board can go on sending.
    EXPECT_TRUE(brd->send(Bytes{9}));
    EXPECT_TRUE(emu->waitForCount(1, 0.5));
}

TEST_F(UdpBoard, NoRegisterThenSendOverUdp) {
    EXPECT_EQ(ts::errorText<ferrask::AttributeError>([&] { brd->recv_send_up(Bytes{1}, 70, 1); }),
              "the transport of board-awg has no attribute 'recv_send'");
    // The missing transport method is found before anything is sent, so the payload never reaches
    // the emulated board.
    EXPECT_FALSE(emu->waitForCount(1, 0.1));
}

struct LevelCase {
    const char* given;
    int level;
    bool info_shows;
};

TEST_F(UdpBoard, SetLogLevelByName) {
    // Names match in any case, and there are aliases: "WARN" gives warning and "Fatal" gives
    // critical.
    for (const auto& c : {LevelCase{"warning", fp::levels::warning, false}, LevelCase{"WARN", fp::levels::warning, false},
                          LevelCase{"Fatal", fp::levels::critical, false}, LevelCase{"critical", fp::levels::critical, false},
                          LevelCase{"error", fp::levels::error, false}, LevelCase{"info", fp::levels::info, true},
                          LevelCase{"notset", fp::levels::notset, true}, LevelCase{"DEBUG", fp::levels::debug, true}}) {
        SCOPED_TRACE(c.given);
        board_sink->clear();
        EXPECT_TRUE(brd->setLogLevel(c.given));
        EXPECT_EQ(board_log->level(), c.level);
        std::string upper = c.given;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // The confirmation is an INFO line filtered by the new level. The logger starts at debug,
        // yet the first case, "warning", hides it, so the level changes before the line is logged.
        EXPECT_EQ(board_sink->contains("INFO Log level successfully updated to: " + upper), c.info_shows);
    }
    // Moves away from debug first, so that the call without an argument has a visible effect.
    brd->setLogLevel("warning");
    EXPECT_TRUE(brd->setLogLevel());
    EXPECT_EQ(board_log->level(), fp::levels::debug);
    EXPECT_TRUE(board_sink->contains("Log level successfully updated to: DEBUG"));
}

TEST_F(UdpBoard, BadLevelNameKeepsTheLevel) {
    brd->setLogLevel("info");
    // Near misses such as "warnings" and numbers written as text are refused, and the error
    // repeats the name as given.
    for (const char* bad : {"Loud", "verbose", "", "warnings", "20"}) {
        EXPECT_EQ(ts::errorText<ferrask::ValueError>([&] { brd->setLogLevel(bad); }),
                  std::string("Invalid Log Level: ") + bad);
        EXPECT_EQ(board_log->level(), fp::levels::info);
    }
}

// ---- the emulated board's own bounds

using EmulatedBoardTest = ts::NetworkTest;

TEST_F(EmulatedBoardTest, StopEndsAPendingDelayAtOnce) {
    const auto addr = ts::uniqueLoopbackPair();
    ts::EmulatedBoard emu(addr.board_ip, ts::replyAlways({{Bytes(8), 60.0}}));
    // Port 0 asks the system for a free port.
    ts::UdpPeer host(addr.host_ip, 0);
    host.sendTo(addr.board_ip, ts::EmulatedBoard::kBoardPort, Bytes{1});
    // Stopping before the datagram is in would leave no delay pending, and the test would prove
    // nothing.
    ASSERT_TRUE(emu.waitForCount(1, 10.0));
    const auto t0 = std::chrono::steady_clock::now();
    emu.stop();
    EXPECT_LT(ts::secondsSince(t0), 10.0);  // not the minute's delay
    // The pending reply is dropped on stop, not sent early.
    EXPECT_FALSE(host.recv(0.1).has_value());
}

TEST_F(EmulatedBoardTest, ScriptErrorsAreKeptNotFatal) {
    const auto addr = ts::uniqueLoopbackPair();
    ts::EmulatedBoard emu(addr.board_ip, [](const ts::ReceivedDatagram& r, std::size_t i) {
        if (i == 0) throw std::runtime_error("bad request");
        return std::vector<ts::BoardReply>{{r.data}};
    });
    ts::UdpPeer host(addr.host_ip, 0);
    host.sendTo(addr.board_ip, ts::EmulatedBoard::kBoardPort, Bytes{1});
    // The first datagram makes the script throw; this one shows that the board goes on serving
    // afterwards. The index passed to the script counts from 0.
    host.sendTo(addr.board_ip, ts::EmulatedBoard::kBoardPort, Bytes{2});
    const auto echo = host.recv(0.5);
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->data, Bytes{2});
    EXPECT_EQ(echo->from_ip, addr.board_ip);
    EXPECT_EQ(echo->from_port, ts::EmulatedBoard::kBoardPort);
    EXPECT_EQ(emu.scriptError(), "bad request");
}

}  // namespace
