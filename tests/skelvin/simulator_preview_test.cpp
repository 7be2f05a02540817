// The preview as figure data (ticks, labels, arrows) and drawn headless.
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <ferrask/platform/config.hpp>
#include "simulator_fixture.hpp"
#include <ferrask/platform/errors.hpp>
#include <ferrask/skelvin/simulator.hpp>

using namespace ferrask;
using namespace ferrask::skelvin;
namespace fs = std::filesystem;

namespace {

// Checks the preview in three layers: the tick functions alone, the figure specification that
// previewFigure builds, and the PNG that preview writes. A figure comes from running the program,
// so its time axis carries on from earlier previews of the same simulator. The figure tests
// compare the specification first and then pass it to planFigure, to see that the drawn ticks and
// texts stay where they were asked for.
class SimulatorPreview : public SimulatorFiles {
protected:
    static simulator make(std::initializer_list<Entry> entries) {
        Skelvin p;
        for (const auto& e : entries) p.append(e);
        std::vector<SramRow> table(80, SramRow{});
        // Row 70 holds both ends of the 16-bit range, so a program playing that address draws the
        // largest swing; the other rows are zero.
        table[70] = {32767, -32768, 1000, -1000, 0, 5, 6, 7};
        return simulator(std::move(table), std::move(p));
    }

    Skelvin enc;  // encoders only
};

std::vector<double> values(const std::vector<platform::Tick>& ticks) {
    std::vector<double> v;
    for (const auto& t : ticks) v.push_back(t.value);
    return v;
}

}  // namespace

// Time ticks: ten, a tenth of the span apart, from the first time stamp on;
// the last time stamp carries none.
TEST(PreviewTicks, TimeTicksEveryTenthOfTheSpanFromTheFirstPoint) {
    struct Case {
        double start, end;
        std::vector<double> ticks;
    };
    // For 0 to 3.5 the step is 0.35 and the ticks run from 0 to 3.15; one more step would land on
    // the end itself. An empty span gives no ticks.
    const Case cases[] = {
        {0.0, 3.5, {0, 0.35, 0.7, 1.05, 1.4, 1.75, 2.1, 2.45, 2.8, 3.15}},
        {0.0, 944.0, {0, 94.4, 188.8, 283.2, 377.6, 472, 566.4, 660.8, 755.2, 849.6}},
        {947.5, 1891.5, {947.5, 1041.9, 1136.3, 1230.7, 1325.1, 1419.5, 1513.9, 1608.3, 1702.7, 1797.1}},
        {0.0, 0.3, {0, 0.03, 0.06, 0.09, 0.12, 0.15, 0.18, 0.21, 0.24, 0.27}},
        {5.0, 5.0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " .. " << c.end);
        const auto t = previewTimeTicks(c.start, c.end);
        ASSERT_EQ(t.size(), c.ticks.size());
        for (std::size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(t[i], c.ticks[i], 1e-9);
        if (!t.empty()) {
            // The later ticks carry rounding errors and get a tolerance, but the first must be the
            // start exactly and the last must stay below the end.
            EXPECT_EQ(t.front(), c.start);
            EXPECT_LT(t.back(), c.end);
        }
    }
}

TEST(PreviewTicks, ValueTicksFromMinus36000UpToButNotIncluding36000) {
    const auto t = previewValueTicks();
    // Steps of 2000 over a span of 72000 give 36 ticks; the last is -36000 + 35 * 2000 = 34000.
    ASSERT_EQ(t.size(), 36u);
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i], -36000.0 + 2000.0 * static_cast<double>(i));
    EXPECT_EQ(t.back(), 34000.0);
}

TEST_F(SimulatorPreview, OneAddressFigure) {
    auto sim = make({enc.end(0, 0)});
    const auto fig = sim.previewFigure();
    const auto& s = fig.spec();
    EXPECT_EQ(s.width_in, 12.0);
    EXPECT_EQ(s.height_in, 6.0);
    ASSERT_EQ(s.series.size(), 1u);
    EXPECT_EQ(s.series[0].kind, platform::Series::Kind::Line);
    EXPECT_EQ(s.series[0].x, (std::vector<double>{0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5}));
    EXPECT_EQ(s.series[0].y, std::vector<double>(8, 0.0));

    EXPECT_EQ(s.title, "Preview");
    EXPECT_EQ(s.title_style.size_pt, 18.0);
    EXPECT_EQ(s.x.label, "time ticks (ns)");
    EXPECT_EQ(s.x.label_style.size_pt, 14.0);
    EXPECT_EQ(s.x.label_style.family, platform::TextStyle::Family::Sans);
    EXPECT_TRUE(s.x.label_style.italic);
    EXPECT_EQ(s.y.label, "value");
    EXPECT_DOUBLE_EQ(s.y.label_style.size_pt, 14.4);  // "x-large"
    EXPECT_EQ(s.y.label_style.family, platform::TextStyle::Family::Sans);
    EXPECT_FALSE(s.y.label_style.italic);
    EXPECT_EQ(s.x.tick_font_pt, 10.0);

    // One address: eight points 0.5 ns apart, ticks 0.35 ns apart from the
    // first point on, none at the last.
    ASSERT_TRUE(s.x.ticks);
    ASSERT_EQ(s.x.ticks->size(), 10u);
    EXPECT_EQ(s.x.ticks->front().label, "0.00");
    EXPECT_EQ((*s.x.ticks)[1].label, "0.35");
    EXPECT_EQ(s.x.ticks->back().label, "3.15");
    ASSERT_TRUE(s.y.ticks);
    EXPECT_EQ(values(*s.y.ticks), previewValueTicks());
    EXPECT_EQ(s.y.ticks->front().label, "-36000");  // hyphen-minus
    EXPECT_TRUE(s.annotations.empty());

    // What the drawing shows: every chosen tick, the last point without one.
    const auto plan = platform::planFigure(s);
    EXPECT_EQ(values(plan.x_ticks), values(*s.x.ticks));
    EXPECT_EQ(values(plan.y_ticks), previewValueTicks());
}

