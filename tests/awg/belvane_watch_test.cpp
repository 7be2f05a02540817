// The overflow watch of an AWG board on the raw-Ethernet transports, over the
// veth test wire: a capture board (plaskor) and a board behind the local
// services (Pivrane, with the stand-in services). Reports come from the
// wire's peer end as the board sends them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <atomic>
#include <functional>
#include <set>
#include <span>
#include <future>
#include <thread>

#include <ferrask/awg/belvane.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/platform/registry.hpp>
#include "support/emulated_awg.hpp"
#include "support/emulated_board.hpp"
#include "support/gtest/network_test.hpp"
#include "support/pivrane_services.hpp"
#include "support/udp_peer.hpp"
#include "watch_output.hpp"

namespace fa = ferrask::awg;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
using ferrask::Options;
using namespace std::chrono_literals;

namespace {

using ts::WatchOutput;
constexpr const char* kAlarm = ts::kWatchAlarm;
constexpr const char* kOpening = ts::kWatchOpening;
// A stop ends the watch within a slice or so; the bound only catches a stop
// that waits for the reports to end or hangs, also on a loaded machine.
constexpr double kStopBound = 10.0;
// A readback beside a watch answers at once; the bound, generous for a busy
// machine, catches one that waits for the watch's slices or its reports.
constexpr double kOperationBound = 5.0;
// Reports every millisecond: a stream the watch never sees pause, well
// within what the host drains on a busy machine.
constexpr std::chrono::microseconds kSteadyStream{1000};

// A report of FIR overflow on one channel, and the line the watch prints for it.
ferrask::Bytes firReport(int channel, std::uint32_t count) {
    std::array<std::uint8_t, 8> flags{};
    std::array<std::uint32_t, 8> counts{};
    flags[static_cast<std::size_t>(channel)] = 2;
    counts[static_cast<std::size_t>(channel)] = count;
    return ts::awgOverflowReport(flags, counts);
}
std::string firLine(int channel, std::uint32_t count) {
    return fp::OverflowReport{channel, false, true, count}.text();
}

class WatchWire : public ts::WireTest {
protected:
    void SetUp() override {
        ts::WireTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fp::config() = fp::Config{};
        fp::config().version = "v4";
        log->addHandler(sink);
    }
    void TearDown() override {
        board.reset();
        services.reset();
        fp::config() = fp::Config{};
        ts::WireTest::TearDown();
    }
    // The board answers on the wire: a frame of packet type 50 to the host.
    void report(const ferrask::Bytes& payload) {
        wire().peer().send(ts::ethFrame(wire().hostEnd().mac, wire().peerEnd().mac, 50, payload));
    }
    void boardOn(const std::string& socket_type, Options options = {}) {
        fp::BoardSettings s;
        s.socket_type = socket_type;
        s.mac = "02:fe:00:00:00:02";
        s.net_iface = wire().hostEnd().name;
        fp::config().boards["awg"] = s;
        fp::config().ospel = wire().hostEnd().name;
        options.set("logger", log);
        board = std::make_unique<fa::belvane>("awg", options);
    }
    void startServices(ts::PivraneServices::Settings s = {}) {
        fp::config().services.pivrane_authkey = "watch-test-key";
        s.key = "watch-test-key";
        services = std::make_unique<ts::PivraneServices>(wire().ns(), wire().hostEnd(), s);
    }
    // Stops the watch and says how long that took.
    double stopWatch() {
        const auto t0 = std::chrono::steady_clock::now();
        board->stop_overflow_watch();
        return ts::secondsSince(t0);
    }

    // The board's logger; its transport logs to it too.
    std::shared_ptr<fp::Logger> log = std::make_shared<fp::Logger>("awg-watch", fp::levels::debug);
    std::shared_ptr<fp::CaptureSink> sink = std::make_shared<fp::CaptureSink>();
    std::unique_ptr<ts::PivraneServices> services;
    std::unique_ptr<fa::belvane> board;
    WatchOutput out;
};

}  // namespace

