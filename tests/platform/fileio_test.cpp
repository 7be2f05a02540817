#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <ferrask/awg/belvane.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/fileio.hpp>
#include <ferrask/skelvin/compiler.hpp>
#include <ferrask/skelvin/simulator.hpp>
#include <ferrask/skelvin/skelvin.hpp>
#include <ferrask/sram/quisk.hpp>
#include <ferrask/sram/sram.hpp>
#include <ferrask/wave/filewaver.hpp>
#include <ferrask/wave/functionwaver.hpp>
#include "support/temp_dir.hpp"

namespace fp = ferrask::platform;
namespace fsys = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr fp::ReadLimits kAnySize{.maxBytes = 1 << 20};

class FileIo : public ::testing::Test {
protected:
    void SetUp() override {
        fp::config().max_jt_index = 2047;  // a jump table needs its size
    }
    void TearDown() override { fp::config() = fp::Config{}; }

    ferrask::testsupport::TempDir dir_{"ferrask_fileio"};
};

template <class E>
std::string thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    return "no error";
}

TEST_F(FileIo, BytesComeBackAsWritten) {
    Bytes big(200000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    for (const Bytes& data : {Bytes{}, Bytes{0, 1, 0xff}, big}) {
        fp::writeFile(dir_ / "f.bin", data);
        EXPECT_EQ(fp::readBinaryFile(dir_ / "f.bin", kAnySize), data);
        EXPECT_EQ(fp::readTextFile(dir_ / "f.bin", kAnySize), std::string(data.begin(), data.end()));
    }
}

// The boards file says which file it is before the same text, as every
// other error about it does.
TEST_F(FileIo, EveryReaderAndWriterReportsAMissingFileInTheSameForm) {
    const fsys::path missing = dir_ / "missing";
    struct Case {
        const char* what;
        fsys::path path;
        std::function<void(const fsys::path&)> use;
        const char* before = "";
    };
    const std::vector<Case> cases = {
        {"readBinaryFile", missing, [](const auto& p) { fp::readBinaryFile(p, {.maxBytes = 1 << 20}); }},
        {"writeFile", missing / "x", [](const auto& p) { fp::writeFile(p, Bytes{1}); }},
        {"boards file", missing, [](const auto& p) { fp::Config::fromFile(p); }, "boards file: "},
        {"jump-table read", missing, [](const auto& p) { ferrask::skelvin::Skelvin().parseSkelvin(p); }},
        {"jump-table write", missing / "x.jt", [](const auto& p) { ferrask::skelvin::Skelvin().writeSkelvin(p); }},
        {"simulator SRAM table", missing, [](const auto& p) { ferrask::skelvin::simulator(std::vector<ferrask::skelvin::SramRow>{}, ferrask::skelvin::Skelvin{})._loadSramTable(p); }},
        {"stored SRAM image", dir_ / "missing.sram", [](const auto& p) { ferrask::awg::SRAMreader(p); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrown<ferrask::FileNotFoundError>([&] { c.use(c.path); }),
                  c.before + ("[Errno 2] No such file or directory: '" + c.path.string() + "'"))
            << c.what;
    }
}

TEST_F(FileIo, FailuresOtherThanAMissingFileAreSystemErrors) {
    // A folder opens but cannot be read.
    EXPECT_EQ(thrown<ferrask::SystemError>([&] { fp::readBinaryFile(dir_, kAnySize); }),
              "[Errno 21] Is a directory: '" + dir_.string() + "'");
    // A link to a regular file is read as the file; a link to a folder is
    // a folder.
    fp::writeFile(dir_ / "target", Bytes{1});
    fsys::create_symlink(dir_ / "target", dir_ / "link");
    EXPECT_EQ(fp::readBinaryFile(dir_ / "link", kAnySize), Bytes{1});
    fsys::create_directory_symlink(dir_, dir_ / "folderlink");
    EXPECT_EQ(thrown<ferrask::SystemError>([&] { fp::readBinaryFile(dir_ / "folderlink", kAnySize); }),
              "[Errno 21] Is a directory: '" + (dir_ / "folderlink").string() + "'");
}

// Every reader of a file named from outside, with the largest file it takes.
struct Reader {
    const char* what;
    const char* extension;  // the name the reader wants to see
    std::uint64_t maxBytes;
    std::function<void(const fsys::path&)> read;
};

std::vector<Reader> everyReader() {
    namespace sk = ferrask::skelvin;
    return {
        {"boards file", ".json", fp::kMaxBoardsFileBytes, [](const auto& p) { fp::Config::fromFile(p); }},
        {"jump-table file", ".jt", sk::kMaxJtFileBytes, [](const auto& p) { sk::Skelvin().parseSkelvin(p); }},
        {"board's jump-table reader", ".jt", sk::kMaxJtFileBytes, [](const auto& p) { ferrask::awg::JTreader(p); }},
        {"board's SRAM image reader", ".sram", ferrask::sram::kMaxSramDataBytes,
         [](const auto& p) { ferrask::awg::SRAMreader(p); }},
        {"board's SRAM configuration reader", ".json", ferrask::sram::kMaxSramConfigBytes,
         [](const auto& p) { ferrask::awg::SRAMreader(p); }},
        {"SRAM configuration", ".json", ferrask::sram::kMaxSramConfigBytes,
         [](const auto& p) { ferrask::sram::Sram().parseSram(p); }},
        {"SRAM digest", ".sram", ferrask::sram::kMaxSramDataBytes, [](const auto& p) { ferrask::sram::quisk(p); }},
        {"simulator SRAM table", ".sram", ferrask::sram::kMaxSramDataBytes,
         [](const auto& p) { sk::simulator(std::vector<sk::SramRow>{}, sk::Skelvin{})._loadSramTable(p); }},
        {"segment program", ".json", sk::kMaxProgramBytes,
         [](const auto& p) { sk::Compiler(ferrask::sram::Sram(), std::cerr).compile(p); }},
        {"wave text data", ".txt", ferrask::wave::kMaxWaveDataBytes,
         [](const auto& p) { ferrask::wave::FileWaver("w", p.string()); }},
    };
}

// The message the reader's error carries: the file reader's own, or the
// compiler's, which words every failure to read a program its own way.
std::string readerError(const Reader& r, const fsys::path& p) {
    return thrown<ferrask::Error>([&] { r.read(p); });
}

bool refusedFor(const std::string& error, const std::string& reason, const fsys::path& p) {
    if (error.find("读取配置文件 " + p.string() + " 异常") != std::string::npos) return true;
    return error.find(reason) != std::string::npos && error.find(p.string()) != std::string::npos;
}

TEST_F(FileIo, ReadersRefuseWhatIsNotARegularFile) {
    int n = 0;
    for (const Reader& r : everyReader()) {
        // A device that never ends, a FIFO no one writes to (opening it must
        // not wait for a writer), a folder.
        const fsys::path device = dir_ / (std::to_string(n) + "device" + r.extension);
        const fsys::path fifo = dir_ / (std::to_string(n) + "fifo" + r.extension);
        const fsys::path folder = dir_ / (std::to_string(n) + "folder" + r.extension);
        ++n;
        fsys::create_symlink("/dev/zero", device);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        fsys::create_directory(folder);
        const std::string notRegular = "[Errno 22] Not a regular file";
        EXPECT_PRED3(refusedFor, readerError(r, device), notRegular, device) << r.what;
        EXPECT_PRED3(refusedFor, readerError(r, fifo), notRegular, fifo) << r.what;
        EXPECT_PRED3(refusedFor, readerError(r, folder), "[Errno 21] Is a directory", folder) << r.what;
    }
}

TEST_F(FileIo, ReadersRefuseAFileOverTheirLimitBeforeReadingIt) {
    int n = 0;
    for (const Reader& r : everyReader()) {
        // Sparse: the size is there, the bytes are not, so a reader that read
        // before checking would be slow and large, and one that checks is not.
        const fsys::path big = dir_ / (std::to_string(n++) + "big" + r.extension);
        fp::writeFile(big, Bytes{});
        fsys::resize_file(big, r.maxBytes + 1);
        EXPECT_PRED3(refusedFor, readerError(r, big), fmt::format("File too large: '{}' ({} bytes, at most {})",
                                                                  big.string(), r.maxBytes + 1, r.maxBytes), big)
            << r.what;
    }
}

TEST_F(FileIo, TheLimitIsTheLargestFileTaken) {
    const Bytes four{1, 2, 3, 4};
    fp::writeFile(dir_ / "four", four);
    EXPECT_EQ(fp::readBinaryFile(dir_ / "four", {.maxBytes = 4}), four);
    EXPECT_EQ(thrown<ferrask::SystemError>([&] { fp::readTextFile(dir_ / "four", {.maxBytes = 3}); }),
              "[Errno 27] File too large: '" + (dir_ / "four").string() + "' (4 bytes, at most 3)");
    EXPECT_EQ(thrown<ferrask::SystemError>([&] { fp::openForReading(dir_ / "four", {.maxBytes = 3}); }),
              "[Errno 27] File too large: '" + (dir_ / "four").string() + "' (4 bytes, at most 3)");
}

// A stored SRAM pair names its data files beside itself: the data is read
// from there when the working directory lacks it, and any of its files may
// be a link to a copy elsewhere (another disk).
class StoredPair : public FileIo {
protected:
    void SetUp() override {
        FileIo::SetUp();
        fsys::create_directory(dir_ / "pair");
        fp::writeFile(dir_ / "pair" / "samples.txt", text("0.5\n-0.5\n0.25\n"));
        ferrask::testsupport::WorkingDirectory inside(dir_ / "pair");
        written.addWave(std::make_shared<ferrask::wave::FileWaver>("fromfile", "samples.txt"), 1);
        written.addWave(std::make_shared<ferrask::wave::FunctionWaver>("sine", 125e6, 2e9, 0.75, 50, 0.1), 1);
        written.writeSram("pair.json");
    }
    static Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }
    // Moves `name` out of the pair's folder and leaves a link to it there.
    void linkOut(const char* name) {
        const fsys::path at = dir_ / "pair" / name;
        fsys::create_directory(dir_ / "other-disk");
        fsys::rename(at, dir_ / "other-disk" / name);
        fsys::create_symlink(dir_ / "other-disk" / name, at);
    }
    ferrask::sram::Sram written;
};

TEST_F(StoredPair, WaveDataIsReadBesideTheConfigurationWhereverTheProgramRuns) {
    ferrask::testsupport::WorkingDirectory elsewhere(dir_);
    ferrask::sram::Sram back;
    back.parseSram(dir_ / "pair" / "pair.json");
    EXPECT_EQ(back.getSramContent(), written.getSramContent());
    EXPECT_EQ(back.wavelist()[0].waver()->getTicks(1), 3);
}

TEST_F(StoredPair, EveryReaderOfThePairFollowsALinkedFile) {
    const fsys::path config = dir_ / "pair" / "pair.json";
    const Bytes image = written.getSramContent();
    ferrask::testsupport::WorkingDirectory elsewhere(dir_);
    for (const char* linked : {"pair.sram", "samples.txt"}) {
        SCOPED_TRACE(linked);
        linkOut(linked);
        ferrask::sram::Sram back;
        EXPECT_EQ(back.parseSram(config), dir_ / "pair" / "pair.sram");
        EXPECT_EQ(back.getSramContent(), image);
        EXPECT_EQ(back.wavelist()[0].waver()->getTicks(1), 3);
        EXPECT_EQ(ferrask::awg::SRAMreader(config), std::optional<Bytes>(image));
    }
}

}  // namespace