TEST_F(SimulatorPreview, AnnotationsPointAtEveryEvent) {
    auto sim = make({enc.trig(1, 1), enc.fiber(0, 9, 3, 3), enc.end(4, 4)});
    const auto plain = sim.previewFigure(false);
    EXPECT_TRUE(plain.spec().annotations.empty());

    const auto fig = sim.previewFigure(true);
    const auto& a = fig.spec().annotations;
    ASSERT_EQ(a.size(), 3u);
    // The second preview's time axis continues where the first stopped.
    const double t0 = plain.spec().series[0].x.back() + 0.5;
    // The plain preview ran the program too: addresses 0 to 4 are five rows of 4 ns, so the second
    // time axis starts at 20 ns.
    EXPECT_EQ(fig.spec().series[0].x.front(), t0);
    const std::array<std::string, 3> texts{"TRIG", "Fiber0: 9", "End"};
    // TRIG at address 1 fires after two rows, 8 ns; the fiber entry at 3 after four, 16 ns; END at
    // 4 after five, 20 ns.
    const std::array<double, 3> times{t0 + 8.0, t0 + 16.0, t0 + 20.0};
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].text, texts[i]);
        EXPECT_DOUBLE_EQ(a[i].x, times[i]);
        EXPECT_EQ(a[i].y, 31500.0);
        EXPECT_EQ(a[i].text_dx_pt, -40.0);
        EXPECT_EQ(a[i].text_dy_pt, 100.0);
        EXPECT_EQ(a[i].font_pt, 10.0);
    }
    // Drawn where asked: the texts of events 4 ns apart are not moved apart.
    const auto plan = platform::planFigure(fig.spec());
    ASSERT_EQ(plan.annotations.size(), 3u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(plan.annotations[i].text_dx_pt, -40.0);
        EXPECT_EQ(plan.annotations[i].text_dy_pt, 100.0);
        const auto [px, py] = plan.toPage(a[i].x, a[i].y);
        // Points become page fractions through 72 points per inch and the 12 by 6 inch page: 40
        // points are 0.0463 of the width, 100 points 0.2315 of the height. The text box starts at
        // the shifted x and spans the shifted y.
        EXPECT_NEAR(plan.annotations[i].text.x0, px - 40.0 / 72.0 / 12.0, 1e-9);
        EXPECT_LT(plan.annotations[i].text.y0, py + 100.0 / 72.0 / 6.0);
        EXPECT_GT(plan.annotations[i].text.y1, py + 100.0 / 72.0 / 6.0);
    }
}

TEST_F(SimulatorPreview, RefusalsComeBeforeAnyDrawing) {
    auto sim = make({enc.end(0, 0)});
    // No passes means no sample points, so the preview has nothing to draw and ends with
    // IndexError before the file is created.
    sim.reg({.numCycle = 0});
    const PreviewArgs noFile{.annotate = true};
    EXPECT_FALSE(noFile.file);
    const auto file = dir_ / "empty.png";
    EXPECT_THROW(sim.preview({.annotate = true, .file = file}), IndexError);
    EXPECT_FALSE(fs::exists(file));
    sim.reg({.mode = 2});
    EXPECT_THROW(sim.preview({.file = file}), ValueError);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(SimulatorPreview, WritesPngHeadless) {
    // The jump targets its own entry, so addresses 70 and 71 repeat until the guard cuts the loop
    // on the fiftieth arrival, and END then plays 70 to 75. The drawing thus includes the guard's
    // event text as well.
    auto sim = make({enc.trig(70, 70), enc.jump(1, 71, 70), enc.end(75, 75)});
    const auto file = dir_ / "preview.png";
    sim.preview({.annotate = true, .file = file});
    std::ifstream in(file, std::ios::binary);
    const std::vector<unsigned char> b{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GT(b.size(), 24u);
    const std::array<unsigned char, 8> sig{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(sig.begin(), sig.end(), b.begin()));
    // PNG stores integers high byte first. The 8-byte signature and the 8-byte head of the first
    // chunk put the width at offset 16 and the height at 20, which is why more than 24 bytes are
    // required above.
    const auto be32 = [&](std::size_t at) {
        return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
               std::uint32_t{b[at + 3]};
    };
    EXPECT_EQ(be32(16), 1200u);  // 12 x 6 in at 100 dpi
    EXPECT_EQ(be32(20), 600u);
}
