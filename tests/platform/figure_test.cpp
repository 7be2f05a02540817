/*
 * Checks figures mostly through their layout rather than their pixels. A `Figure` gathers series,
 * limits, texts and options in its spec, and `planFigure` turns that spec into ranges, ticks, a
 * legend box and annotation boxes that the tests compare with worked numbers. Places on the page
 * are fractions of its width and height, with y growing upward. A smaller group saves real PNG and
 * SVG files into a temporary directory and inspects their bytes, or checks that a bad target is
 * refused. `sampleFigure` is shared by several tests, so changing its data changes the numbers
 * they expect.
 */
#include <ferrask/platform/figure.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <ferrask/platform/errors.hpp>
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace ferrask::platform;

namespace {

class FigureFiles : public ::testing::Test {
protected:
    fs::path tempFile(const std::string& name) const { return dir_ / name; }

    ferrask::testsupport::TempDir dir_{"ferrask_figure"};
};

// A file that cannot be opened gives an empty vector, not an error, so callers must check the size
// or content before indexing.
std::vector<std::uint8_t> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Reads four bytes, most significant first, as PNG stores its integers: 00 00 02 58 gives 2 * 256
// + 88 = 600. Each byte is widened before shifting, so a high byte cannot run into the sign bit of
// an `int`. The caller must make sure that `at + 3` is inside the vector.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

// A figure that uses nearly every feature at once. Its x values run from 0 to 99.5 and its y
// values stay within ±30000, inside the explicit limits of ±36000, so the two axes exercise a
// range taken from data and a given one.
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
    // All labels of an axis share one number of decimals: 0.35 and 1.05 need two, so zero is
    // written "0.00" as well.
    const auto t = labelledTicks({0.0, 0.35, 0.7, 1.05});
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].label, "0.00");
    EXPECT_EQ(t[1].label, "0.35");
    EXPECT_EQ(t[3].label, "1.05");
    const auto ints = labelledTicks({-36000, -2000, 0, 34000});
    EXPECT_EQ(ints[0].label, "-36000");  // ASCII hyphen-minus, no U+2212
    EXPECT_EQ(ints[2].label, "0");
    EXPECT_EQ(ints[3].label, "34000");
    // At the precision chosen for the set, -1e-12 rounds to zero, and the minus sign has to go
    // with it: "0", not "-0".
    EXPECT_EQ(labelledTicks({-1e-12, 1.0})[0].label, "0");
}

std::vector<double> tickValues(const std::vector<Tick>& ticks) {
    std::vector<double> v;
    for (const auto& t : ticks) v.push_back(t.value);
    return v;
}

std::vector<std::string> tickLabels(const std::vector<Tick>& ticks) {
    std::vector<std::string> v;
    for (const auto& t : ticks) v.push_back(t.label);
    return v;
}