// Slice after slice with nothing to report, a capture board logs nothing;
// what the board reports is printed, and a stop ends the watch at once.
TEST_F(WatchWire, CaptureBoardWatchesQuietly) {
    boardOn("plaskor");
    ASSERT_EQ(board->transport_kind(), "plaskor");
    sink->clear();
    board->start_overflow_watch(out.stream());
    ASSERT_TRUE(out.waitFor(kOpening, 1, 10s));
    std::this_thread::sleep_for(700ms);  // a few empty slices, which must log nothing
    report(firReport(2, 9));
    report(ts::awgOverflowReport({}));  // no flag: nothing printed
    ASSERT_TRUE(out.waitFor(kAlarm, 1, 10s)) << out.text();
    report(firReport(5, 4));
    ASSERT_TRUE(out.waitFor(kAlarm, 2, 10s)) << out.text();
    EXPECT_LT(stopWatch(), kStopBound);

    const std::string text = out.text();
    EXPECT_EQ(out.count(firLine(2, 9)), 1u) << text;
    EXPECT_EQ(out.count(firLine(5, 4)), 1u) << text;
    EXPECT_LT(text.find(firLine(2, 9)), text.find(firLine(5, 4)));
    EXPECT_EQ(out.count(kAlarm), 2u) << text;
    EXPECT_TRUE(sink->lines().empty()) << ::testing::PrintToString(sink->lines());
}

// Behind the local services every request ends after the service's time-out
// (here 1 s): the watch renews it while it runs, so reports keep coming well
// past the first request, each printed once and in order, and slices log
// nothing.
TEST_F(WatchWire, PivraneBoardKeepsListeningAcrossRequests) {
    startServices();
    boardOn("pivrane", Options{{"timeout", 1.0}});
    ASSERT_EQ(board->transport_kind(), "pivrane");
    sink->clear();
    const auto t0 = std::chrono::steady_clock::now();
    board->start_overflow_watch(out.stream());
    constexpr std::uint32_t kReports = 12;
    for (std::uint32_t i = 1; i <= kReports; ++i) {
        // Every 0.3 s from 0.2 s on: the last one after 3.5 s of watching.
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(200 + 300 * (i - 1)));
        report(firReport(static_cast<int>(i % 8), i));
    }
    EXPECT_GT(ts::secondsSince(t0), 3.2);
    ASSERT_TRUE(out.waitFor(kAlarm, kReports, 10s)) << out.text();
    std::this_thread::sleep_for(300ms);  // nothing more comes
    EXPECT_LT(stopWatch(), kStopBound);

    const std::string text = out.text();
    EXPECT_EQ(out.count(kAlarm), kReports) << text;
    std::size_t at = 0;
    for (std::uint32_t i = 1; i <= kReports; ++i) {
        const std::string line = firLine(static_cast<int>(i % 8), i);
        EXPECT_EQ(out.count(line), 1u) << line << "\n" << text;
        const auto found = text.find(line);
        EXPECT_TRUE(found != std::string::npos && found >= at) << "out of order: " << line;
        if (found != std::string::npos) at = found;
    }
    EXPECT_TRUE(sink->lines().empty()) << ::testing::PrintToString(sink->lines());
    // The receive was renewed, for the report type, with the board's time-out.
    const auto requests = services->recvRequests();
    ASSERT_GE(requests.size(), 4u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.type_len, fa::OVER_FLOW_FLAG);
        EXPECT_EQ(r.timeout, 1.0);
    }
}

