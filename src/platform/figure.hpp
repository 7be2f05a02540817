#pragma once
// Figures for tools that show what they computed: line and scatter series,
// titles, axis labels, chosen ticks, arrow annotations and a legend, drawn
// with PLplot to a PNG or SVG file (cairo drivers, no display needed) or to a
// window when one can be opened.
//
// A figure is plain data (FigureSpec) until it is saved or shown, so callers
// and tests can check what will be drawn (ticks, labels, arrows) without
// drawing anything.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ferrask/platform/options.hpp>

namespace ferrask::platform {

struct TextStyle {
    enum class Family { Default, Sans, Serif, Mono };
    double size_pt = 10.0;
    Family family = Family::Default;
    bool italic = false;
};

// Point size of a named font size ("xx-small" … "xx-large", "larger",
// "smaller", "medium") relative to the 10 pt base size of a figure, the scale
// plotting users know: "x-large" is 14.4 pt. ValueError for other names.
double namedFontSize(std::string_view name);

struct Series {
    enum class Kind { Line, Scatter };
    Kind kind = Kind::Line;
    std::vector<double> x{};
    std::vector<double> y{};
    std::string label{};  // empty: not listed in the legend
};

struct Tick {
    double value = 0.0;
    std::string label{};
};

struct AxisSpec {
    std::string label{};
    TextStyle label_style{};
    // Chosen ticks; none lets the drawing place its own.
    std::optional<std::vector<Tick>> ticks{};
    double tick_font_pt = 10.0;
    // Shown range; none spans the data.
    std::optional<std::pair<double, double>> limits{};
};

// An arrow from a text to a point. The point is in data coordinates; the
// text's anchor (left end of its baseline) sits at an offset from the point
// given in typographic points (1/72 inch), so the text keeps its distance
// from the point whatever the axes' scale.
struct Annotation {
    std::string text{};
    double x = 0.0;
    double y = 0.0;
    double text_dx_pt = 0.0;
    double text_dy_pt = 0.0;
    double font_pt = 10.0;
};

// Where the legend sits and how it reads.
struct LegendSpec {
    // Corner or edge of the plot area, inside it: "upper right",
    // "upper left", "lower left", "lower right", "right", "center left",
    // "center right", "lower center", "upper center", "center"; or
    // "outside right", beside the plot area (which narrows to make room); or
    // "best": the first inside place, in that order, where the legend covers
    // no data point, else outside right. A legend never hides data unless a
    // place inside is asked for by name.
    std::string loc = "best";
    double font_pt = 10.0;
    int ncol = 1;
    std::string title{};  // shown above the entries when not empty
};

struct FigureSpec {
    double width_in = 6.4;
    double height_in = 4.8;
    std::string title{};
    TextStyle title_style{12.0};
    AxisSpec x;
    AxisSpec y;
    std::vector<Series> series{};
    std::vector<Annotation> annotations{};
    bool legend = false;
    LegendSpec legend_style{};
    // One data unit is as long across as up: the shorter range widens about
    // its centre (an I/Q plane where angles read true).
    bool equal_aspect = false;
};

// A rectangle in fractions of the page, origin at the bottom left.
struct PageBox {
    double x0 = 0.0;
    double y0 = 0.0;
    double x1 = 0.0;
    double y1 = 0.0;
    bool overlaps(const PageBox& o) const noexcept { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
    bool contains(double x, double y) const noexcept { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

// Where an annotation's text ends up: its offset from the point (the one the
// annotation asks for; texts near each other may overlap) and the room the
// text takes.
struct AnnotationPlacement {
    double text_dx_pt = 0.0;
    double text_dy_pt = 0.0;
    PageBox text{};
};

// The most series a legend lists (the drawing's small colour map holds the
// rest of its colours); later labelled series are left out of it.
inline constexpr std::size_t kMaxLegendEntries = 13;

// What the drawing of a figure shows on its axes and in its legend, worked
// out as the drawing does it, without drawing.
struct FigurePlan {
    // The shown ranges: the axis limits when given (and not empty), else the
    // data's finite values with 5 % of room on each side.
    std::pair<double, double> x_range{};
    std::pair<double, double> y_range{};
    // The ticks drawn: the chosen ones inside the range, or about six at a
    // round step (1, 2 or 5 times a power of ten) when none are chosen.
    std::vector<Tick> x_ticks{};
    std::vector<Tick> y_ticks{};
    // Indices of the series the legend lists, in order; none without a
    // legend.
    std::vector<std::size_t> legend_series{};
    // The plot area on the page.
    PageBox axes{};
    // The legend's place ("best" resolved) and the room it is given (an
    // upper bound of the drawn frame); empty without listed series.
    std::string legend_loc{};
    PageBox legend_box{};
    // One per annotation, in order; the text box is empty for an annotation
    // at a point that is not finite (it is not drawn).
    std::vector<AnnotationPlacement> annotations{};
    // Where the point (x, y) of the data lands on the page.
    std::pair<double, double> toPage(double x, double y) const noexcept;
};
FigurePlan planFigure(const FigureSpec& spec);

// Ticks at `values`, labelled with the fewest decimals (at most 9) that tell
// each value apart from its own rounding. Minus signs are the plain ASCII
// hyphen-minus, so labels read the same in every font.
std::vector<Tick> labelledTicks(const std::vector<double>& values);

// True when a window can be opened: DISPLAY is set and, for a local display
// (":N"), its X socket exists.
bool hasDisplay();

class Figure {
public:
    explicit Figure(double width_in = 6.4, double height_in = 4.8);

    void plot(std::vector<double> x, std::vector<double> y, std::string label = {});
    void scatter(std::vector<double> x, std::vector<double> y, std::string label = {});
    void setTitle(std::string text, TextStyle style = {12.0});
    void setXLabel(std::string text, TextStyle style = {});
    void setYLabel(std::string text, TextStyle style = {});
    void setXTicks(std::vector<Tick> ticks, double font_pt = 10.0);
    void setYTicks(std::vector<Tick> ticks, double font_pt = 10.0);
    void setXLimits(double lo, double hi);
    void setYLimits(double lo, double hi);
    void annotate(Annotation annotation);
    void legend(bool on = true);
    // Turns the legend on with named options: "loc" (text, see LegendSpec),
    // "fontsize" (points, or a size name of namedFontSize), "ncol" (integer
    // >= 1), "title" (text). An empty map gives the defaults. ValueError
    // naming an unknown option or a bad value, TypeError for a value of the
    // wrong kind; the figure is unchanged then.
    void legend(const Options& options);
    void setEqualAspect(bool on = true) { spec_.equal_aspect = on; }
    // Removes series, annotations, title, labels, ticks, limits and legend;
    // keeps the size.
    void clear();

    // Draws the figure into `file`: ".png" (100 dots per inch) or ".svg".
    // ValueError for another suffix or a series whose x and y differ in
    // length; FileNotFoundError when the file cannot be written; SystemError
    // when the cairo driver is missing. The file is complete when it returns.
    void save(const std::filesystem::path& file) const;
    // The same with named options: "dpi" (PNG dots per inch, > 0 and at most
    // 1000; default 100) and "format" ("png" or "svg", in place of the
    // suffix). ValueError naming an unknown option or a bad value, nothing
    // written then.
    void save(const std::filesystem::path& file, const Options& options) const;
    // Draws the figure in a window and waits until it is closed. Returns
    // false, drawing nothing, when no display is available.
    bool show() const;

    const FigureSpec& spec() const noexcept { return spec_; }
    FigureSpec& spec() noexcept { return spec_; }

private:
    FigureSpec spec_;
};

}  // namespace ferrask::platform
