/*
 * Pins the tree of waveform kinds and the file and function waveforms that hang on it.
 * KelvashTxtWaver adds a kind below FileWaver through WaverKind::define; the kind tests then find
 * it by name, follow its ancestry and read a file through it. It joins the tree when its
 * classKind() first runs, so a test has to call that before searching for it. The remaining tests
 * cover file names, bad files and the sample arithmetic of FunctionWaver.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "support/temp_dir.hpp"
#include <ferrask/wave/culmore.hpp>
#include <ferrask/wave/description.hpp>
#include <ferrask/wave/filewaver.hpp>
#include <ferrask/wave/functionwaver.hpp>

namespace fw = ferrask::wave;
namespace ts = ferrask::testsupport;

namespace {

// A file kind of its own, as a lab script would add one.
class KelvashTxtWaver : public fw::FileWaver {
public:
    KelvashTxtWaver(std::string name, std::string datafile)
        : FileWaver(classKind(), std::move(name), std::move(datafile)) {}
    static const fw::WaverKind& classKind() {
        // The static local defines the kind on the first call and returns the same object from
        // then on, which lets the tests compare kinds by address. The function passed in builds a
        // waver from a stored description.
        static const fw::WaverKind& k =
            fw::WaverKind::define("KelvashTxtWaver", fw::FileWaver::classKind(), [](const fw::Json& d) {
                return std::make_shared<KelvashTxtWaver>(fw::textField(d, "name"), fw::descriptionDataFile(d));
            });
        return k;
    }
};

struct LookupCase {
    const char* text;
    const fw::WaverKind* expected;
};

}  // namespace

TEST(WaverKinds, LookupByNameIsDepthFirstPreOrderSubstring) {
    KelvashTxtWaver::classKind();  // a subclass below FileWaver exists
    // The walk visits Culmore, FunctionWaver, FileWaver and then the subclass of FileWaver, and
    // the first name that contains the text wins.
    const LookupCase cases[] = {
        {"Culmore", &fw::Culmore::classKind()},
        {"FileWaver", &fw::FileWaver::classKind()},  // visited before its subclass
        {"Function", &fw::FunctionWaver::classKind()},
        {"", &fw::Culmore::classKind()},  // first direct subclass
        {"Kelvash", &KelvashTxtWaver::classKind()},
        {"Waver", &fw::FunctionWaver::classKind()},  // first in definition order containing it
        {"culmore", nullptr},                          // case counts
        {"NoSuchWaver", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(fw::Waver::getWaverClassbyName(c.text), c.expected) << c.text;
    // The class the lookup runs on is never tested itself.
    EXPECT_EQ(fw::Culmore::classKind().getWaverClassbyName("Culmore"), nullptr);
    EXPECT_EQ(fw::FileWaver::classKind().getWaverClassbyName(""), &KelvashTxtWaver::classKind());
}

TEST(WaverKinds, DerivationFollowsTheTree) {
    const auto& k = KelvashTxtWaver::classKind();
    EXPECT_TRUE(k.derivesFrom(fw::FileWaver::classKind()));
    EXPECT_TRUE(k.derivesFrom(fw::Waver::classKind()));
    EXPECT_FALSE(k.derivesFrom(fw::Culmore::classKind()));
    EXPECT_FALSE(fw::FileWaver::classKind().derivesFrom(k));
    auto roots = fw::Waver::classKind().children();
    // At least three, because other kinds may be defined directly below Waver as well. The assert
    // also stops the test before it indexes past the end.
    ASSERT_GE(roots.size(), 3u);
    EXPECT_EQ(roots[0]->name(), "Culmore");
    EXPECT_EQ(roots[1]->name(), "FunctionWaver");
    EXPECT_EQ(roots[2]->name(), "FileWaver");
}

TEST(WaverKinds, ObjectsCarryTheirMostDerivedClassName) {
    const ts::TempDir dir("ferrask-waver");
    const auto file = dir / "w.txt";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // waver reads it. The comment line and the blank line give no samples, and -0.25 × 32767 =
    // -8191.75 is cut toward zero to -8191.
    std::ofstream(file) << "0.5\n# a comment\n\n-0.25\n";
    KelvashTxtWaver k("kw", file.string());
    EXPECT_EQ(k.cls(), "KelvashTxtWaver");
    EXPECT_EQ(k.name(), "kw");
    EXPECT_EQ(k.getArray(), (std::vector<std::int16_t>{16383, -8191}));
    fw::Culmore c(std::vector<double>{0.0}, "mine");
    EXPECT_EQ(c.cls(), "Culmore");
    EXPECT_EQ(c.name(), "mine");
}

TEST(FileWaver, BareFileNames) {
    for (const char* ok : {"a.txt", "wave 1.sram", "...sram", ".hidden"}) EXPECT_TRUE(fw::isBareFileName(ok)) << ok;
    // The explicit length 3 keeps the NUL inside the last name; built from the literal alone, the
    // string would end after the a.
    for (std::string bad : std::vector<std::string>{"", ".", "..", "a/b", "../x", "/etc/passwd", "dir\\x", std::string("a\0b", 3)})
        EXPECT_FALSE(fw::isBareFileName(bad)) << bad;
}

// The file is read in the constructor, so a missing file and a line that is no number both show up
// there and not at the first conversion.
TEST(FileWaver, MissingOrBadFile) {
    EXPECT_THROW(fw::FileWaver("f", "/nonexistent/ferrask/wave.txt"), ferrask::FileNotFoundError);
    const ts::TempDir dir("ferrask-badwave");
    const auto file = dir / "wave.txt";
    std::ofstream(file) << "0.1\nabc\n";
    EXPECT_THROW(fw::FileWaver("f", file.string()), ferrask::ValueError);
}

// A period is 2e9 / 250e6 = 8 samples and a cycle is one period, so 2.5 cycles are 20 ticks and 3
// cycles 24 samples or 48 bytes. The phase is a percentage of the period: 25 turns the sine into a
// cosine, so the first sample is the peak.
TEST(FunctionWaver, OnePeriodPerCycle) {
    fw::FunctionWaver f("sine", 250e6, 2e9, 0.5, 25, 0.0);  // 8 samples, a quarter period ahead
    EXPECT_EQ(f.getTicks(1), 8);
    EXPECT_EQ(f.getTicks(2.5), 20);
    const auto a = f.getArray();
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(a[0], 16383);  // 0.5 × cos(0) × 32767, truncated
    EXPECT_EQ(f.getContent(3).size(), 48u);
    EXPECT_EQ(f.phasePercentage(), 25);
    EXPECT_THROW(fw::FunctionWaver("x", 0, 2e9, 1, 0, 0), ferrask::ValueError);
    EXPECT_THROW(fw::FunctionWaver("x", 1e10, 2e9, 1, 0, 0), ferrask::ValueError);  // under one sample
    EXPECT_THROW(fw::FunctionWaver("x", 1e6, 2e9, NAN, 0, 0), ferrask::ValueError);
}