// Behind services that know only "recv" with four arguments, refusing
// "listen" by an error or by closing the connection (and keeping what was
// registered on a closed one): the watch asks with a receive per report,
// prints every report once and in order, notes the refusal once and logs
// nothing else.
TEST_F(WatchWire, PivraneBoardBehindServicesThatKnowOnlyRecvPrintsEveryReport) {
    for (const auto refusal : {ts::PivraneRefusal::ErrorAnswer, ts::PivraneRefusal::CloseConnection}) {
        SCOPED_TRACE(refusal == ts::PivraneRefusal::ErrorAnswer ? "error answer" : "closed connection");
        ts::PivraneServices::Settings s;
        s.old_service = ts::PivraneOldService::PartCallsOnly;
        s.refusal = refusal;
        s.drops_on_close = false;
        startServices(s);
        boardOn("pivrane", Options{{"timeout", 1.0}});
        sink->clear();
        WatchOutput printed;
        board->start_overflow_watch(printed.stream());
        ASSERT_TRUE(printed.waitFor(kOpening, 1, 10s));
        constexpr std::uint32_t kReports = 8;
        for (std::uint32_t i = 1; i <= kReports; ++i) {
            std::this_thread::sleep_for(300ms);
            report(firReport(static_cast<int>(i % 8), i));
        }
        EXPECT_TRUE(printed.waitFor(kAlarm, kReports, 20s)) << printed.text();
        EXPECT_LT(stopWatch(), kStopBound);
        const std::string text = printed.text();
        std::size_t at = 0;
        for (std::uint32_t i = 1; i <= kReports; ++i) {
            const std::string line = firLine(static_cast<int>(i % 8), i);
            EXPECT_EQ(printed.count(line), 1u) << line << "\n" << text;
            const auto found = text.find(line);
            EXPECT_TRUE(found != std::string::npos && found >= at) << "out of order: " << line;
            if (found != std::string::npos) at = found;
        }
        for (const auto& r : services->recvRequests()) {
            EXPECT_EQ(r.method, "recv");
            EXPECT_EQ(r.batch_size, 1);
        }
        EXPECT_EQ(sink->count("takes no open-ended receive"), 1u) << ::testing::PrintToString(sink->lines());
        for (const auto& line : sink->lines()) EXPECT_EQ(line.rfind("INFO", 0), 0u) << line;
        board.reset();
        services.reset();
    }
}

