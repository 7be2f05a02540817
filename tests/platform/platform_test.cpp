/*
 * Exercises the logging, options, boards configuration and text table parts of the platform layer.
 * Most configuration tests write a boards file into a temporary folder, load it into the
 * process-wide configuration and read it back through the query functions. The refusal tests first
 * set the version to a marker, then check that a failed load left it in place. Warnings and log
 * lines are observed through capture sinks attached to a logger.
 */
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

// Names match whatever their case, and aliases share a number: "WARN" and "warning" are both 30.
TEST(Logging, LevelNames) {
    EXPECT_EQ(fp::levelFromName("warning"), 30);
    EXPECT_EQ(fp::levelFromName("WARN"), 30);
    EXPECT_EQ(fp::levelFromName("Fatal"), 50);
    EXPECT_EQ(fp::levelFromName("debug"), 10);
    EXPECT_EQ(fp::levelFromName("NOTSET"), 0);
    // An unknown name gives a result that tests false instead of throwing; getLogger is the one
    // that refuses such a name with a ValueError.
    EXPECT_FALSE(fp::levelFromName("verbose"));
}

TEST(Logging, GetLoggerMakesOncePerName) {
    // The first member of the result says whether this call made the logger. Loggers are
    // remembered by name across calls, so the name must be used by no other test, or the first
    // call would find an existing one.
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
    // The level filter is the logger's: debug (10) is below info and never reaches the sink's
    // list. The sink records a line as the upper-case level name and the message, with no time or
    // logger name.
    auto lg = std::make_shared<fp::Logger>("capture", fp::levels::info);
    auto sink = std::make_shared<fp::CaptureSink>();
    lg->addHandler(sink);
    lg->debug("hidden");
    lg->info("shown");
    lg->warning("警告");
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"INFO shown", "WARNING 警告"}));
    // Level notset is 0, so debug at 10 now passes.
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
    // The default pattern prints the time with milliseconds, the logger's name and the lower-case
    // level. The time is matched by shape only, and regex_match must cover the whole text, so a
    // stray second line would fail.
    EXPECT_TRUE(std::regex_match(first.str(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[pattern-late\] warning: one\n)")))
        << first.str();

    // The change comes before the second sink is attached, so that sink can only have the new
    // pattern if the logger hands it over on attachment.
    lg->setPattern("<%n|%l|%v>");
    std::ostringstream second;
    lg->addHandler(std::make_shared<spdlog::sinks::ostream_sink_mt>(second));
    lg->error("two");
    EXPECT_EQ(second.str(), "<pattern-late|error|two>\n");
    // The first stream still begins with line "one" in the old pattern, so only its end is
    // compared.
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
    // Each pass attaches a sink, changes the pattern and detaches the same sink, so the list and
    // the formatting change while the writers log.
    std::thread churn([&] {
        while (!stop.load()) {
            auto s = std::make_shared<fp::CaptureSink>();
            lg->addHandler(s);
            lg->setPattern("%v");
            lg->removeHandler(s);
        }
    });
    {
        // The jthreads join when this vector goes out of scope, so all lines have been logged
        // before stop is set. Setting it earlier would let the churn end while writers still run,
        // and the test would lose its overlap.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) lg->info(fmt::format("t{} line {}", t, i));
            });
        }
    }
    stop = true;
    churn.join();
    // 3 threads of 300 lines make 900; a line lost or doubled while the list changed would alter
    // the count.
    EXPECT_EQ(steady->lines().size(), static_cast<std::size_t>(kThreads * kLines));
    // The churn thread removes every sink it adds and has been joined, so only the steady one may
    // remain.
    EXPECT_EQ(lg->handlers(), std::vector<spdlog::sink_ptr>{steady});
}

