#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>

#include <nlohmann/json.hpp>

#include <ferrask/platform/config.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/platform/options.hpp>
#include <ferrask/platform/texttable.hpp>
#include "support/gtest/expect_error.hpp"
#include "support/temp_dir.hpp"

namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
using ferrask::Options;

TEST(Logging, LevelNames) {
    EXPECT_EQ(fp::levelFromName("warning"), 30);
    EXPECT_EQ(fp::levelFromName("WARN"), 30);
    EXPECT_EQ(fp::levelFromName("Fatal"), 50);
    EXPECT_EQ(fp::levelFromName("debug"), 10);
    EXPECT_EQ(fp::levelFromName("NOTSET"), 0);
    EXPECT_FALSE(fp::levelFromName("verbose"));
}

TEST(Logging, GetLoggerMakesOncePerName) {
    auto [created, lg] = fp::getLogger("platform-test-once", "DEBUG");
    EXPECT_TRUE(created);
    EXPECT_EQ(lg->level(), fp::levels::debug);
    EXPECT_FALSE(lg->handlers().empty());
    auto [again, same] = fp::getLogger("platform-test-once", "ERROR");
    EXPECT_FALSE(again);
    EXPECT_EQ(same, lg);
    EXPECT_EQ(same->level(), fp::levels::debug) << "an existing logger keeps its level";
    ts::expectError<ferrask::ValueError>([&] { fp::getLogger("platform-test-bad", "loud"); },
                                         "Invalid Log Level: loud");
}

TEST(Logging, CaptureSinkSeesLinesAtOrAboveLevel) {
    auto lg = std::make_shared<fp::Logger>("capture", fp::levels::info);
    auto sink = std::make_shared<fp::CaptureSink>();
    lg->addHandler(sink);
    lg->debug("hidden");
    lg->info("shown");
    lg->warning("警告");
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"INFO shown", "WARNING 警告"}));
    lg->setLevel(fp::levels::notset);
    lg->debug("now shown");
    EXPECT_TRUE(sink->contains("now shown"));
}

// The logger's pattern reaches a sink attached after the logger was made and
// after the pattern was changed, and a later change reaches it too.
TEST(Logging, PatternAppliesToSinksAddedLater) {
    auto lg = std::make_shared<fp::Logger>("pattern-late", fp::levels::info);
    std::ostringstream first;
    lg->addHandler(std::make_shared<spdlog::sinks::ostream_sink_mt>(first));
    lg->warning("one");
    EXPECT_TRUE(std::regex_match(first.str(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[pattern-late\] warning: one\n)")))
        << first.str();

    lg->setPattern("<%n|%l|%v>");
    std::ostringstream second;
    lg->addHandler(std::make_shared<spdlog::sinks::ostream_sink_mt>(second));
    lg->error("two");
    EXPECT_EQ(second.str(), "<pattern-late|error|two>\n");
    EXPECT_TRUE(first.str().ends_with("<pattern-late|error|two>\n")) << "existing sinks follow the change";
    EXPECT_EQ(lg->pattern(), "<%n|%l|%v>");
}

// Sinks come and go on one thread while others log; under ThreadSanitizer a
// race on the sink list shows here. A sink attached for the whole run sees
// every line.
TEST(Logging, SinksChangeWhileOtherThreadsLog) {
    auto lg = std::make_shared<fp::Logger>("sinks-threads", fp::levels::info);
    auto steady = std::make_shared<fp::CaptureSink>();
    lg->addHandler(steady);
    constexpr int kThreads = 3;
    constexpr int kLines = 300;
    std::atomic<bool> stop = false;
    std::thread churn([&] {
        while (!stop.load()) {
            auto s = std::make_shared<fp::CaptureSink>();
            lg->addHandler(s);
            lg->setPattern("%v");
            lg->removeHandler(s);
        }
    });
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) lg->info(fmt::format("t{} line {}", t, i));
            });
        }
    }
    stop = true;
    churn.join();
    EXPECT_EQ(steady->lines().size(), static_cast<std::size_t>(kThreads * kLines));
    EXPECT_EQ(lg->handlers(), std::vector<spdlog::sink_ptr>{steady});
}

