/*
 * Writes wave programs as a pair of files, a JSON configuration and a binary data file beside it,
 * reads them back and compares the results. The configuration names the data file and carries its
 * MD5 digest, which parseSram checks before it rebuilds fragments. Equal images and address lists
 * are the measure of a faithful round trip. Other cases damage the configuration, the data or the
 * room on disk and expect a definite error and no half-written pair. Relative wave file names
 * depend on the working directory, which several tests switch for a limited scope.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/sram/sram.hpp>
#include "support/gtest/expect_error.hpp"
#include "support/temp_dir.hpp"

namespace fs = ferrask::sram;
namespace fw = ferrask::wave;
namespace fp = ferrask::platform;
namespace stdfs = std::filesystem;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using fw::Culmore;
using fw::Json;

namespace {

constexpr const char* kMismatch = "sram数据文件MD5校验失败，sram数据文件与sram配置文件不匹配";

// Works in a temporary directory with an empty out folder in it. Mind the aliases: fs is
// ferrask::sram here, and stdfs is the standard filesystem library.
class SramFiles : public ::testing::Test {
protected:
    void SetUp() override { stdfs::create_directories(dir / "out"); }

    static std::string read(const stdfs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // closed before the next call opens the file.
    static void write(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

    // Two waves, one with markers and an RFSoC shift, and a Chinese name.
    fs::Sram filled() {
        fs::Sram s;
        std::vector<double> ramp(100);
        for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i) / 100.0;
        // Each of these two calls adds two fragments, so the wave list and the configuration hold
        // four.
        s.addWave(std::make_shared<Culmore>(ramp, "ramp", 30000.0, 5.0, 0.5), 1);
        s.addWave(std::make_shared<Culmore>(std::vector<double>(64, -0.5), "波形2"), 2);
        s.set_marker_setttings({{3, {70, 1}}});
        return s;
    }

    ts::TempDir dir{"ferrask-sram"};
};

}  // namespace

TEST_F(SramFiles, WrittenPairReadsBack) {
    fs::Sram s = filled();
    const auto config = dir / "out" / "a.json";
    s.writeSram(config);
    ASSERT_TRUE(stdfs::exists(dir / "out" / "a.sram"));

    const std::string text = read(config);
    const Json doc = Json::parse(text);
    EXPECT_EQ(doc["datafile"], "a.sram");
    EXPECT_EQ(doc.begin().key(), "datafile");
    EXPECT_EQ(doc["waves"].size(), 4u);
    EXPECT_NE(text.find("\\u6ce2\\u5f62"), std::string::npos) << "non-ASCII escaped";
    EXPECT_NE(text.find("\n    \"waves\": [\n        {\n            \"class\": \"Culmore\","), std::string::npos);
    EXPECT_NE(text.find("\n                0.01,\n"), std::string::npos) << "one sample per line";
    EXPECT_EQ(text.back(), '}');

    const Bytes image = s.getSramContent();
    const std::string data = read(dir / "out" / "a.sram");
    EXPECT_EQ(Bytes(data.begin(), data.end()), image);

    // The digest is what md5sum says of the data file.
    const std::string cmd = "md5sum '" + (dir / "out" / "a.sram").string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    // md5sum prints 32 hex digits and then the file name, so the first 32 characters are the
    // digest.
    EXPECT_EQ(std::string(line, 32), doc["md5"].get<std::string>());
    EXPECT_EQ(fs::quisk(dir / "out" / "a.sram"), doc["md5"]);

    fs::Sram back;
    EXPECT_EQ(back.parseSram(config), dir / "out" / "a.sram");
    ASSERT_EQ(back.wavelist().size(), s.wavelist().size());
    for (std::size_t i = 0; i < s.wavelist().size(); ++i) {
        const auto& a = s.wavelist()[i];
        const auto& b = back.wavelist()[i];
        EXPECT_EQ(b.name(), a.name());
        EXPECT_EQ(b.cls(), a.cls());
        EXPECT_EQ(b.addressStart(), a.addressStart());
        EXPECT_EQ(b.addressEnd(), a.addressEnd());
        EXPECT_EQ(b.cycle(), a.cycle());
        EXPECT_EQ(b.getInfo(), a.getInfo());
    }
    // The markers are set again by hand before the images are compared.
    back.set_marker_setttings(s.marker_settings());
    EXPECT_EQ(back.getSramContent(), image);
    EXPECT_EQ(back.getSramAddressList(), s.getSramAddressList());

    // The cursor sits after the rebuilt fragments: nothing overlaps.
    EXPECT_EQ(back.currentAddress(), s.currentAddress());
    back.addWave(std::make_shared<Culmore>(std::vector<double>(8, 0.1), "later"), 1, false);
    EXPECT_EQ(back.getSramAddressList().at("later")[0], s.currentAddress());
}

TEST_F(SramFiles, ChangedDataByteFailsTheDigest) {
    filled().writeSram(dir / "a.json");
    std::string data = read(dir / "a.sram");
    // One bit is flipped and the length is kept, so it takes the digest to show the change. The
    // mismatch is reported as FileNotFoundError, and no fragment may have been loaded by then.
    data[100] = static_cast<char>(data[100] ^ 0x01);
    write(dir / "a.sram", data);
    fs::Sram s;
    ts::expectError<ferrask::FileNotFoundError>([&] { s.parseSram(dir / "a.json"); }, kMismatch);
    EXPECT_TRUE(s.wavelist().empty());
}

// The digest is compared as lower-case text; the same value in capitals is refused.
TEST_F(SramFiles, UpperCaseDigestIsAMismatch) {
    filled().writeSram(dir / "a.json");
    Json doc = Json::parse(read(dir / "a.json"));
    std::string md5 = doc["md5"];
    for (char& c : md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    doc["md5"] = md5;
    write(dir / "a.json", doc.dump());
    EXPECT_THROW(fs::Sram().parseSram(dir / "a.json"), ferrask::FileNotFoundError);
}

// writeSram accepts a name without an extension, but parseSram insists on a lower-case .json and
// judges by the name alone: seq was written and seq.JSON was not, yet both give the same
// ValueError.
TEST_F(SramFiles, ConfigurationNameMustEndInJson) {
    fs::Sram s = filled();
    s.writeSram(dir / "seq");
    EXPECT_TRUE(stdfs::exists(dir / "seq.sram"));
    EXPECT_TRUE(stdfs::exists(dir / "seq"));
    for (const auto& name : {dir / "seq", dir / "seq.JSON"}) {
        ts::expectError<ferrask::ValueError>([&] { s.parseSram(name); }, "sram配置文件" + name.string() + "不是json格式文件");
        EXPECT_TRUE(s.wavelist().empty()) << "reset happens before the check";
    }
}

// Each case spoils one thing in a copy of a good configuration while a.sram stays in place, so the
// edit alone explains the failure. The data file must be given as a bare name: out/../a.sram leads
// to the right file and is refused all the same.
TEST_F(SramFiles, DamagedConfigurations) {
    filled().writeSram(dir / "a.json");
    const Json good = Json::parse(read(dir / "a.json"));
    struct Case {
        const char* what;
        std::function<void(Json&)> edit;
    };
    const Case cases[] = {
        {"no waves", [](Json& d) { d.erase("waves"); }},
        {"no md5", [](Json& d) { d.erase("md5"); }},
        {"no datafile", [](Json& d) { d.erase("datafile"); }},
        {"absolute datafile", [&](Json& d) { d["datafile"] = (dir / "a.sram").string(); }},
        {"datafile in a folder", [](Json& d) { d["datafile"] = "out/../a.sram"; }},
        {"datafile ..", [](Json& d) { d["datafile"] = ".."; }},
        {"datafile not text", [](Json& d) { d["datafile"] = 5; }},
        {"waves not a list", [](Json& d) { d["waves"] = "x"; }},
    };
    for (const auto& c : cases) {
        Json d = good;
        c.edit(d);
        write(dir / "bad.json", d.dump(4));
        SCOPED_TRACE(c.what);
        ts::expectError<ferrask::ValueError>([&] { fs::Sram().parseSram(dir / "bad.json"); }, "sram配置文件损坏");
    }
    // Text that is not JSON is a ValueError, while a missing configuration or data file is a
    // FileNotFoundError.
    write(dir / "bad.json", "{not json");
    EXPECT_THROW(fs::Sram().parseSram(dir / "bad.json"), ferrask::ValueError);
    EXPECT_THROW(fs::Sram().parseSram(dir / "missing.json"), ferrask::FileNotFoundError);
    stdfs::remove(dir / "a.sram");
    EXPECT_THROW(fs::Sram().parseSram(dir / "a.json"), ferrask::FileNotFoundError);
}

TEST_F(SramFiles, FragmentDescriptions) {
    filled().writeSram(dir / "a.json");
    Json doc = Json::parse(read(dir / "a.json"));

    auto sink = std::make_shared<fp::CaptureSink>();
    auto logger = fp::getLogger("sram-file-test-fragments", "DEBUG").second;
    logger->addHandler(sink);
    // The product of the two numbers is the count of samples per address: 2e9 * 4e-9 = 8.
    fs::Sram s(2e9, 4e-9, ferrask::Options{{"logger", logger}});

    Json unknown = doc;
    // A fragment of an unknown class is skipped with a log message and the rest are kept, 4 - 1 =
    // 3. The configuration still names a.sram as its data file, so the digest matches.
    unknown["waves"][1]["class"] = "MysteryWaver";
    write(dir / "u.json", unknown.dump());
    stdfs::copy_file(dir / "a.sram", dir / "u.sram");
    s.parseSram(dir / "u.json");
    EXPECT_EQ(s.wavelist().size(), 3u);
    EXPECT_TRUE(sink->contains("Could not find the waver class for MysteryWaver pass this fragment"));
    EXPECT_TRUE(sink->contains("Parse wavers complited, total 3 wavers parsed"));

    Json empty = doc;
    empty["waves"] = Json::array();
    write(dir / "u.json", empty.dump());
    s.parseSram(dir / "u.json");
    EXPECT_TRUE(s.wavelist().empty());
    // Parsing resets the cursor even when there is nothing to rebuild; 64 is where this geometry
    // starts.
    EXPECT_EQ(s.currentAddress(), 64);
    EXPECT_TRUE(sink->contains("total 0 wavers parsed"));

    Json noCycle = doc;
    // Fragment 2 is the broken one, so fragments 0 and 1 are rebuilt before the error.
    noCycle["waves"][2].erase("cycle");
    write(dir / "u.json", noCycle.dump());
    ts::expectError<ferrask::KeyError>([&] { s.parseSram(dir / "u.json"); }, "cycle");
    EXPECT_EQ(s.wavelist().size(), 2u) << "fragments rebuilt before the failure stay";

    Json noData = doc;
    noData["waves"][0].erase("data");
    write(dir / "u.json", noData.dump());
    EXPECT_THROW(s.parseSram(dir / "u.json"), ferrask::KeyError);

    Json file = doc;
    // Wave data files are held to the same rule as the pair's data file: a name that climbs out of
    // its folder counts as a damaged configuration.
    file["waves"][0] = Json{{"class", "FileWaver"}, {"name", "f"}, {"addressStart", 64}, {"cycle", 1},
                            {"datafile", "../escape.txt"}};
    write(dir / "u.json", file.dump());
    ts::expectError<ferrask::ValueError>([&] { s.parseSram(dir / "u.json"); }, "sram配置文件损坏");
    logger->removeHandler(sink);
}

TEST_F(SramFiles, ThirtyTwoSampleGeometry) {
    // 32 samples per address put the base at 16, the same sample offset as 64 addresses of 8: 16 *
    // 32 = 64 * 8 = 512.
    fs::Sram rf(6.08e9, 32 / 6.08e9);
    EXPECT_EQ(rf.BaseAddress(), 16);
    rf.addWave(std::make_shared<Culmore>(std::vector<double>(100, 0.5), "w"), 1);
    rf.writeSram(dir / "rf.json");

    fs::Sram same(6.08e9, 32 / 6.08e9);
    same.parseSram(dir / "rf.json");
    EXPECT_EQ(same.getSramAddressList(), rf.getSramAddressList());
    EXPECT_EQ(same.getSramContent(), rf.getSramContent());

    // A default builder reads it with its own 8 samples per address: the
    // start addresses are those stored, the ends are worked out again.
    fs::Sram def;
    def.parseSram(dir / "rf.json");
    EXPECT_EQ(def.wavelist()[0].addressStart(), 16);
    // 100 samples at 8 per address need 12.5, rounded up to 13 addresses, so the last one is 16 +
    // 13 - 1 = 28.
    EXPECT_EQ(def.wavelist()[0].addressEnd(), 16 + 13 - 1);
}

TEST_F(SramFiles, WriterRefusesWhatCannotBeStored) {
    fs::Sram nan;
    // JSON has no notation for NaN, so the write must fail, and must do so before either file is
    // created.
    nan.addWave(std::make_shared<Culmore>(std::vector<double>{0.5}, "n", 32767.0, 0.0, NAN), 1, false);
    ts::expectError<ferrask::ValueError>([&] { nan.writeSram(dir / "n.json"); },
                                         "Out of range float values are not JSON compliant");
    EXPECT_FALSE(stdfs::exists(dir / "n.sram")) << "nothing is written";
    EXPECT_FALSE(stdfs::exists(dir / "n.json"));
    EXPECT_THROW(filled().writeSram(dir / "no" / "such" / "x.json"), ferrask::FileNotFoundError);
}

namespace {

// A kind of its own below FileWaver. The function-local static defines the kind once, at its first
// use, however many objects are made.
class TxtWaver : public fw::FileWaver {
public:
    TxtWaver(std::string name, std::string file) : FileWaver(classKind(), std::move(name), std::move(file)) {}
    static const fw::WaverKind& classKind() {
        static const fw::WaverKind& k = fw::WaverKind::define("TxtWaver", fw::FileWaver::classKind(), nullptr);
        return k;
    }
};

}  // namespace

// The table must treat a subclass like FileWaver itself: the class column shows the subclass name
// and column 6 still gives the data file.
TEST_F(SramFiles, DerivedFileKindGetsTheDataFileRow) {
    write(dir / "t.txt", "0.5\n");
    fs::Sram s;
    s.addWave(std::make_shared<TxtWaver>("t", (dir / "t.txt").string()), 1);
    const auto rows = s.getSramTable();
    EXPECT_EQ(rows[0][5], "TxtWaver");
    EXPECT_EQ(rows[0][6], (dir / "t.txt").string());
    std::ostringstream out;
    EXPECT_NO_THROW(s.printSramTable(out));
}

TEST_F(SramFiles, FileKindRoundTrip) {
    // samples.txt is a relative name, so the working directory has to be the one that holds it for
    // as long as the test runs.
    const ts::WorkingDirectory inside(dir);
    write(dir / "samples.txt", "0.5\n-0.5\n0.25\n");
    fs::Sram s;
    s.addWave(std::make_shared<fw::FileWaver>("fromfile", "samples.txt"), 1);
    s.addWave(std::make_shared<fw::FunctionWaver>("sine", 125e6, 2e9, 0.75, 50, 0.1), 2);
    s.writeSram("pair.json");
    fs::Sram back;
    back.parseSram("pair.json");
    ASSERT_EQ(back.wavelist().size(), 4u);
    EXPECT_EQ(back.wavelist()[0].cls(), "FileWaver");
    EXPECT_EQ(back.wavelist()[2].cls(), "FunctionWaver");
    EXPECT_EQ(back.getSramContent(), s.getSramContent());
    const auto rows = back.getSramTable();
    EXPECT_EQ(rows[0][6], "samples.txt");
    EXPECT_EQ(rows[2][10], 0.1);

    fs::Sram pathy;
    // The same samples under a full path work as a wave but cannot be stored, since the
    // configuration takes bare names.
    pathy.addWave(std::make_shared<fw::FileWaver>("f", (dir / "samples.txt").string()), 1);
    EXPECT_THROW(pathy.writeSram("p.json"), ferrask::ValueError);
}

TEST_F(SramFiles, DeeplyNestedConfigurationIsRefused) {
    const auto config = dir / "deep.json";
    // 60000 levels could exhaust the stack of a recursive parser, so the depth is capped at 128,
    // and the error names that cap.
    write(config, "{\"waves\": " + std::string(60000, '[') + std::string(60000, ']') + "}");
    fs::Sram s;
    ts::expectError<ferrask::ValueError>([&] { s.parseSram(config); }, "JSON嵌套层数超过上限128");
}

TEST_F(SramFiles, ConfigurationNamedLikeItsDataFileIsRefusedBeforeWriting) {
    fs::Sram s = filled();
    // The data file of x.sram would be x.sram too, so one file would overwrite the other. The
    // directory count and the empty out folder confirm that the name is refused before anything is
    // created.
    for (const char* name : {"x.sram", "out/y.sram"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(s.writeSram(dir / name), ferrask::ValueError);
    }
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), {}), 1) << "only out/ exists";
    EXPECT_TRUE(stdfs::is_empty(dir / "out"));
    // Other extensions stay allowed: x.SRAM's data file is x.sram.
    s.writeSram(dir / "x.SRAM");
    EXPECT_TRUE(stdfs::exists(dir / "x.sram"));
}

namespace {

// Files larger than `bytes` cannot be written while it lives, as on a full
// disk (the write fails with EFBIG instead of ENOSPC).
class FileSizeLimit {
public:
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
    // limit fails with EFBIG and the writer can report it.
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        // Just the soft limit is lowered; an unprivileged process cannot raise a hard limit again,
        // so the destructor could not undo that.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // The limit goes back first and the handler second, so the low limit is not in force with
        // the old signal action.
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int);
};

}  // namespace

TEST_F(SramFiles, FailedWriteLeavesThePreviousPairReadable) {
    const auto config = dir / "out" / "a.json";
    fs::Sram before = filled();
    before.writeSram(config);
    const std::string oldConfig = read(config);
    const std::string oldData = read(dir / "out" / "a.sram");

    fs::Sram after = filled();
    // The extra wave makes the data file larger than the old one plus 4096 bytes, so the write
    // runs into the limit.
    after.addWave(std::make_shared<Culmore>(std::vector<double>(200000, 0.25), "large"), 1);
    {
        // The limit ends with this block, so the reads and the second write below run without it.
        FileSizeLimit full(static_cast<rlim_t>(oldData.size()) + 4096);
        EXPECT_THROW(after.writeSram(config), ferrask::SystemError);
    }
    EXPECT_EQ(read(config), oldConfig);
    EXPECT_EQ(read(dir / "out" / "a.sram"), oldData);
    // The old configuration and the old data must still pass the digest check together: replacing
    // just one of them would leave a pair that does not match.
    fs::Sram reader;
    EXPECT_EQ(reader.parseSram(config), dir / "out" / "a.sram");
    EXPECT_EQ(reader.wavelist().size(), before.wavelist().size());
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "out"), {}), 2) << "no temporaries left";

    // The same write goes through once there is room, so the failure left nothing in the way.
    after.writeSram(config);
    EXPECT_EQ(reader.parseSram(config), dir / "out" / "a.sram");
    EXPECT_EQ(reader.wavelist().size(), after.wavelist().size());
}

TEST_F(SramFiles, PairWrittenFromTheWaveDataFolderReadsBack) {
    // The program runs in the folder of w.txt while the pair goes to out. The configuration stores
    // the bare name and not a path relative to out, so reading back works because the working
    // directory is searched first.
    const ts::WorkingDirectory inside(dir);
    write(dir / "w.txt", "0.5\n-0.5\n0.25\n1\n");
    fs::Sram s;
    s.addWave(std::make_shared<fw::FileWaver>("w", "w.txt"), 1);
    s.addWave(std::make_shared<Culmore>(std::vector<double>(16, 0.5), "c"), 1);
    s.writeSram("out/a.json");
    EXPECT_EQ(Json::parse(read(dir / "out" / "a.json"))["waves"][0]["datafile"], "w.txt");

    fs::Sram back;
    EXPECT_EQ(back.parseSram("out/a.json"), stdfs::path("out/a.sram"));
    ASSERT_EQ(back.wavelist().size(), s.wavelist().size());
    EXPECT_EQ(back.getSramAddressList(), s.getSramAddressList());
    EXPECT_EQ(back.getSramContent(), s.getSramContent());
}

TEST_F(SramFiles, WaveDataIsTakenFromTheWorkingDirectoryBeforeThePairsFolder) {
    // A pair written in its own folder beside its wave data.
    stdfs::create_directories(dir / "run");
    write(dir / "run" / "w.txt", "0.5\n0.5\n");
    fs::Sram s;
    {
        // Wave data and pair share the folder run while they are written; the block ends before
        // that folder is renamed.
        const ts::WorkingDirectory inside(dir / "run");
        s.addWave(std::make_shared<fw::FileWaver>("w", "w.txt"), 1, false);
        s.writeSram("p.json");
    }
    // Moved with its data to a folder the program does not run in.
    stdfs::rename(dir / "run", dir / "moved");
    const ts::WorkingDirectory outside(dir);
    fs::Sram moved;
    // No w.txt lies in the working directory at this point, so the one beside p.json is used.
    // getTicks(1) tells the files apart: 2 for this one, 3 for the three-line file made below.
    moved.parseSram(dir / "moved" / "p.json");
    EXPECT_EQ(moved.getSramContent(), s.getSramContent());
    EXPECT_EQ(moved.wavelist()[0].waver()->getTicks(1), 2);

    // A file of that name in the working directory is the one read.
    write(dir / "w.txt", "-0.25\n-0.25\n-0.25\n");
    fs::Sram local;
    local.parseSram(dir / "moved" / "p.json");
    EXPECT_EQ(local.wavelist()[0].waver()->getTicks(1), 3);
    EXPECT_EQ(local.getSramTable()[0][6], "w.txt");

    // In neither place: reported under the stored name.
    stdfs::remove(dir / "w.txt");
    stdfs::remove(dir / "moved" / "w.txt");
    fs::Sram none;
    // The error gives the name from the configuration, not the full path in either folder.
    ts::expectError<ferrask::FileNotFoundError>([&] { none.parseSram(dir / "moved" / "p.json"); },
                                                "[Errno 2] No such file or directory: 'w.txt'");
}

TEST_F(SramFiles, DataFilesOfAPairMayBeLinks) {
    // The large data file and the wave data on another disk, linked in.
    write(dir / "out" / "w.txt", "0.5\n-0.5\n");
    fs::Sram s;
    {
        const ts::WorkingDirectory inside(dir / "out");
        s.addWave(std::make_shared<fw::FileWaver>("w", "w.txt"), 1);
        s.addWave(std::make_shared<Culmore>(std::vector<double>(5000, 0.25), "big"), 1);
        s.writeSram("a.json");
    }
    stdfs::create_directories(dir / "disk");
    // Both files move to disk and leave links under their old names; a.json stays a regular file.
    for (const char* name : {"a.sram", "w.txt"}) {
        stdfs::rename(dir / "out" / name, dir / "disk" / name);
        stdfs::create_symlink(dir / "disk" / name, dir / "out" / name);
    }
    const ts::WorkingDirectory outside(dir);
    fs::Sram back;
    // The returned path is that of the link, not of its target.
    EXPECT_EQ(back.parseSram(dir / "out" / "a.json"), dir / "out" / "a.sram");
    EXPECT_EQ(back.getSramContent(), s.getSramContent());
    EXPECT_EQ(back.wavelist()[0].waver()->getTicks(1), 2);

    // A link still has to lead to a regular file.
    stdfs::remove(dir / "out" / "a.sram");
    // /dev/zero has no end, so reading it through for a digest would not return; it has to be
    // refused by its file type.
    stdfs::create_symlink("/dev/zero", dir / "out" / "a.sram");
    ts::expectError<ferrask::SystemError>([&] { back.parseSram(dir / "out" / "a.json"); },
                                          "[Errno 22] Not a regular file: '" + (dir / "out" / "a.sram").string() + "'");
}