TEST(Options, TypedGettersAndNone) {
    // Entries keep the order given here, which puts "count" at index 1 for the check at the end.
    // The monostate entry is a key that is present but holds none.
    Options o{{"timeout", 1.5}, {"count", std::int64_t{3}}, {"name", std::string("x")}, {"gone", std::monostate{}}};
    EXPECT_DOUBLE_EQ(o.getDouble("timeout", 3), 1.5);
    EXPECT_DOUBLE_EQ(o.getDouble("count", 0), 3.0) << "an integer serves where a number is asked for";
    EXPECT_EQ(o.getInt("missing", 7), 7);
    EXPECT_TRUE(o.isNone("gone"));
    // isNone needs the key to be present with a none value, so a missing key is not none;
    // isAbsentOrNone accepts both.
    EXPECT_FALSE(o.isNone("missing"));
    EXPECT_TRUE(o.isAbsentOrNone("missing"));
    EXPECT_EQ(o.optDouble("gone"), std::nullopt);
    // Conversion goes one way: the integer 3 is read as 3.0, but 1.5 is refused as an integer
    // rather than cut to 1.
    EXPECT_THROW(o.getInt("timeout", 0), ferrask::TypeError);
    // The third argument becomes the error's text when the value has the wrong type.
    ts::expectError<ferrask::TypeError>([&] { o.getString("count", "", "name仅限使用字符串"); }, "name仅限使用字符串");
    Options copy = o;
    copy.set("count", 4);
    EXPECT_EQ(o.getInt("count", 0), 3) << "options pass by value";
    EXPECT_EQ(copy.entries().at(1).first, "count") << "replacing keeps the entry's place";
}

class ConfigTest : public ::testing::Test {
protected:
    // The configuration is shared by the whole process, so without this reset the boards and
    // version of one test would be seen by the next.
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
    // Loading fills the global configuration that the query functions below read. Settings the
    // file leaves out, such as the address for GetOspelIP, come back as nullopt.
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
    // A listed board without the setting and a board that is not listed give the same answer, so a
    // caller cannot tell them apart from the result.
    EXPECT_EQ(fp::QueryHostMac("adc1"), std::nullopt);
    EXPECT_EQ(fp::QueryHostMac("nosuchboard"), std::nullopt);
    EXPECT_EQ(fp::QueryHostChannels("nosuchboard"), std::nullopt);
    // The file spells this address in upper case with colons and the query in lower case with
    // dashes, so both are brought to one form before they are compared.
    EXPECT_EQ(fp::QueryTransparent("00-0a-35-00-00-01"), "00:0a:35:00:00:99");
    EXPECT_EQ(fp::QueryTransparent("00:0a:35:00:00:02"), std::nullopt);
}

TEST_F(ConfigTest, MalformedFilesAreRefused) {
    // A missing file keeps its own error type; content that is wrong in kind, from a non-numeric
    // port to a top-level array, is a ValueError.
    EXPECT_THROW(fp::Config::fromFile("/nonexistent/boards.json"), ferrask::FileNotFoundError);
    EXPECT_THROW(fp::Config::fromJson(nlohmann::json::parse(R"({"boards": {"a": {"port": "x1"}}})")),
                 ferrask::ValueError);
    EXPECT_THROW(fp::Config::fromJson(nlohmann::json::parse(R"({"version": 5})")), ferrask::ValueError);
    EXPECT_THROW(fp::Config::fromJson(nlohmann::json::parse("[]")), ferrask::ValueError);
}

