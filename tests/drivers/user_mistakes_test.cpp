// Mistakes a new user makes with the AWG driver, the program compiler, the
// boards file and the figures: each is refused with an error that names what
// was wrong (the value, the key, the board, the file and where in it), so the
// user can fix it from the message alone.

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/figure.hpp>
#include <ferrask/skelvin/compiler.hpp>
#include <ferrask/sram/sram.hpp>
#include "support/emulated_board.hpp"
#include "support/gtest/expect_error.hpp"
#include "support/temp_dir.hpp"
#include "tessmor_fixture.hpp"

namespace fd = ferrask::drivers;
namespace fp = ferrask::platform;
namespace ft = ferrask::testing;
namespace ts = ferrask::testsupport;
using ferrask::ErrorKind;
using ferrask::Options;

namespace {

// Adds two things to the recorded driver of the base fixture: files with chosen text, and a second
// driver on a real socket for mistakes that show only when an address is bound or a connection is
// closed.
class UserMistakes : public ft::RecordedTessmor {
protected:
    std::string file(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        std::ofstream(path) << text;
        return path.string();
    }

    // A driver over a real UDP socket on loopback, with the settings the
    // test changes; nothing answers it.
    fd::Tessmor& udpDriver(const std::function<void(fp::Config&)>& change = {}) {
        // The order counts: configure sets up the "udp-awg" entry, the addresses are then filled
        // in, and the test's change comes last so that it can override them, all before the driver
        // is built from the result.
        const auto pair = ts::uniqueLoopbackPair();
        configure({}, "udp-awg");
        auto& cfg = fp::config();
        cfg.ospel_ip = pair.host_ip;
        cfg.boards["udp-awg"].ip = pair.board_ip;
        cfg.boards["udp-awg"].port = 5081;
        if (change) change(cfg);
        // The new driver is complete before the previous one is released. If the constructor
        // throws, as some cases intend, udp_ keeps what it held. The returned reference is good
        // until the next successful call.
        udp_ = std::make_unique<fd::Tessmor>("udp-awg", Options{{"log_level", "CRITICAL"}});
        return *udp_;
    }