// The shown range: given limits win unless empty or not finite; otherwise the
// finite data with 5 % of room, a lone value with room of its own.
TEST(FigurePlan, RangesFromLimitsOrData) {
    struct Case {
        const char* what;
        std::vector<double> y;
        std::optional<std::pair<double, double>> limits;
        std::pair<double, double> range;
    };
    // The room is 5 % of the span on each side: -10 to 30 spans 40, so 2 is added at both ends. A
    // lone 20 has no span and gets 5 % of its own size, which is 1. A lone 0 would get nothing
    // that way, so it is given ±1.
    const Case cases[] = {
        {"data with 5% room", {-10.0, 30.0}, std::nullopt, {-12.0, 32.0}},
        {"non-finite values left out", {NAN, 1.0, INFINITY, 3.0, -INFINITY}, std::nullopt, {0.9, 3.1}},
        {"a lone value", {20.0, 20.0}, std::nullopt, {19.0, 21.0}},
        {"a lone zero", {0.0}, std::nullopt, {-1.0, 1.0}},
        {"no finite data", {NAN}, std::nullopt, {0.0, 1.0}},
        {"given limits", {-10.0, 30.0}, std::pair{-36000.0, 36000.0}, {-36000.0, 36000.0}},
        {"reversed limits kept", {-10.0, 30.0}, std::pair{5.0, -5.0}, {5.0, -5.0}},
        {"empty limits ignored", {-10.0, 30.0}, std::pair{2.0, 2.0}, {-12.0, 32.0}},
        {"non-finite limits ignored", {-10.0, 30.0}, std::pair{0.0, INFINITY}, {-12.0, 32.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Figure fig;
        // Only the y range is under test, so x is a constant list, sized to match because saving
        // refuses series of unequal length.
        fig.plot(std::vector<double>(c.y.size(), 1.0), c.y);
        // Set directly on the spec so that a case without limits goes through the same line as one
        // with them.
        fig.spec().y.limits = c.limits;
        const auto range = planFigure(fig.spec()).y_range;
        EXPECT_NEAR(range.first, c.range.first, 1e-9);
        EXPECT_NEAR(range.second, c.range.second, 1e-9);
    }
}

TEST(FigurePlan, AboutSixTicksAtARoundStep) {
    const auto plan = planFigure(sampleFigure().spec());
    // x data 0 … 99.5 shown as -4.975 … 104.475: a step of 20.
    EXPECT_NEAR(plan.x_range.first, -4.975, 1e-9);
    EXPECT_NEAR(plan.x_range.second, 104.475, 1e-9);
    // The range reaches below 0 and above 100, but ticks lie on multiples of the step, so the
    // first is 0 and the last 100. The comparison is exact, with no tolerance for rounding in the
    // tick values.
    EXPECT_EQ(tickValues(plan.x_ticks), (std::vector<double>{0, 20, 40, 60, 80, 100}));
    EXPECT_EQ(tickLabels(plan.x_ticks), (std::vector<std::string>{"0", "20", "40", "60", "80", "100"}));
    // y limits ±36000: a step of 10000 (seven ticks) rather than 20000 (three).
    EXPECT_EQ(tickLabels(plan.y_ticks),
              (std::vector<std::string>{"-30000", "-20000", "-10000", "0", "10000", "20000", "30000"}));

    Figure unit;
    // x gets 5 % of room and spans -0.05 to 1.05, which gives a step of 0.2.
    unit.plot({0.0, 1.0}, {-0.003, 0.002});
    const auto small = planFigure(unit.spec());
    EXPECT_EQ(tickLabels(small.x_ticks), (std::vector<std::string>{"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}));
    // -0.00325 … 0.00225: a step of 0.001, zero shown plainly.
    EXPECT_EQ(tickLabels(small.y_ticks),
              (std::vector<std::string>{"-0.003", "-0.002", "-0.001", "0.000", "0.001", "0.002"}));
}

TEST(FigurePlan, ChosenTicksOutsideTheRangeAreNotDrawn) {
    Figure fig;
    fig.plot({0.0, 10.0}, {0.0, 1.0});
    // Without these limits the 5 % of room would stretch the range to 10.5, and the tick "after"
    // would fall on its edge. With them the range ends at exactly 10, which also shows that ticks
    // on either edge are kept.
    fig.setXLimits(0.0, 10.0);
    fig.setXTicks({{-1.0, "before"}, {0.0, "start"}, {10.0, "end"}, {10.5, "after"}});
    const auto plan = planFigure(fig.spec());
    EXPECT_EQ(tickLabels(plan.x_ticks), (std::vector<std::string>{"start", "end"}));
    // An empty list is a choice of its own: it turns ticks off instead of going back to automatic
    // ones.
    fig.setXTicks({});
    EXPECT_TRUE(planFigure(fig.spec()).x_ticks.empty()) << "no ticks chosen is not the same as none given";
}

TEST(FigurePlan, LegendListsLabelledSeriesUpToItsLimit) {
    Figure fig;
    // Only odd indices get a label, so 20 of the 40 series qualify for the legend, more than it
    // may hold.
    for (int i = 0; i < 40; ++i) fig.plot({0.0, 1.0}, {0.0, 1.0 * i}, i % 2 ? "s" + std::to_string(i) : "");
    EXPECT_TRUE(planFigure(fig.spec()).legend_series.empty()) << "legend off";
    fig.legend(ferrask::Options{{"title", "many"}});
    const auto listed = planFigure(fig.spec()).legend_series;
    ASSERT_EQ(listed.size(), kMaxLegendEntries);
    // The entries are indices into the spec's series, not positions among the labelled ones.
    // Series 0 has no label, so the list starts at 1, and the 13th entry is 2 * 13 - 1 = 25.
    EXPECT_EQ(listed.front(), 1u);
    EXPECT_EQ(listed.back(), 25u);  // the 13th labelled series
    // A figure at the limit still draws.
    ferrask::testsupport::TempDir dir("ferrask_figure_legend");
    EXPECT_NO_THROW(fig.save(dir / "legend.png"));
}

TEST(NamedFontSize, UsualScale) {
    EXPECT_DOUBLE_EQ(namedFontSize("x-large"), 14.4);
    EXPECT_DOUBLE_EQ(namedFontSize("medium"), 10.0);
    EXPECT_THROW(namedFontSize("huge"), ferrask::ValueError);
}

TEST(Figure, ClearKeepsSizeOnly) {
    // The sample sets every part checked below, so an empty result can only come from `clear`.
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
    // The checks below read up to byte 23: an 8-byte signature, a 4-byte chunk length, the chunk
    // name at 12, the width at 16 and the height at 20. A fatal assertion is needed here, since
    // going on with a shorter file would read past its end.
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
    // A missing directory is reported and not created.
    EXPECT_THROW(fig.save(tempFile("no/such/dir/sample.png")), ferrask::FileNotFoundError);
    // Two x values against one y are accepted by `plot` and refused only by `save`. The refusal
    // has to come before the file is opened, or an empty mismatch.png would be left behind.
    fig.plot({1.0, 2.0}, {1.0});
    EXPECT_THROW(fig.save(tempFile("mismatch.png")), ferrask::ValueError);
    EXPECT_FALSE(fs::exists(tempFile("mismatch.png")));
}

TEST_F(FigureFiles, EmptyAndNonFiniteDataStillDraw) {
    Figure fig;
    // Only the first two points have both coordinates finite. The others each have a NaN or an
    // infinity on one side, and drawing has to leave them out without failing.
    fig.plot({0.0, 1.0, NAN, 3.0, INFINITY}, {1.0, 2.0, 3.0, NAN, 5.0});
    const auto file = tempFile("gaps.png");
    EXPECT_NO_THROW(fig.save(file));
    Figure empty;
    EXPECT_NO_THROW(empty.save(tempFile("empty.png")));
}

TEST(Figure, ShowWithoutDisplayDrawsNothing) {
    const char* saved = std::getenv("DISPLAY");
    // The text is copied because the pointer from `getenv` may no longer be valid once the
    // variable is removed.
    const std::string keep = saved ? saved : "";
    ::unsetenv("DISPLAY");
    EXPECT_FALSE(hasDisplay());
    EXPECT_FALSE(sampleFigure().show());
    // Puts the variable back for later tests in this process, and only if it was set, so an unset
    // one does not turn into an empty one. The checks above are non-fatal, so a failed one still
    // gets here.
    if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
}

namespace {

// Every finite point of every series, on the page.
std::vector<std::pair<double, double>> pagePoints(const FigureSpec& spec, const FigurePlan& plan) {
    std::vector<std::pair<double, double>> out;
    for (const auto& s : spec.series)
        for (std::size_t i = 0; i < s.x.size(); ++i)
            if (std::isfinite(s.x[i]) && std::isfinite(s.y[i])) out.push_back(plan.toPage(s.x[i], s.y[i]));
    return out;
}

// The width must be positive too, so a box collapsed to nothing at the origin does not pass as
// lying on the page.
bool insidePage(const PageBox& b) { return b.x0 >= 0 && b.y0 >= 0 && b.x1 <= 1 && b.y1 <= 1 && b.x1 > b.x0; }

}  // namespace

// A legend left to find its own place never hides a point: it takes the first
// free place inside, or goes beside the plot area when there is none, and
// stays on the page.
TEST(FigurePlan, LegendLeavesTheDataVisible) {
    struct Case {
        const char* what;
        std::vector<double> x, y;
        std::string expected_loc;
    };
    // The points are chosen by where they fall in the plot area. In the second case they fill both
    // upper corners and the bottom middle, which leaves the lower left free. In the third they
    // form a 3 by 3 grid over corners, edges and centre, so that every inside place would cover
    // one.
    const Case cases[] = {
        // Two clusters, one in the upper right corner where a legend used
        // to sit.
        {"data in the upper right", {655, 951}, {-358, 294}, "upper left"},
        {"upper corners taken", {0, 10, 5}, {10, 10, 0}, "lower left"},
        {"every inside place taken",
         {0, 5, 10, 0, 5, 10, 0, 5, 10},
         {0, 0, 0, 5, 5, 5, 10, 10, 10},
         "outside right"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Figure fig;
        fig.scatter(c.x, c.y, "channel 0, window 0");
        // The same points again: the legend grows to two rows while the places it must avoid stay
        // the same.
        fig.scatter(c.x, c.y, "channel 1, window 0");
        // No "loc" is given, which leaves the choice of place to the plan.
        fig.legend(ferrask::Options{});
        const auto plan = planFigure(fig.spec());
        EXPECT_EQ(plan.legend_loc, c.expected_loc);
        EXPECT_TRUE(insidePage(plan.legend_box));
        for (const auto& [px, py] : pagePoints(fig.spec(), plan))
            EXPECT_FALSE(plan.legend_box.contains(px, py)) << "point at " << px << ", " << py << " hidden";
        if (c.expected_loc == "outside right") {
            EXPECT_GT(plan.legend_box.x0, plan.axes.x1);
        }
    }
}

TEST(FigurePlan, LegendAtANamedPlaceStaysThere) {
    Figure fig;
    fig.scatter({0.0, 10.0}, {0.0, 10.0}, "a");
    fig.legend(ferrask::Options{{"loc", "upper right"}});
    const auto plan = planFigure(fig.spec());
    EXPECT_EQ(plan.legend_loc, "upper right");
    // The legend sits slightly inside the corner of the plot area, so its edges are compared with
    // a small tolerance. The point (10, 10) lies near that corner, and an explicit place is still
    // kept.
    EXPECT_NEAR(plan.legend_box.x1, plan.axes.x1, 0.03);
    EXPECT_NEAR(plan.legend_box.y1, plan.axes.y1, 0.03);
    EXPECT_THROW(fig.legend(ferrask::Options{{"loc", "outside left"}}), ferrask::ValueError);
    // The option has to be checked before it is stored, so the failed call leaves the earlier
    // place in the spec.
    EXPECT_EQ(fig.spec().legend_style.loc, "upper right") << "a refused option changes nothing";
}

// With equal aspect one data unit spans the same length on the page across
// and up, whichever axis the data is longer on; ticks stay round.
TEST(FigurePlan, EqualAspectWidensTheShorterRange) {
    struct Case {
        const char* what;
        double width_in, height_in;
        std::vector<double> x, y;
    };
    const Case cases[] = {
        {"wide data on a wide page", 6.4, 4.8, {-1000, 1000}, {-100, 100}},
        {"tall data on a wide page", 6.4, 4.8, {0, 10}, {-1200, 1200}},
        {"square data on a tall page", 3.0, 6.0, {0, 1}, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Figure fig(c.width_in, c.height_in);
        fig.scatter(c.x, c.y, "points");
        // The legend takes its space from the width of the plot area, so the area no longer has
        // the shape of the page. A plan that worked from the page size alone would fail the ratio
        // below.
        fig.legend(ferrask::Options{{"loc", "outside right"}});
        fig.setEqualAspect();
        const auto plan = planFigure(fig.spec());
        // Data units per inch: the range divided by the axis length, which is its fraction of the
        // page times the page size. A range of 2000 units over 5 inches would give 400. Comparing
        // the two as a ratio keeps the tolerance independent of the size of the data.
        const double across = (plan.x_range.second - plan.x_range.first) / ((plan.axes.x1 - plan.axes.x0) * c.width_in);
        const double up = (plan.y_range.second - plan.y_range.first) / ((plan.axes.y1 - plan.axes.y0) * c.height_in);
        EXPECT_NEAR(across / up, 1.0, 1e-9);
        // The data stays in view.
        EXPECT_LE(plan.x_range.first, c.x.front());
        EXPECT_GE(plan.x_range.second, c.x.back());
        EXPECT_LE(plan.y_range.first, c.y.front());
        EXPECT_GE(plan.y_range.second, c.y.back());
        EXPECT_GE(plan.x_ticks.size(), 3u);
        EXPECT_GE(plan.y_ticks.size(), 3u);
        // Ticks must follow the widened range, not the data. In the tall case x runs only from 0
        // to 10 but is shown over a range of thousands, and a step chosen for the data would give
        // hundreds of ticks.
        EXPECT_LE(plan.x_ticks.size(), 12u);
        EXPECT_LE(plan.y_ticks.size(), 12u);
    }
}

// Every annotation's text sits at the offset it asks for, even where texts
// of events close together then overlap, and the figure leaves room for
// them on the page.
TEST(FigurePlan, AnnotationTextsKeepTheirOffset) {
    Figure fig(12.0, 6.0);
    fig.plot({0.0, 944.0}, {0.0, 0.0});
    fig.setYLimits(-36000, 36000);
    fig.setTitle("Preview", {18.0});
    fig.annotate({"IDLE 20 cycles", 0.0, 31500, -40, 100, 10});
    fig.annotate({"TRIG", 940.0, 31500, -40, 100, 10});
    fig.annotate({"End", 944.0, 31500, -40, 100, 10});
    // An annotation at a NaN position still has an entry in the plan, which keeps plan and spec
    // indices aligned. The loop below stops before it, as it has no point on the page to measure
    // from.
    fig.annotate({"lost", NAN, 31500, -40, 100, 10});
    const auto plan = planFigure(fig.spec());
    ASSERT_EQ(plan.annotations.size(), 4u);
    constexpr double kPtPerInch = 72.0;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& a = fig.spec().annotations[i];
        EXPECT_EQ(plan.annotations[i].text_dx_pt, -40.0) << i;
        EXPECT_EQ(plan.annotations[i].text_dy_pt, 100.0) << i;
        // The text's anchor on the page: 40 pt left of and 100 pt above
        // the point it marks.
        const auto [px, py] = plan.toPage(a.x, a.y);
        // Points become page fractions by way of inches: 40 / 72 / 12 is about 0.046 of the page
        // width. The text's left edge is its anchor, so this can be compared exactly.
        EXPECT_NEAR(plan.annotations[i].text.x0, px - 40.0 / kPtPerInch / 12.0, 1e-9) << i;
        // The height of the text depends on its font, so the two checks only require that the box
        // spans the height 100 pt above the point.
        EXPECT_GT(plan.annotations[i].text.y1, py + 100.0 / kPtPerInch / 6.0) << i;
        EXPECT_LT(plan.annotations[i].text.y0, py + 100.0 / kPtPerInch / 6.0) << i;
        EXPECT_TRUE(insidePage(plan.annotations[i].text)) << i;
        // The point lies 4500 of 72000 units below the upper limit, at most a sixteenth of the
        // page height, while 100 pt is about 0.23 of it. The text therefore lands above the plot
        // area, where the plan must have left room.
        EXPECT_GT(plan.annotations[i].text.y0, plan.axes.y1) << i << " above the plot area";
    }
    // The x range spans about 1038 units, so 4 of them are less than half a percent of the axis,
    // far less than the width of a word. Moving the texts apart would break the offsets checked
    // above.
    EXPECT_TRUE(plan.annotations[2].text.overlaps(plan.annotations[1].text)) << "4 ns apart, drawn as asked";
}