// A boards file with one mistake each, as a careless user or a hostile one
// writes it: every one is refused whole, naming the board (where there is
// one) and the key.
TEST_F(ConfigTest, BoardsFileMistakesAreRefusedNamingBoardAndKey) {
    // Wraps the settings of one board into a whole file: "port": 0 becomes {"boards": {"awg1":
    // {"port": 0}}}.
    const auto board = [](std::string settings) { return R"({"boards": {"awg1": {)" + settings + "}}}"; };
    // The file, and a part of the error's text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Numbers that would reach a conversion or size a table.
        {board(R"("samplerate": 1e308)"), R"(board awg1: "samplerate" must be between 1e+06 and 1e+11)"},
        {board(R"("samplerate": -2e9)"), R"(board awg1: "samplerate" must be between)"},
        {board(R"("channels": 9223372036854775808)"),
         R"(board awg1: "channels" must be between 0 and 64, not 9223372036854775808)"},
        {board(R"("channels": 18446744073709551615)"), R"(board awg1: "channels" must be between 0 and 64)"},
        {board(R"("channels": -1)"), R"(board awg1: "channels" must be between 0 and 64, not -1)"},
        {board(R"("channels": 1000000)"), R"(board awg1: "channels" must be between 0 and 64, not 1000000)"},
        {board(R"("channels": 4.5)"), R"(board awg1: "channels" must be an integer)"},
        {board(R"("period": 0)"), R"(board awg1: "period" must be between)"},
        {board(R"("delay": 1e300)"), R"(board awg1: "delay" must be between)"},
        // A value just past a bound is shown as written, never rounded onto
        // the bound it missed.
        {board(R"("samplerate": 999999.999)"),
         R"(board awg1: "samplerate" must be between 1e+06 and 1e+11 (or 0 for the default), not 999999.999)"},
        {board(R"("period": 1000.0000001)"), R"(board awg1: "period" must be between 0.01 and 1000, not 1000.0000001)"},
        {board(R"("delay": -1000000.5)"), R"(board awg1: "delay" must be between -1e+06 and 1e+06, not -1000000.5)"},
        {board(R"("delay": 1000001)"), R"(board awg1: "delay" must be between -1e+06 and 1e+06, not 1000001)"},
        // Ports, addresses and MACs.
        {board(R"("port": 0)"), R"(board awg1: "port" must be between 1 and 65535, not 0)"},
        {board(R"("port": 65536)"), R"(board awg1: "port" must be between 1 and 65535, not 65536)"},
        {board(R"("port": "70000")"), R"(board awg1: "port" must be between 1 and 65535, not "70000")"},
        {board(R"("port": "99999999999999999999")"), R"(board awg1: "port" must be between 1 and 65535)"},
        {board(R"("port": "-5")"), R"(board awg1: "port" must be an integer)"},
        {board(R"("ip": "300.1.1.1")"), R"(board awg1: "ip" must be an IPv4 address, not "300.1.1.1")"},
        {board(R"("ip": "localhost")"), R"(board awg1: "ip" must be an IPv4 address)"},
        // A long value is shown cut after 64 characters.
        {board(R"("ip": ")" + std::string(64, 'x') + "\""), R"(address, not ")" + std::string(64, 'x') + "\""},
        {board(R"("ip": ")" + std::string(65, 'x') + "\""), R"(address, not ")" + std::string(64, 'x') + "...\""},
        {board(R"("net_iface_ip": "")"), R"(board awg1: "net_iface_ip" must be an IPv4 address)"},
        {board(R"("mac": "00:0a:35:00:00")"), R"(board awg1: "mac" must be a MAC address)"},
        {board(R"("mac": "00:0a:35:00:00:zz")"), R"(board awg1: "mac" must be a MAC address)"},
        {board(R"("net_iface": "eth0/../lo")"), R"(board awg1: "net_iface" must be a network interface name)"},
        {board(R"("net_iface": "a-very-long-interface")"), R"(board awg1: "net_iface" must be a network interface)"},
        {R"({"ospel_ip": "192.0.2"})", R"("ospel_ip" must be an IPv4 address)"},
        {R"({"ospel": "eth 1"})", R"("ospel" must be a network interface name)"},
        {R"({"max_jt_index": 1000})", R"("max_jt_index" must be 255 or 2047, not 1000)"},
        {R"({"transparent": {"00:0a:35:00:00:01": "nonsense"}})", R"("transparent": transit MAC of "00:0a:35:00:00:01")"},
        {R"({"transparent": {"board1": "00:0a:35:00:00:99"}})", R"("transparent": board MAC "board1")"},
        {R"({"transparent": {"00:0a:35:00:00:01": "00:0a:35:00:00:99", "00-0A-35-00-00-01": "00:0a:35:00:00:98"}})",
         R"(board MAC "00:0a:35:00:00:01" given twice)"},
        {R"({"services": {"pivrane_rpc_port": 0}})", R"(services: "pivrane_rpc_port" must be between 1 and 65535)"},
        {R"({"services": {"dravik_timeout": -1}})", R"(services: "dravik_timeout" must be between)"},
        {R"({"services": {"dravik_timeout": 1e308}})", R"(services: "dravik_timeout" must be between)"},
        // An empty key would pass for one and authenticate nothing.
        {R"({"services": {"dravik_authkey": ""}})", R"(services: "dravik_authkey" must not be empty)"},
        {R"({"services": {"pivrane_authkey": ""}})", R"(services: "pivrane_authkey" must not be empty)"},
        // Keys the library does not read, and a board given twice.
        {board(R"("chanels": 4)"), R"(board awg1: unknown key "chanels" (the nearest known key is "channels"))"},
        {R"({"verison": "v4"})", R"(unknown key "verison" (the nearest known key is "version"))"},
        {R"({"services": {"dravik_timout": 5}})", R"(services: unknown key "dravik_timout" (the nearest known key is "dravik_timeout"))"},
        {R"({"boards": {"awg1": {"port": 5080}, "awg1": {"port": 5081}}})", R"(key "awg1" given twice in "boards")"},
        {R"({"boards": {"awg1": {"port": 5080, "port": 5081}}})", R"(key "port" given twice in "awg1")"},
        {R"({"boards": {"": {"port": 5080}}})", "a board name must not be empty"},
    };
    const ts::TempDir dir("ferrask_boards_mistakes");
    const auto path = dir / "boards.json";
    // A load replaces the whole configuration, so even a file that sets no version would wipe this
    // marker if it were accepted.
    fp::config().version = "before";
    for (const auto& [file, message] : cases) {
        // The temporary stream truncates the previous row's file, and it is destroyed at the end
        // of the statement, so the text is flushed and closed before the load reads it.
        std::ofstream(path) << file;
        const auto e = ts::caughtError<ferrask::ValueError>([&] { fp::loadBoardsFile(path); });
        // This has to stop the test, because the lines below dereference the error.
        ASSERT_TRUE(e) << file;
        EXPECT_NE(std::string(e->what()).find("boards file"), std::string::npos) << e->what();
        EXPECT_NE(std::string(e->what()).find(message), std::string::npos) << file << "\n  gives: " << e->what();
        EXPECT_EQ(fp::QueryMorvelVersion(), "before") << "a refused file changes nothing";
    }
}

