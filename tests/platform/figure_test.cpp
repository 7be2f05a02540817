#include "platform/figure.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/errors.hpp"

namespace fs = std::filesystem;
using namespace ferrask::platform;

namespace {

class FigureFiles : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir_); }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path tempFile(const std::string& name) const { return dir_ / name; }

    fs::path dir_ = fs::temp_directory_path() / ("ferrask_figure_" + std::to_string(::getpid()));
};

std::vector<std::uint8_t> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

Figure sampleFigure() {
    Figure fig(6.0, 3.0);
    std::vector<double> x, y;
    for (int i = 0; i < 200; ++i) {
        x.push_back(i * 0.5);
        y.push_back(30000.0 * std::sin(i / 10.0));
    }
    fig.plot(x, y, "sine");
    fig.scatter({10.0, 50.0}, {0.0, -20000.0}, "marks");
    fig.setTitle("Sample #1", {18.0});
    fig.setXLabel("time (ns)", {14.0, TextStyle::Family::Sans, true});
    fig.setYLabel("value", {namedFontSize("x-large"), TextStyle::Family::Sans});
    fig.setYLimits(-36000, 36000);
    fig.annotate({"peak", 15.5, 31500, -40, 100, 10});
    fig.legend();
    return fig;
}

}  // namespace

TEST(LabelledTicks, FewestDecimalsThatShowEveryValue) {
    const auto t = labelledTicks({0.0, 0.35, 0.7, 1.05});
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].label, "0.00");
    EXPECT_EQ(t[1].label, "0.35");
    EXPECT_EQ(t[3].label, "1.05");
    const auto ints = labelledTicks({-36000, -2000, 0, 34000});
    EXPECT_EQ(ints[0].label, "-36000");  // ASCII hyphen-minus, no U+2212
    EXPECT_EQ(ints[2].label, "0");
    EXPECT_EQ(ints[3].label, "34000");
    EXPECT_EQ(labelledTicks({-1e-12, 1.0})[0].label, "0");
}

TEST(NamedFontSize, UsualScale) {
    EXPECT_DOUBLE_EQ(namedFontSize("x-large"), 14.4);
    EXPECT_DOUBLE_EQ(namedFontSize("medium"), 10.0);
    EXPECT_THROW(namedFontSize("huge"), ferrask::ValueError);
}

TEST(Figure, ClearKeepsSizeOnly) {
    auto fig = sampleFigure();
    fig.clear();
    EXPECT_TRUE(fig.spec().series.empty());
    EXPECT_TRUE(fig.spec().annotations.empty());
    EXPECT_TRUE(fig.spec().title.empty());
    EXPECT_FALSE(fig.spec().y.limits);
    EXPECT_FALSE(fig.spec().legend);
    EXPECT_DOUBLE_EQ(fig.spec().width_in, 6.0);
    EXPECT_DOUBLE_EQ(fig.spec().height_in, 3.0);
}

TEST_F(FigureFiles, SavesPngOfTheFigureSize) {
    const auto file = tempFile("sample.png");
    sampleFigure().save(file);
    const auto bytes = readAll(file);
    ASSERT_GT(bytes.size(), 24u);
    const std::array<std::uint8_t, 8> sig{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(sig.begin(), sig.end(), bytes.begin()));
    EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "IHDR");
    EXPECT_EQ(be32(bytes, 16), 600u);  // 6 in at 100 dpi
    EXPECT_EQ(be32(bytes, 20), 300u);
}

TEST_F(FigureFiles, SavesSvg) {
    const auto file = tempFile("sample.svg");
    sampleFigure().save(file);
    const auto bytes = readAll(file);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("<svg"), std::string::npos);
    EXPECT_NE(text.find("</svg>"), std::string::npos);
}

TEST_F(FigureFiles, SaveRefusesBadTargetsWithoutDrawing) {
    auto fig = sampleFigure();
    EXPECT_THROW(fig.save(tempFile("sample.pdf")), ferrask::ValueError);
    EXPECT_THROW(fig.save(tempFile("no/such/dir/sample.png")), ferrask::FileNotFoundError);
    fig.plot({1.0, 2.0}, {1.0});
    EXPECT_THROW(fig.save(tempFile("mismatch.png")), ferrask::ValueError);
    EXPECT_FALSE(fs::exists(tempFile("mismatch.png")));
}

TEST_F(FigureFiles, EmptyAndNonFiniteDataStillDraw) {
    Figure fig;
    fig.plot({0.0, 1.0, NAN, 3.0, INFINITY}, {1.0, 2.0, 3.0, NAN, 5.0});
    const auto file = tempFile("gaps.png");
    EXPECT_NO_THROW(fig.save(file));
    Figure empty;
    EXPECT_NO_THROW(empty.save(tempFile("empty.png")));
}

TEST(Figure, ShowWithoutDisplayDrawsNothing) {
    const char* saved = std::getenv("DISPLAY");
    const std::string keep = saved ? saved : "";
    ::unsetenv("DISPLAY");
    EXPECT_FALSE(hasDisplay());
    EXPECT_FALSE(sampleFigure().show());
    if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
}
