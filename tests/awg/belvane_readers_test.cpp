// Stored SRAM images and jump-table programs read for upload.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include <ferrask/awg/belvane.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/sram/quisk.hpp>
#include "support/gtest/expect_error.hpp"
#include "support/temp_dir.hpp"

namespace fa = ferrask::awg;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
namespace fs = std::filesystem;
using ferrask::Bytes;

namespace {

// Gives each test a temporary folder and listens to the shared logger. Because that logger and the
// current folder belong to the whole process, both are put back afterwards; a sink left behind
// would go on collecting the warnings of later tests.
class Readers : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "sub");
        fp::LOGGER()->addHandler(sink);
        cwd = fs::current_path();
    }
    void TearDown() override {
        // Leaves the temporary folder before the dir member is destroyed, which happens after
        // TearDown.
        fs::current_path(cwd);
        fp::LOGGER()->removeHandler(sink);
    }
    // Writes the bytes unchanged, without line-end conversion. The temporary stream closes at the
    // end of its statement, so the file is complete when the path is returned, and an existing
    // file of that name is replaced.
    fs::path file(const std::string& name, const Bytes& content) {
        const auto p = dir / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        return p;
    }
    fs::path config(const std::string& name, const nlohmann::json& doc) {
        const auto p = dir / name;
        std::ofstream(p) << doc.dump();
        return p;
    }
    // Gives 5, 18, 31 and so on, modulo 256. As 13 is odd, the first 256 bytes all differ, so
    // shifted or swapped bytes within that stretch are noticed.
    static Bytes pattern(std::size_t n) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 5);
        return b;
    }
    std::vector<std::string> warnings() { return sink->lines(); }

    ts::TempDir dir{"belvane_readers"};
    fs::path cwd;
    std::shared_ptr<fp::CaptureSink> sink = std::make_shared<fp::CaptureSink>();
};

TEST_F(Readers, SramFileOfWholePages) {
    // Pages are 1024 bytes, so 2048 is two of them. An empty file counts as zero pages and yields
    // empty bytes, which is not the same as the missing result for 1000 bytes.
    const Bytes data = pattern(2048);
    EXPECT_EQ(fa::SRAMreader(file("a.sram", data)), data);
    EXPECT_EQ(fa::SRAMreader(file("e.sram", {})), Bytes{});
    EXPECT_EQ(fa::SRAMreader(file("b.sram", pattern(1000))), std::nullopt);
    EXPECT_EQ(warnings(), std::vector<std::string>{"WARNING 文件大小异常，格式有误"});
}

struct ExtensionCase {
    const char* name;
    const char* file;
    const char* warning;
};

TEST_F(Readers, ExtensionWarnings) {
    // The extension is whatever follows the last dot, and its case counts. Dots at the very start
    // of a name do not open an extension, so "..sram" has none, and its warning names none.
    const ExtensionCase cases[] = {
        {"upper_case", "a.SRAM", "WARNING .SRAM文件类型不匹配，请使用.sram文件或sram配置文件"},
        {"none", "plain", "WARNING 文件类型不匹配，请使用.sram文件或sram配置文件"},
        {"leading_dots_only", "..sram", "WARNING 文件类型不匹配，请使用.sram文件或sram配置文件"},
        {"last_dot_counts", "a.sram.bak", "WARNING .bak文件类型不匹配，请使用.sram文件或sram配置文件"},
        {"missing_file_only_warns", "missing.txt", "WARNING .txt文件类型不匹配，请使用.sram文件或sram配置文件"},
    };
    for (const auto& c : cases) {
        sink->clear();
        // The last case is given a path that was not created. Getting the warning instead of a
        // file error shows that the extension is judged before the file is looked for.
        const auto path = std::string(c.name) == "missing_file_only_warns" ? dir / c.file : file(c.file, pattern(1024));
        EXPECT_EQ(fa::SRAMreader(path), std::nullopt) << c.name;
        EXPECT_EQ(warnings(), std::vector<std::string>{c.warning}) << c.name;
    }
    // The counterpart of "..sram": after the leading dot there is a name, so the second ".sram" is
    // a real extension.
    EXPECT_EQ(fa::SRAMreader(file(".sram.sram", pattern(1024))), pattern(1024));
}

TEST_F(Readers, ConfigurationGivesTheSampleFileBesideIt) {
    const Bytes data = pattern(3072);
    file("sub/s.sram", data);
    // A sample file of the same name in the current folder must not be used.
    file("s.sram", pattern(1024));
    // Makes the shorter file reachable by the bare name, so resolving against the current folder
    // would return 1024 bytes instead of 3072.
    fs::current_path(dir);
    const auto cfg = config("sub/s.json", {{"waves", nlohmann::json::array()},
                                           {"datafile", "s.sram"},
                                           {"md5", ferrask::sram::quisk(data)}});
    EXPECT_EQ(fa::SRAMreader(cfg), data);
}