// A list the service never gives is an error even for a quiet watch: each
// request given up is logged once, not every slice, and the watch listens
// on.
TEST_F(WatchWire, PivraneLostListIsReportedOnce) {
    ts::PivraneServices::Settings s;
    s.silent = true;
    startServices(s);
    boardOn("pivrane", Options{{"timeout", 0.5}});
    sink->clear();
    board->start_overflow_watch(out.stream());
    // The first request ends at 0.5 s and is given up 3 s later.
    ASSERT_TRUE(services->waitUntil([&] { return sink->contains("brought no list"); }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(stopWatch(), kStopBound);
    EXPECT_EQ(sink->count("Receive request 1 brought no list in 3s after its end; listening on"), 1u);
    for (const auto& line : sink->lines()) {
        EXPECT_EQ(line.rfind("ERROR", 0), 0u) << line;
        EXPECT_NE(line.find("brought no list"), std::string::npos) << line;
    }
    EXPECT_LE(sink->lines().size(), 2u);
}

// A failing service ends the watch, and whoever stops it hears why.
TEST_F(WatchWire, PivraneServiceFailureEndsTheWatch) {
    startServices();
    boardOn("pivrane", Options{{"timeout", 0.5}});
    board->start_overflow_watch(out.stream());
    std::this_thread::sleep_for(300ms);
    services.reset();
    std::this_thread::sleep_for(1s);
    EXPECT_THROW(board->stop_overflow_watch(), ferrask::ConnectionError);
    board->stop_overflow_watch();  // nothing left to stop
}

// A watch that cannot print (its output blocked) keeps at most its hold of
// reports, 1024; what the board sends beyond that while it is blocked is
// dropped instead of piling up. Once it prints again it goes on hearing the
// board.
TEST_F(WatchWire, BlockedWatchKeepsABoundedNumberOfReports) {
    boardOn("plaskor");
    struct Release {
        WatchOutput& out;
        ~Release() { out.release(); }
    } release{out};
    out.gate(kAlarm);
    board->start_overflow_watch(out.stream());
    ASSERT_TRUE(out.waitFor(kOpening, 1, 10s));
    report(firReport(1, 1));
    ASSERT_TRUE(out.waitUntilBlocked(10s)) << out.text();

    // A frame of another type behind what was sent: once the board has it,
    // the capture has handed on every report before it.
    const auto caughtUp = [&] {
        auto behind = board->arm(fa::REG_READBACK, 1);
        std::int64_t got = 0;
        for (int tries = 0; got == 0 && tries < 40; ++tries) {
            wire().peer().send(ts::ethFrame(wire().hostEnd().mac, wire().peerEnd().mac, fa::REG_READBACK,
                                            ferrask::Bytes(fa::REG_READBACK, 0x5A)));
            got = behind->wait(0.5).count;
        }
        return got == 1;
    };
    // The reports are to reach the watch, and the capture's ring (about a
    // thousand frames on this wire) drops what comes while it is full,
    // however briefly a busy machine keeps the capture thread waiting: the
    // flood comes in chunks well within the ring, each once the capture
    // has handed on the one before.
    constexpr std::uint32_t kFlood = 4000;
    constexpr std::uint32_t kChunk = 200;
    for (std::uint32_t i = 2; i <= kFlood + 1; ++i) {
        report(firReport(static_cast<int>(i % 8), i));
        if ((i - 1) % kChunk == 0) {
            ASSERT_TRUE(caughtUp()) << "report " << i;
        }
    }
    out.release();

    // A last report, sent until printed: everything held was printed before it.
    const std::string last = firLine(3, 0xFFFFFFF0u);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (out.count(last) == 0 && std::chrono::steady_clock::now() < until) {
        report(firReport(3, 0xFFFFFFF0u));
        out.waitFor(last, 1, 500ms);
    }
    ASSERT_GT(out.count(last), 0u) << out.text().size() << " bytes printed";
    EXPECT_LT(stopWatch(), kStopBound);
    const std::size_t printed = out.count(kAlarm) - out.count(last);
    RecordProperty("printed_of_flood", std::to_string(printed));
    EXPECT_LE(printed, 1u + 1024u) << "the blocked watch kept more than its hold";
    // The flood did reach the watch: the hold was full.
    EXPECT_GE(printed, 1u + 1000u);
    EXPECT_EQ(out.count(firLine(1, 1) + "\n"), 1u);
}

namespace {

// Report i of a stream: FIR overflow on channel i % 8 with count i.
ferrask::Bytes streamReport(std::uint32_t i) { return firReport(static_cast<int>(i % 8), i); }

// A board that keeps reporting: report i is make(i) (by default
// streamReport), every `interval` (zero: as fast as it can send), until
// stopped or, should a test hang, after a minute. pace() changes the
// interval from the next report on.
class ReportStream {
public:
    using Send = std::function<void(const ferrask::Bytes&)>;
    using Make = std::function<ferrask::Bytes(std::uint32_t)>;
    ReportStream(Send send, std::chrono::microseconds interval, Make make = streamReport)
        : interval_(interval.count()),
          thread_([this, send = std::move(send), make = std::move(make)](std::stop_token stop) {
              const auto t0 = std::chrono::steady_clock::now();
              auto next = t0;
              std::int64_t every = interval_.load();
              for (std::uint32_t i = 1; !stop.stop_requested() && ts::secondsSince(t0) < 60; ++i) {
                  if (const std::int64_t now = interval_.load(); now != every) {
                      every = now;
                      next = std::chrono::steady_clock::now();
                  }
                  if (every > 0) {
                      std::this_thread::sleep_until(next);
                      next += std::chrono::microseconds(every);
                  }
                  send(make(i));
                  sent_.store(i);
              }
              running_.store(false);
          }) {}
    ~ReportStream() { stop(); }
    void stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
    }
    void pace(std::chrono::microseconds interval) { interval_.store(interval.count()); }
    bool running() const { return running_.load(); }
    std::uint32_t sent() const { return sent_.load(); }

private:
    std::atomic<std::int64_t> interval_;
    std::atomic<bool> running_{true};
    std::atomic<std::uint32_t> sent_{0};
    std::jthread thread_;  // last: starts once the counters exist
};

struct StreamCase {
    const char* name;
    const char* socket_type;  // "krenwith" (UDP) or "plaskor" (packet capture)
    std::chrono::microseconds interval;
    friend void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }
};

class WatchStream : public WatchWire, public ::testing::WithParamInterface<StreamCase> {
protected:
    void TearDown() override {
        stream.reset();
        WatchWire::TearDown();
        emu.reset();
    }
    // The board on the case's transport, with the host's address known to it.
    void boardForCase() {
        const std::string kind = GetParam().socket_type;
        if (kind == "plaskor") {
            boardOn("plaskor");
            send = [this](const ferrask::Bytes& r) { report(r); };
            return;
        }
        const auto addr = ts::uniqueLoopbackPair();
        emu = std::make_unique<ts::EmulatedAwgBoard>(addr.board_ip);
        fp::BoardSettings s;
        s.socket_type = "krenwith";
        s.ip = addr.board_ip;
        s.port = 5080;
        fp::config().boards["awg"] = s;
        fp::config().ospel_ip = addr.host_ip;
        board = std::make_unique<fa::belvane>("awg", Options{{"logger", log}});
        board->reset(0);
        ASSERT_TRUE(emu->waitForCount(1, 10.0));
        const auto host = emu->received().front();
        // Another socket of the board's address: the emulated board's own
        // thread keeps answering requests meanwhile.
        reporter = std::make_shared<ts::UdpPeer>(addr.board_ip, 10001);
        send = [r = reporter, ip = host.from_ip, port = host.from_port](const ferrask::Bytes& b) {
            r->sendTo(ip, port, b);
        };
    }
    // A readback while the watch runs; the board's end of the wire answers
    // it on the capture board as the emulated board does on UDP. Says how
    // long it took.
    double otherOperation() {
        const auto t0 = std::chrono::steady_clock::now();
        if (emu) {
            EXPECT_TRUE(board->readback(0, 10.0));
            return ts::secondsSince(t0);
        }
        // The peer's socket also holds a copy of every report the peer sent,
        // and a socket full of them would drop the request: the answering
        // thread empties it and reads on before the request goes out.
        std::promise<void> reading;
        auto answered = std::async(std::launch::async, [this, &reading] {
            wire().peer().drain();
            reading.set_value();
            const auto request = wire().peer().recvMatching(
                [](std::span<const std::uint8_t> f) { return f.size() >= 14 && (f[12] << 8 | f[13]) == 80; }, 20s,
                100000);
            if (!request) return false;
            wire().peer().send(ts::ethFrame(wire().hostEnd().mac, wire().peerEnd().mac, fa::REG_READBACK,
                                            ferrask::Bytes(fa::REG_READBACK, 0x5A)));
            return true;
        });
        reading.get_future().wait();
        EXPECT_TRUE(board->readback(0, 10.0));
        const double took = ts::secondsSince(t0);
        EXPECT_TRUE(answered.get());
        return took;
    }

    // The count of the last report printed (reports are printed in the
    // order they came), 0 before the first.
    std::uint64_t lastPrintedCount() {
        static const std::string kCount = "次数=";
        const std::string text = out.text();
        const auto at = text.rfind(kCount);
        if (at == std::string::npos) return 0;
        return std::strtoull(text.c_str() + at + kCount.size(), nullptr, 10);
    }

    std::unique_ptr<ts::EmulatedAwgBoard> emu;
    std::shared_ptr<ts::UdpPeer> reporter;
    ReportStream::Send send;
    std::unique_ptr<ReportStream> stream;
};

}  // namespace

