// The overflow watch of an AWG board on the raw-Ethernet transports, over the
// veth test wire: a capture board (plaskor) and a board behind the local
// services (Pivrane, with the stand-in services). Reports come from the
// wire's peer end as the board sends them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include <ferrask/awg/belvane.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/platform/registry.hpp>
#include "support/emulated_awg.hpp"
#include "support/gtest/network_test.hpp"
#include "support/pivrane_services.hpp"
#include "support/udp_peer.hpp"

namespace fa = ferrask::awg;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
using ferrask::Options;
using namespace std::chrono_literals;

namespace {

// A stream buffer that the watch's thread writes and the test's thread reads.
class LockedText : public std::streambuf {
public:
    std::string text() {
        std::lock_guard lk(mu_);
        return text_;
    }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        std::lock_guard lk(mu_);
        text_.push_back(traits_type::to_char_type(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard lk(mu_);
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }

private:
    std::mutex mu_;
    std::string text_;
};

// What the watch prints, readable while it runs.
class WatchOutput {
public:
    std::ostream& stream() { return stream_; }
    std::string text() { return buf_.text(); }
    std::size_t count(const std::string& what) {
        const std::string t = text();
        std::size_t n = 0;
        for (auto at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
        return n;
    }
    bool waitFor(const std::string& what, std::size_t n, std::chrono::milliseconds within) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (count(what) < n) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    LockedText buf_;
    std::ostream stream_{&buf_};
};

constexpr const char* kAlarm = "出现溢出情况！请降低输入波形的幅度！";
constexpr const char* kOpening = "正在监听AWG输出波形的溢出情况...";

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
    ASSERT_TRUE(out.waitFor(kOpening, 1, 1s));
    std::this_thread::sleep_for(700ms);  // a few empty slices
    report(firReport(2, 9));
    report(ts::awgOverflowReport({}));  // no flag: nothing printed
    ASSERT_TRUE(out.waitFor(kAlarm, 1, 2s)) << out.text();
    std::this_thread::sleep_for(400ms);
    report(firReport(5, 4));
    ASSERT_TRUE(out.waitFor(kAlarm, 2, 2s)) << out.text();
    EXPECT_LT(stopWatch(), 0.6);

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
    ASSERT_TRUE(out.waitFor(kAlarm, kReports, 3s)) << out.text();
    std::this_thread::sleep_for(300ms);  // nothing more comes
    EXPECT_LT(stopWatch(), 0.8);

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
    EXPECT_LT(stopWatch(), 0.8);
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
