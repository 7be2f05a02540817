#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <ferrask/awg/belvane.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/fileio.hpp>
#include <ferrask/skelvin/simulator.hpp>
#include <ferrask/skelvin/skelvin.hpp>
#include "support/temp_dir.hpp"

namespace fp = ferrask::platform;
namespace fsys = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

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
        EXPECT_EQ(fp::readBinaryFile(dir_ / "f.bin"), data);
        EXPECT_EQ(fp::readTextFile(dir_ / "f.bin"), std::string(data.begin(), data.end()));
    }
}

TEST_F(FileIo, EveryReaderAndWriterReportsAMissingFileInTheSameForm) {
    const fsys::path missing = dir_ / "missing";
    struct Case {
        const char* what;
        fsys::path path;
        std::function<void(const fsys::path&)> use;
    };
    const std::vector<Case> cases = {
        {"readBinaryFile", missing, [](const auto& p) { fp::readBinaryFile(p); }},
        {"writeFile", missing / "x", [](const auto& p) { fp::writeFile(p, Bytes{1}); }},
        {"boards file", missing, [](const auto& p) { fp::Config::fromFile(p); }},
        {"jump-table read", missing, [](const auto& p) { ferrask::skelvin::Skelvin().parseSkelvin(p); }},
        {"jump-table write", missing / "x.jt", [](const auto& p) { ferrask::skelvin::Skelvin().writeSkelvin(p); }},
        {"simulator SRAM table", missing, [](const auto& p) { ferrask::skelvin::simulator(std::vector<ferrask::skelvin::SramRow>{}, ferrask::skelvin::Skelvin{})._loadSramTable(p); }},
        {"stored SRAM image", dir_ / "missing.sram", [](const auto& p) { ferrask::awg::SRAMreader(p); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrown<ferrask::FileNotFoundError>([&] { c.use(c.path); }),
                  "[Errno 2] No such file or directory: '" + c.path.string() + "'")
            << c.what;
    }
}

TEST_F(FileIo, FailuresOtherThanAMissingFileAreSystemErrors) {
    // A folder opens but cannot be read.
    EXPECT_EQ(thrown<ferrask::SystemError>([&] { fp::readBinaryFile(dir_); }),
              "[Errno 21] Is a directory: '" + dir_.string() + "'");
    // A stored configuration may not lead elsewhere through a link.
    fp::writeFile(dir_ / "target", Bytes{1});
    fsys::create_symlink(dir_ / "target", dir_ / "link");
    EXPECT_EQ(fp::readBinaryFile(dir_ / "link"), Bytes{1});
    EXPECT_EQ(thrown<ferrask::SystemError>([&] { fp::readTextFile(dir_ / "link", false); }),
              "[Errno 40] Too many levels of symbolic links: '" + (dir_ / "link").string() + "'");
}

}  // namespace