TEST_F(Readers, DamagedConfigurations) {
    const Bytes data = pattern(1024);
    file("s.sram", data);
    const std::string md5 = ferrask::sram::quisk(data);
    // Each document breaks one rule. The sample file must be given as a bare name beside the
    // configuration: a parent, absolute or sub path is refused, even the absolute one that leads
    // to the existing file with the right digest.
    const std::pair<const char*, nlohmann::json> damaged[] = {
        {"no_md5", {{"datafile", "s.sram"}}},
        {"no_datafile", {{"md5", md5}}},
        {"parent_path", {{"datafile", "../s.sram"}, {"md5", md5}}},
        {"absolute_path", {{"datafile", (dir / "s.sram").string()}, {"md5", md5}}},
        {"sub_path", {{"datafile", "sub/s.sram"}, {"md5", md5}}},
        {"not_text", {{"datafile", 7}, {"md5", md5}}},
    };
    for (const auto& [name, doc] : damaged) {
        ts::expectError<ferrask::ValueError>(
            [&, &name = name, &doc = doc] { fa::SRAMreader(config(std::string(name) + ".json", doc)); },
            "sram配置文件损坏");
    }
    // Valid JSON whose top level is a list fails by type, not by content, and so raises TypeError.
    EXPECT_THROW(fa::SRAMreader(config("list.json", nlohmann::json::array({1, 2}))), ferrask::TypeError);
    // Texts that are no configuration are a ValueError in the parser's words.
    const std::pair<std::string, std::string> unreadable[] = {
        {"{x", "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
               "object key - invalid literal; last read: '{x'; expected string literal"},
        {R"({"datafile": "s.sram", "md5": 1e999})", "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
        {R"({"datafile": "s.sram", "md5": )" + std::string(200, '[') + std::string(200, ']') + "}",
         "JSON嵌套层数超过上限128"},
    };
    for (const auto& [text, message] : unreadable) {
        // Written as raw text, since config() can only store a document that is already valid. The
        // 200 nested brackets exceed the limit of 128, and 1e999 is beyond the range of a double.
        const auto path = file("unreadable.json", Bytes(text.begin(), text.end()));
        ts::expectError<ferrask::ValueError>([&] { fa::SRAMreader(path); }, message);
    }
}

TEST_F(Readers, DigestMustMatchTheBytesRead) {
    const Bytes data = pattern(1024);
    file("s.sram", data);
    const auto cfg = config("s.json", {{"datafile", "s.sram"}, {"md5", ferrask::sram::quisk(data)}});
    // The new content is again whole pages, so its size gives no reason to refuse it and only the
    // digest can tell the difference.
    file("s.sram", pattern(2048));  // changed after the digest was written
    ts::expectError<ferrask::FileNotFoundError>([&] { fa::SRAMreader(cfg); },
                                                "sram数据文件MD5校验失败，sram数据文件与sram配置文件不匹配");
    std::string upper = ferrask::sram::quisk(pattern(2048));
    // This digest does belong to the current file but is in upper case, and it is refused: the
    // comparison is by exact text. The cast to unsigned char is needed because toupper is
    // undefined for negative values.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const auto cfg2 = config("u.json", {{"datafile", "s.sram"}, {"md5", upper}});
    EXPECT_THROW(fa::SRAMreader(cfg2), ferrask::FileNotFoundError);
    // A matching digest does not excuse a size that is not whole pages.
    file("odd.sram", pattern(100));
    const auto cfg3 = config("odd.json", {{"datafile", "odd.sram"}, {"md5", ferrask::sram::quisk(pattern(100))}});
    // A wrong size gives a warning and no result, while a wrong digest throws. The single warning
    // below also shows that the two digest failures logged nothing.
    EXPECT_EQ(fa::SRAMreader(cfg3), std::nullopt);
    EXPECT_EQ(warnings(), std::vector<std::string>{"WARNING 文件大小异常，格式有误"});
}

TEST_F(Readers, MissingFiles) {
    EXPECT_THROW(fa::SRAMreader(dir / "none.sram"), ferrask::FileNotFoundError);
    EXPECT_THROW(fa::SRAMreader(dir / "none.json"), ferrask::FileNotFoundError);
    // The configuration is there and only its sample file is missing; the caller sees the same
    // error type as for a missing configuration.
    const auto cfg = config("gone.json", {{"datafile", "gone.sram"}, {"md5", "0"}});
    EXPECT_THROW(fa::SRAMreader(cfg), ferrask::FileNotFoundError);
    // JTreader looks for the file before it judges the extension, the reverse of SRAMreader: a
    // missing .txt throws here, while the existing one in the next test only warns.
    EXPECT_THROW(fa::JTreader(dir / "none.txt"), ferrask::FileNotFoundError);
    EXPECT_THROW(fa::JTreader(dir / "none.jt"), ferrask::FileNotFoundError);
}

TEST_F(Readers, JumpTableSizes) {
    // Accepted sizes are 16 bytes plus whole blocks of 576: 16, 592 and 1744 here. 600 leaves 8
    // bytes over, and 10 and 0 are shorter than the first 16, so an empty file is refused here
    // although an empty .sram file is not.
    EXPECT_EQ(fa::JTreader(file("a.jt", pattern(16))), pattern(16));
    EXPECT_EQ(fa::JTreader(file("b.jt", pattern(592))), pattern(592));
    EXPECT_EQ(fa::JTreader(file("c.jt", pattern(16 + 3 * 576))), pattern(16 + 3 * 576));
    for (std::size_t size : {600u, 10u, 0u}) {
        sink->clear();
        EXPECT_EQ(fa::JTreader(file("d.jt", pattern(size))), std::nullopt) << size;
        EXPECT_EQ(warnings(), std::vector<std::string>{"WARNING 文件大小异常，格式有误"}) << size;
    }
    sink->clear();
    EXPECT_EQ(fa::JTreader(file("e.txt", pattern(16))), std::nullopt);
    EXPECT_EQ(warnings(), std::vector<std::string>{"WARNING .txt文件类型不匹配，请使用.jt文件"});
}

}  // namespace