TEST(Options, TypedGettersAndNone) {
    Options o{{"timeout", 1.5}, {"count", std::int64_t{3}}, {"name", std::string("x")}, {"gone", std::monostate{}}};
    EXPECT_DOUBLE_EQ(o.getDouble("timeout", 3), 1.5);
    EXPECT_DOUBLE_EQ(o.getDouble("count", 0), 3.0) << "an integer serves where a number is asked for";
    EXPECT_EQ(o.getInt("missing", 7), 7);
    EXPECT_TRUE(o.isNone("gone"));
    EXPECT_FALSE(o.isNone("missing"));
    EXPECT_TRUE(o.isAbsentOrNone("missing"));
    EXPECT_EQ(o.optDouble("gone"), std::nullopt);
    EXPECT_THROW(o.getInt("timeout", 0), ferrask::TypeError);
    ts::expectError<ferrask::TypeError>([&] { o.getString("count", "", "name仅限使用字符串"); }, "name仅限使用字符串");
    Options copy = o;
    copy.set("count", 4);
    EXPECT_EQ(o.getInt("count", 0), 3) << "options pass by value";
    EXPECT_EQ(copy.entries().at(1).first, "count") << "replacing keeps the entry's place";
}

class ConfigTest : public ::testing::Test {
protected:
    void TearDown() override { fp::config() = fp::Config{}; }
};

TEST_F(ConfigTest, BoardsFileAnswersPerBoard) {
    const ts::TempDir dir("ferrask_boards_test");
    const auto path = dir / "boards.json";
    {
        std::ofstream f(path);
        f << R"({"version": "v9", "ospel": "veth0", "max_jt_index": 2047,
                 "transparent": {"00:0A:35:00:00:01": "00:0a:35:00:00:99"},
                 "boards": {"awg1": {"channels": 4, "samplerate": 2e9, "mac": "00:0a:35:00:00:01",
                                     "ip": "127.0.0.2", "port": "10000", "socket_type": "krenwith"},
                            "adc1": {"delay": 12}}})";
    }
    fp::loadBoardsFile(path);
    EXPECT_EQ(fp::QueryMorvelVersion(), "v9");
    EXPECT_EQ(fp::QueryMorvelMaxJTIndex(), 2047);
    EXPECT_EQ(fp::GetOspel(), "veth0");
    EXPECT_EQ(fp::GetOspelIP(), std::nullopt);
    EXPECT_EQ(fp::QueryHostChannels("awg1"), 4);
    EXPECT_EQ(fp::QueryHostSamplerate("awg1"), 2e9);
    EXPECT_EQ(fp::QueryHostPort("awg1"), 10000) << "a port may be given as decimal text";
    EXPECT_EQ(fp::QueryHostSocketType("awg1"), "krenwith");
    EXPECT_EQ(fp::QueryHostDelay("adc1"), 12.0);
    EXPECT_EQ(fp::QueryHostMac("adc1"), std::nullopt);
    EXPECT_EQ(fp::QueryHostMac("nosuchboard"), std::nullopt);
    EXPECT_EQ(fp::QueryHostChannels("nosuchboard"), std::nullopt);
    EXPECT_EQ(fp::QueryTransparent("00-0a-35-00-00-01"), "00:0a:35:00:00:99");
    EXPECT_EQ(fp::QueryTransparent("00:0a:35:00:00:02"), std::nullopt);
}

TEST_F(ConfigTest, MalformedFilesAreRefused) {
    EXPECT_THROW(fp::Config::fromFile("/nonexistent/boards.json"), ferrask::FileNotFoundError);
    EXPECT_THROW(fp::Config::fromJson(nlohmann::json::parse(R"({"boards": {"a": {"port": "x1"}}})")),
                 ferrask::ValueError);
    EXPECT_THROW(fp::Config::fromJson(nlohmann::json::parse(R"({"version": 5})")), ferrask::ValueError);
    EXPECT_THROW(fp::Config::fromJson(nlohmann::json::parse("[]")), ferrask::ValueError);
}

TEST(TextTable, RendersWithWideCharactersAligned) {
    fp::TextTable t({"计数器编号", "计数器的最大值"});
    t.alignLeft("计数器的最大值");
    t.addRow({"0", "5"});
    t.addRow({"1", "123"});
    const std::string expected =
        "+------------+----------------+\n"
        "| 计数器编号 | 计数器的最大值 |\n"
        "+------------+----------------+\n"
        "|     0      | 5              |\n"
        "|     1      | 123            |\n"
        "+------------+----------------+\n";
    EXPECT_EQ(t.str(), expected);
    EXPECT_THROW(t.addRow({"x"}), ferrask::ValueError);
    EXPECT_THROW(t.alignLeft("none"), ferrask::ValueError);
}