// A version the library does not list loads as written (the boards take it
// as any other version), and a warning names the key and the listed versions,
// since a typo ("V5") silently turns a version's behaviour off.
TEST_F(ConfigTest, UnlistedVersionLoadsWithAWarning) {
    const auto sink = std::make_shared<fp::CaptureSink>();
    // The warning goes to the library's own logger, which outlives this test, so the sink is
    // detached again at the end.
    fp::LOGGER()->addHandler(sink);
    struct Case {
        const char* file;
        std::optional<std::string> loaded;
        bool warned;
    };
    // Versions are compared exactly, so a different case or a trailing space makes one unlisted. A
    // null version and a missing one both load as unset and are not warned about.
    const Case cases[] = {
        {R"({"version": "V5"})", "V5", true},
        {R"({"version": "v5 "})", "v5 ", true},
        {R"({"version": "v10"})", "v10", true},
        {R"({"version": ""})", "", true},
        {R"({"version": "v3"})", "v3", false},
        {R"({"version": "v9"})", "v9", false},
        {R"({"version": null})", std::nullopt, false},
        {R"({})", std::nullopt, false},
    };
    const ts::TempDir dir("ferrask_boards_version");
    const auto path = dir / "boards.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Without this, the warnings of earlier rows would count towards the single line expected
        // below.
        sink->clear();
        std::ofstream(path) << c.file;
        ASSERT_NO_THROW(fp::loadBoardsFile(path));
        EXPECT_EQ(fp::QueryMorvelVersion(), c.loaded);
        const auto lines = sink->lines();
        if (!c.warned) {
            // The message after << is evaluated only when the expectation fails, so front() is
            // never called on an empty list.
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        EXPECT_EQ(lines[0].rfind("WARNING ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(fmt::format(R"("version" "{}")", *c.loaded)), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(R"("v3", "v4", "v5", "v6", "v7", "v8", "v9")"), std::string::npos) << lines[0];
    }
    // A file refused for another fault loads nothing, and warns of nothing.
    sink->clear();
    // "V5" alone would load with a warning, and the index limit of 1000 is refused. No line may
    // appear, so the warning has to wait until the whole file has been accepted.
    std::ofstream(path) << R"({"version": "V5", "max_jt_index": 1000})";
    EXPECT_THROW(fp::loadBoardsFile(path), ferrask::ValueError);
    EXPECT_TRUE(sink->lines().empty());
    fp::LOGGER()->removeHandler(sink);
}

// A boards file the reader refuses keeps the reader's kind and text and says
// that it is the boards file, as the errors about its content do.
TEST_F(ConfigTest, FileLevelRefusalsSayBoardsFile) {
    const ts::TempDir dir("ferrask_boards_file_level");
    const auto big = dir / "big.json";
    // One byte over the limit. The content is blank and no valid JSON either, so the SystemError
    // expected below shows that the size is judged before the text is parsed.
    std::ofstream(big) << std::string(fp::kMaxBoardsFileBytes + 1, ' ');
    fp::config().version = "before";

    const auto missing = ts::caughtError<ferrask::FileNotFoundError>([&] { fp::loadBoardsFile(dir / "none.json"); });
    ASSERT_TRUE(missing);
    // The whole text is compared here. For the large file and the folder only the beginning is,
    // which leaves room for details after it, such as the sizes.
    EXPECT_EQ(std::string(missing->what()),
              fmt::format("boards file: [Errno 2] No such file or directory: '{}'", (dir / "none.json").string()));

    const auto large = ts::caughtError<ferrask::SystemError>([&] { fp::loadBoardsFile(big); });
    ASSERT_TRUE(large);
    EXPECT_EQ(std::string(large->what()).rfind("boards file: [Errno 27] File too large: '" + big.string() + "'", 0), 0u)
        << large->what();

    const auto folder = ts::caughtError<ferrask::SystemError>([&] { fp::loadBoardsFile(dir.path()); });
    ASSERT_TRUE(folder);
    EXPECT_EQ(std::string(folder->what()).rfind("boards file: [Errno 21] Is a directory", 0), 0u) << folder->what();
    EXPECT_EQ(fp::QueryMorvelVersion(), "before") << "a refused file changes nothing";
}

// What the readers take at the edges of the ranges, and the spellings a
// boards file has always been allowed.
TEST_F(ConfigTest, BoardsFileEdgesAreTaken) {
    // Values sit on the ends of their ranges: channels 0 and 64, ports 1 and 65535, the latter as
    // text. A sample rate of 0 is below the lower bound of 1e+06 but is taken because it asks for
    // the default. The pulse board may be a name that is not listed under "boards". fromJson
    // returns a configuration of its own, so the checks read c and not the global one.
    const fp::Config c = fp::Config::fromJson(nlohmann::json::parse(R"({
        "version": "v5", "ospel": "", "max_jt_index": 255, "pulse_awg_board": "not-listed",
        "boards": {"a": {"channels": 0, "samplerate": 0, "port": "65535", "net_iface": "",
                         "mac": "00-0A-35-00-00-01", "period": 4.0, "delay": -3},
                   "b": {"channels": 64, "samplerate": 1e11, "port": 1, "ip": "0.0.0.0", "net_iface": "veth-host0",
                         "socket_type": null, "delay": 1e6}},
        "services": {"pivrane_manager_port": 17689, "dravik_timeout": 600, "dravik_authkey": "k",
                     "pivrane_authkey": null}})"));
    EXPECT_EQ(c.boards.at("a").channels, 0);
    EXPECT_EQ(c.boards.at("a").samplerate, 0.0);
    EXPECT_EQ(c.boards.at("a").port, 65535);
    EXPECT_EQ(c.boards.at("a").net_iface, "");
    EXPECT_EQ(c.boards.at("b").channels, 64);
    EXPECT_EQ(c.boards.at("b").port, 1);
    // A null setting loads as unset, the same as leaving the key out.
    EXPECT_EQ(c.boards.at("b").socket_type, std::nullopt);
    EXPECT_EQ(c.services.dravik_timeout, 600.0);
    EXPECT_EQ(c.boards.at("b").delay, 1e6);
    EXPECT_EQ(c.services.dravik_authkey, "k");
    EXPECT_EQ(c.services.pivrane_authkey, std::nullopt) << "null is unset";
}

TEST(TextTable, RendersWithWideCharactersAligned) {
    fp::TextTable t({"计数器编号", "计数器的最大值"});
    t.alignLeft("计数器的最大值");
    t.addRow({"0", "5"});
    t.addRow({"1", "123"});
    // Width is counted in terminal columns, not bytes or characters. The first heading has 5 wide
    // characters, so 10 columns, and a space on each side makes 12 dashes; the second has 7,
    // giving 14 and 16. Cells are centred by default: "0" leaves 9 spare columns, 4 to the left
    // and the odd one to the right. The second column was set to align left.
    const std::string expected =
        "+------------+----------------+\n"
        "| 计数器编号 | 计数器的最大值 |\n"
        "+------------+----------------+\n"
        "|     0      | 5              |\n"
        "|     1      | 123            |\n"
        "+------------+----------------+\n";
    EXPECT_EQ(t.str(), expected);
    // A row must have as many cells as there are headings, here two, and a column can be aligned
    // only by a heading that exists.
    EXPECT_THROW(t.addRow({"x"}), ferrask::ValueError);
    EXPECT_THROW(t.alignLeft("none"), ferrask::ValueError);
}