// While the board keeps reporting, the watch prints what came slice after
// slice instead of waiting for a pause, and the board's other operations go
// on beside it. Slow reports are each printed once; a flood is thinned to
// what the watch can print, and the watch then still hears the board.
TEST_P(WatchStream, PrintsWhileReportsKeepComingAndLeavesTheBoardFree) {
    boardForCase();
    if (HasFatalFailure()) return;
    board->start_overflow_watch(out.stream());
    ASSERT_TRUE(out.waitFor(kOpening, 1, 10s));
    const auto t0 = std::chrono::steady_clock::now();
    stream = std::make_unique<ReportStream>(send, GetParam().interval);

    ASSERT_TRUE(out.waitFor(kAlarm, 3, 20s)) << out.text();
    RecordProperty("first_three_printed_after_s", std::to_string(ts::secondsSince(t0)));
    EXPECT_TRUE(stream->running()) << "printed only once the reports stopped";
    // A flood faster than the host drains it overruns the host's receive
    // buffers (the capture ring, the socket's queue), which drop frames
    // before any receive sees them: the readback's one reply among them
    // would be lost, whoever waits for it. While the readback is out, the
    // board reports as a steady stream the host keeps up with; the watch
    // still has a report every millisecond, never a pause to wait for.
    const bool flood = GetParam().interval.count() == 0;
    if (flood) {
        stream->pace(kSteadyStream);
        // What the flood left queued goes first: once a report sent after
        // the change is printed, the host holds no more of the flood.
        const std::uint32_t paced_from = stream->sent() + 1;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (lastPrintedCount() < paced_from && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(lastPrintedCount(), paced_from) << "the watch did not catch up with the steady stream";
    }
    const double took = otherOperation();
    if (flood) stream->pace(std::chrono::microseconds(0));
    RecordProperty("operation_took_s", std::to_string(took));
    // Well inside the readback's own 10 s: the watch does not hold it up.
    EXPECT_LT(took, kOperationBound);
    EXPECT_TRUE(stream->running()) << "the operation waited for the reports to stop";
    stream->stop();
    const std::uint32_t sent = stream->sent();

    if (GetParam().interval.count() > 0) {
        ASSERT_TRUE(out.waitFor(kAlarm, sent, 10s)) << sent << " sent\n" << out.text();
        // Stopped before the lines are counted: a report whose alarm line
        // is out is then printed whole.
        EXPECT_LT(stopWatch(), kStopBound);
        for (std::uint32_t i = 1; i <= sent; ++i) EXPECT_EQ(out.count(firLine(static_cast<int>(i % 8), i)), 1u) << i;
        EXPECT_EQ(out.count(kAlarm), sent);
        return;
    } else {
        // After the flood, a last report still gets through.
        const std::size_t before = out.count(kAlarm);
        const ferrask::Bytes last = firReport(3, 0xFFFFFFF0u);
        const auto printed = [&] { return out.count(firLine(3, 0xFFFFFFF0u)) > 0; };
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!printed() && std::chrono::steady_clock::now() < until) {
            send(last);  // a datagram may meet a full queue: send again
            out.waitFor(firLine(3, 0xFFFFFFF0u), 1, 500ms);
        }
        EXPECT_TRUE(printed()) << sent << " sent, " << before << " printed";
        RecordProperty("flood_sent", std::to_string(sent));
        RecordProperty("flood_printed", std::to_string(before));
    }
    EXPECT_LT(stopWatch(), kStopBound);
}

