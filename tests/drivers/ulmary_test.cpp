// The pulse-AWG demonstration program, run as its own process against an
// emulated AWG board on loopback.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/emulated_awg.hpp"
#include "support/gtest/network_test.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves the declaration of environ to the program; it is handed to posix_spawn so the child
// inherits this process's environment.
extern char** environ;

namespace ts = ferrask::testsupport;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;  // exit status; -1 when it did not exit by itself
    std::string out;
    std::string err;
};

// A file that cannot be opened yields an empty string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program sits in the build's examples folder, beside this test's.
fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "examples" / "ulmary"; }

// The fixture does not start a board itself. Each test that needs one creates it, so it can be
// made silent before the program runs.
class Ulmary : public ts::NetworkTest {
protected:
    void SetUp() override {
        ts::NetworkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        addr = ts::uniqueLoopbackPair();
        // Built from the board address, so the name in the boards file follows the pair drawn for
        // the test.
        name = "pawg-" + addr.board_ip;
        ASSERT_TRUE(fs::exists(program())) << "the examples are not built: " << program();
    }
    void TearDown() override {
        emu.reset();
        ts::NetworkTest::TearDown();
    }

    // A boards file naming the emulated board; `named` goes into
    // "pulse_awg_board" when given.
    fs::path boardsFile(const std::optional<std::string>& named) {
        nlohmann::json doc = {{"version", "v4"},
                              {"ospel_ip", addr.host_ip},
                              {"boards", {{name, {{"socket_type", "krenwith"}, {"ip", addr.board_ip}, {"port", 5080}}}}}};
        // Without a value the key is left out altogether, which the program must tell apart from a
        // key naming some board.
        if (named) doc["pulse_awg_board"] = *named;
        const fs::path p = dir / "boards.json";
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the program reads it.
        std::ofstream(p) << doc.dump(2);
        return p;
    }

    // Runs the program to its end and collects its exit status and both output streams. Output
    // goes to files rather than pipes, so the child cannot block on a full pipe while this side
    // only polls.
    Outcome run(std::vector<std::string> args) {
        args.insert(args.begin(), program().string());
        std::vector<char*> argv;
        // argv points into the strings of args, so args must not change from here until the spawn.
        // The closing null pointer is what marks the end of the list.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = (dir / "out").string();
        const std::string err = (dir / "err").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // O_TRUNC matters when a test runs the program more than once: output left by the previous
        // run must not show up in the next one.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        // posix_spawn returns the error number itself instead of setting errno, and takes argv[0]
        // as a path without searching PATH.
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        Outcome r;
        if (rc != 0) {
            ADD_FAILURE() << "spawn failed: " << rc;
            return r;
        }
        // Three readbacks of one second each at most, with a generous margin.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child is running, so the loop ends once it was
        // reaped or waitpid fails.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            // Past the deadline the child is killed and then waited for without WNOHANG, so that
            // it does not stay behind as a zombie.
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "the program did not end";
                return r;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A child ended by a signal has no exit status, so the -1 from Outcome stays and no
        // expected status can match it.
        if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    ts::LoopbackPair addr;
    std::string name;
    ts::TempDir dir{"ulmary"};
    std::unique_ptr<ts::EmulatedAwgBoard> emu;
};

TEST_F(Ulmary, ConnectsToTheBoardTheBoardsFileNames) {
    emu = std::make_unique<ts::EmulatedAwgBoard>(addr.board_ip);
    const Outcome r = run({"--boards", boardsFile(name).string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Standard output must hold this one line and nothing else; the log message is looked for on
    // standard error.
    EXPECT_EQ(r.out, name + ": connected\n");
    EXPECT_NE(r.err.find("设备初始化成功，可以连接至设备"), std::string::npos) << r.err;
    EXPECT_EQ(emu->readbacks(), 1u);
}

TEST_F(Ulmary, FirstArgumentOverridesTheSetting) {
    emu = std::make_unique<ts::EmulatedAwgBoard>(addr.board_ip);
    // The file names a board it does not define, so the run can succeed only if the argument takes
    // precedence.
    const Outcome r = run({"--boards", boardsFile("some-other-board").string(), name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(emu->readbacks(), 1u);
}

TEST_F(Ulmary, SilentBoardExitsWithTheConnectionError) {
    emu = std::make_unique<ts::EmulatedAwgBoard>(addr.board_ip);
    emu->setSilent(true);
    const Outcome r = run({"--boards", boardsFile(name).string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("无法连接至设备, 驱动程序关闭"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // Three unanswered readbacks before giving up, which is what the 30 s limit in run allows for.
    EXPECT_EQ(emu->readbacks(), 3u);
}

TEST_F(Ulmary, UnknownBoardOrMissingSettingFails) {
    const fs::path file = boardsFile(std::nullopt);
    // An unknown board on the command line ends with status 1, whereas the same fault inside the
    // boards file ends with 2 in the next test.
    Outcome r = run({"--boards", file.string(), "no-such-board"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("无法识别的设备名：no-such-board"), std::string::npos) << r.err;
    r = run({"--frobnicate"});
    EXPECT_EQ(r.status, 2);
}

// Status 2, as the usage says, for every fault of the boards file, each
// with its message on standard error and nothing sent.
TEST_F(Ulmary, BoardsFileFaultsExitWithStatusTwo) {
    // The board is listening, though no case should reach it, so that zero readbacks after the
    // loop is evidence that nothing was asked of it.
    emu = std::make_unique<ts::EmulatedAwgBoard>(addr.board_ip);
    const fs::path refused = dir / "refused.json";
    std::ofstream(refused) << R"({"boards": {"pawg": {"port": 0}}})";
    const struct {
        const char* what;
        fs::path file;
        std::string says;
    } cases[] = {
        {"no pulse_awg_board and no BOARD", boardsFile(std::nullopt), "\"pulse_awg_board\""},
        {"a pulse_awg_board that names no board", boardsFile("no-such-board"), "\"no-such-board\""},
        {"a missing file", dir / "missing.json", "boards file: [Errno 2]"},
        {"a refused file", refused, R"(boards file: board pawg: "port")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run({"--boards", c.file.string()});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(emu->readbacks(), 0u);
}

}  // namespace