    ts::TempDir dir_{"ferrask_user_mistakes"};
    std::unique_ptr<fd::Tessmor> udp_;
};

// One row of the table: the action, the error kind it must raise, and pieces of text that must all
// occur in the message, in any order.
struct Mistake {
    std::string what;
    std::function<void()> call;
    ErrorKind kind;
    std::vector<std::string> names;  // what the message must mention
};

TEST_F(UserMistakes, EachErrorNamesWhatWasWrong) {
    // The cases share this driver and run in order. Its open fails early in the list, so the later
    // calls with a bad channel or type must be refused for their arguments before the closed
    // connection is noticed.
    auto& t = make();
    // The doubled comma sits on the second line of the text, which is where the message must place
    // the error.
    const std::string broken_program = file("broken_program.json", "{\n  \"w1\": {\"type\": \"wave\",,}\n}\n");
    const std::string missing_program = (dir_ / "no_program.json").string();
    const std::string broken_boards = file("broken_boards.json", "{\"version\": \"v4\"\n \"boards\": {}}");
    const std::string wrong_kind = file("kind_boards.json", R"({"boards": {"awg1": {"channels": "four"}}})");
    const std::string bad_port = file("port_boards.json", R"({"boards": {"awg1": {"port": "10k"}}})");
    // Each call gets an empty image of its own, so no compile depends on an earlier one.
    const auto compile = [](const std::string& path) {
        ferrask::sram::Sram sram;
        ferrask::skelvin::Compiler(sram).compile(path);
    };

    // The lambdas capture locals by reference, which holds because they are called before this
    // function returns. A syntax error has kind FileNotFound in a program file but Value in a
    // boards file; callers can tell the two apart, so both kinds are pinned.
    const std::vector<Mistake> cases = {
        {"a program file with a JSON syntax error", [&] { compile(broken_program); }, ErrorKind::FileNotFound,
         {broken_program, "not valid JSON", "line 2, column "}},
        {"a program file that is not there", [&] { compile(missing_program); }, ErrorKind::FileNotFound,
         {missing_program, "No such file"}},
        {"a board that does not answer", [&] { t.open(true, 2); }, ErrorKind::Connection,
         {"无法连接至设备, 驱动程序关闭", "\"awg\"", "127.0.0.2", "port 10000", "local port 5080", "2 tries"}},
        {"a local address that is not this machine's",
         [&] { udpDriver([](fp::Config& c) { c.ospel_ip = "192.0.2.77"; }); }, ErrorKind::Connection,
         {"192.0.2.77", "\"ospel_ip\"", "udp-awg", "5081"}},
        {"an interface that is not there",
         [&] {
             udpDriver([](fp::Config& c) {
                 c.ospel = "nosuchif0";
                 c.boards["udp-awg"].socket_type.reset();
             });
         },
         ErrorKind::Value, {"nosuchif0", "\"ospel\"", "udp-awg"}},
        {"a call after open() failed",
         [&] {
             // The failure of open is caught here, so the error that reaches the table's check is
             // the one from write.
             auto& d = udpDriver();
             EXPECT_THROW(d.open(true, 1), ferrask::ConnectionError);
             d.write("Amplitude", 0.5);
         },
         ErrorKind::Connection, {"udp-awg", "closed"}},
        {"channel 0 where channels count from 1", [&] { t.write("Amplitude", 0.5, 0); }, ErrorKind::Index,
         {"list index out of range", "channels count from 1", "Amplitude got channel 0"}},
        {"a channel the board does not have", [&] { t.set_amplitude(0.5, 7); }, ErrorKind::Value, {"0-3"}},
        {"a flag where a number belongs", [&] { t.write("Amplitude", true); }, ErrorKind::Type,
         {"Amplitude", "number", "flag"}},
        {"a number where a flag belongs", [&] { t.write("Output", 1.0); }, ErrorKind::Type, {"Output", "flag"}},
        {"reading a waveform never set", [&] { (void)t.read("Waveform", 2); }, ErrorKind::Attribute,
         {"awg", "通道[2]", "尚未设置波形"}},
        {"no max_jt_index in the configuration",
         [&] {
             fp::config().max_jt_index.reset();
             ferrask::skelvin::Skelvin s;
         },
         ErrorKind::Value, {"None", "\"max_jt_index\"", "255 or 2047"}},
        {"a max_jt_index no board has",
         [&] {
             // 1023 lies between the two accepted values, which shows that the setting is a choice
             // of 255 or 2047 and not a range.
             fp::config().max_jt_index = 1023;
             ferrask::skelvin::Skelvin s;
         },
         ErrorKind::Value, {"1023", "\"max_jt_index\""}},
        {"a board name the configuration does not know", [&] { fd::Tessmor other("awg2"); }, ErrorKind::Value,
         {"awg2"}},
        {"a boards file with a JSON syntax error", [&] { fp::loadBoardsFile(broken_boards); }, ErrorKind::Value,
         {broken_boards, "not valid JSON", "line 2"}},
        {"a boards file that is not there", [&] { fp::loadBoardsFile((dir_ / "none.json").string()); },
         ErrorKind::FileNotFound, {"none.json", "No such file"}},
        {"a boards value of the wrong type", [&] { fp::loadBoardsFile(wrong_kind); }, ErrorKind::Value,
         {"awg1", "\"channels\""}},
        {"a port that is no number", [&] { fp::loadBoardsFile(bad_port); }, ErrorKind::Value, {"awg1", "\"port\""}},
        {"a legend place that is none",
         [&] {
             fp::Figure fig;
             // The misspelt place must come back in the message exactly as given, in quotes.
             fig.legend(Options{{"loc", "upper rigth"}});
         },
         ErrorKind::Value, {"\"upper rigth\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Several cases alter the process-wide configuration. It is copied before each call and
        // put back before the checks, so one case's change does not become the reason another
        // fails.
        const fp::Config kept = fp::config();
        const auto r = ts::raised(c.call);
        fp::config() = kept;
        // The messages as a user sees them, in the XML report.
        RecordProperty(c.what, r.message);
        // EXPECT lets the loop go on after a mismatch, so one run reports all the messages that
        // are off.
        EXPECT_EQ(r.kind, c.kind) << r.message;
        for (const auto& name : c.names) EXPECT_NE(r.message.find(name), std::string::npos) << r.message;
    }
}

}  // namespace