INSTANTIATE_TEST_SUITE_P(Rates, WatchStream,
                         ::testing::Values(StreamCase{"udp_10_per_s", "krenwith", std::chrono::milliseconds(100)},
                                           StreamCase{"udp_full_rate", "krenwith", std::chrono::microseconds(0)},
                                           StreamCase{"capture_10_per_s", "plaskor", std::chrono::milliseconds(100)},
                                           StreamCase{"capture_full_rate", "plaskor", std::chrono::microseconds(0)}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// Report i of a stream with three flags, each with its own count i + k:
// flag kind k (bit 0 IIR, bit 1 FIR) on channel (i + 3k) % 8.
constexpr std::array<std::uint8_t, 3> kThreeKinds = {2, 1, 3};
std::size_t threeFlagChannel(std::uint32_t i, std::uint32_t k) { return (i + 3 * k) % 8; }
ferrask::Bytes threeFlagReport(std::uint32_t i) {
    std::array<std::uint8_t, 8> flags{};
    std::array<std::uint32_t, 8> counts{};
    for (std::uint32_t k = 0; k < kThreeKinds.size(); ++k) {
        flags[threeFlagChannel(i, k)] = kThreeKinds[k];
        counts[threeFlagChannel(i, k)] = i + k;
    }
    return ts::awgOverflowReport(flags, counts);
}
// The flag lines the watch prints for it, channel by channel.
std::string threeFlagLines(std::uint32_t i) {
    std::array<std::string, 8> by_channel;
    for (std::uint32_t k = 0; k < kThreeKinds.size(); ++k) {
        const std::size_t channel = threeFlagChannel(i, k);
        const fp::OverflowReport r{static_cast<int>(channel), (kThreeKinds[k] & 1) != 0, (kThreeKinds[k] & 2) != 0,
                                   i + k};
        by_channel[channel] = r.text() + "\n";
    }
    std::string lines;
    for (const auto& l : by_channel) lines += l;
    return lines;
}

// The output is read, as its reader finds it, after every write.
class WatchWhole : public WatchStream {
protected:
    ts::WholeReports reader{3};
};

}  // namespace

// Whoever reads the output while the board keeps reporting finds the opening
// lines and whole reports, never a report written part-way: the watch writes
// each report at once. The output keeps no buffer, so every piece the watch
// writes is where a reader finds it until the next one comes; each text
// found between two writes is read.
TEST_P(WatchWhole, AReaderFindsOnlyWholeReports) {
    out.onWrite([this](const std::string& text) { reader.see(text); });
    boardForCase();
    if (HasFatalFailure()) return;
    board->start_overflow_watch(out.stream());
    ASSERT_TRUE(out.waitFor(kOpening, 1, 10s));
    stream = std::make_unique<ReportStream>(send, GetParam().interval, threeFlagReport);
    // A few hundred reports, most of them printed one after another from
    // the same slice's batch.
    constexpr std::size_t kWhole = 300;
    const bool enough = reader.waitForReports(kWhole, 30s);
    stream->stop();
    EXPECT_LT(stopWatch(), kStopBound);

    EXPECT_EQ(reader.brokenViews(), 0u) << reader.firstBroken();
    ASSERT_TRUE(enough) << reader.reports() << " whole reports of " << stream->sent() << " sent\n"
                        << reader.firstBroken();
    // Every alarm printed belongs to a whole report, and each report's flag
    // lines are those of a report the board sent (a busy host may lose some:
    // which ones came is not asked).
    const std::string text = out.text();
    EXPECT_EQ(out.count(kAlarm), reader.reports());
    std::set<std::string> sent_flags;
    for (std::uint32_t i = 1; i <= stream->sent(); ++i) sent_flags.insert(threeFlagLines(i));
    std::size_t matched = 0;
    for (auto at = text.find(kAlarm); at != std::string::npos; at = text.find(kAlarm, at + 1)) {
        std::size_t end = text.find('\n', text.find('\n', at) + 1);  // past the time line
        const std::size_t from = end + 1;
        for (int line = 0; line < 3 && end != std::string::npos; ++line) end = text.find('\n', end + 1);
        if (end != std::string::npos) matched += sent_flags.count(text.substr(from, end + 1 - from));
    }
    EXPECT_EQ(matched, reader.reports()) << text.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Steady, WatchWhole,
                         ::testing::Values(StreamCase{"udp", "krenwith", kSteadyStream},
                                           StreamCase{"capture", "plaskor", kSteadyStream}),
                         [](const auto& info) { return std::string(info.param.name); });
