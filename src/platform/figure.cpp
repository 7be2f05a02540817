#include <ferrask/platform/figure.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <plplot/plstream.h>

#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/fileio.hpp>

#if defined(__SANITIZE_ADDRESS__)
// Font lookup (fontconfig, under the cairo driver) and PLplot's driver loader
// (libltdl) keep caches for the life of the process and never free them; any
// program that draws would otherwise end with a leak report that is not its
// own. Only programs that link the figure code carry this.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libltdl.so\n";
}
#endif

namespace ferrask::platform {

namespace {

constexpr double kMmPerPt = 25.4 / 72.0;
// Room a text takes, as fractions of its font size: the mean advance of a
// character of labels (digits, letters, signs).
constexpr double kCharWidthEm = 0.62;
// Legend geometry, in character heights, as handed to the drawing: the
// sample's width, the gap to the text, the row pitch, and the frame's
// margin around its rows.
constexpr double kLegendSampleCh = 2.0;
constexpr double kLegendTextOffsetCh = 1.0;
constexpr double kLegendRowCh = 2.0;
constexpr double kLegendMarginCh = 1.5;
// Gap between the plot area and a legend beside it, and the inset of one
// inside it, in millimetres.
constexpr double kLegendGapMm = 3.0;
constexpr double kLegendInsetMm = 2.5;
constexpr const char* kMarker = "\u2022";  // a bullet, drawn as text
constexpr double kMarkerPt = 16.0;          // its font size: a dot of about 2 mm

// PLplot keeps global state: one drawing at a time in the process.
std::mutex& plplotMutex() {
    static std::mutex mu;
    return mu;
}

// The cairo module carries the file devices and the window device together,
// so a missing file device means no window either.
bool cairoAvailable(plstream& pls) {
    std::array<const char*, 128> menu_buf{};
    std::array<const char*, 128> name_buf{};
    const char** menus = menu_buf.data();
    const char** names = name_buf.data();
    int n = static_cast<int>(name_buf.size());
    pls.gFileDevs(&menus, &names, &n);
    for (int i = 0; i < n && i < static_cast<int>(name_buf.size()); ++i) {
        if (names[i] != nullptr && std::string_view(names[i]) == "pngcairo") return true;
    }
    return false;
}

// '#' starts a PLplot text escape; a label shows it literally.
std::string escapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '#') out += '#';
    }
    return out;
}

std::pair<double, double> dataRange(const std::vector<Series>& series, bool want_x) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (const auto& s : series) {
        for (double v : want_x ? s.x : s.y) {
            if (!std::isfinite(v)) continue;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    if (!(lo <= hi)) return {0.0, 1.0};
    if (lo == hi) {
        const double pad = lo == 0.0 ? 1.0 : std::abs(lo) * 0.05;
        return {lo - pad, hi + pad};
    }
    const double margin = (hi - lo) * 0.05;
    return {lo - margin, hi + margin};
}

// Ticks at a round step (1, 2 or 5 times a power of ten), the step whose
// count comes nearest six; on a tie the wider step.
std::vector<Tick> niceTicks(double lo, double hi) {
    const double span = hi - lo;
    if (!(span > 0.0) || !std::isfinite(span)) return labelledTicks({lo});
    const double mag = std::pow(10.0, std::floor(std::log10(span / 6.0)));
    double best_step = 0.0;
    double best_miss = std::numeric_limits<double>::infinity();
    for (double scale : {0.1, 1.0, 10.0}) {
        for (double m : {1.0, 2.0, 5.0}) {
            const double step = m * mag * scale;
            const double count = std::floor(hi / step + 1e-9) - std::ceil(lo / step - 1e-9) + 1.0;
            const double miss = std::abs(count - 6.0);
            if (miss <= best_miss) {
                best_miss = miss;
                best_step = step;
            }
        }
    }
    std::vector<double> values;
    const double first = std::ceil(lo / best_step - 1e-9);
    for (int i = 0; i < 100; ++i) {
        const double v = (first + i) * best_step;
        if (v > hi + best_step * 1e-9) break;
        values.push_back(std::abs(v) < best_step * 1e-9 ? 0.0 : v);
    }
    return labelledTicks(values);
}

struct Limits {
    double lo;
    double hi;
};

Limits axisLimits(const AxisSpec& axis, const std::vector<Series>& series, bool is_x) {
    if (axis.limits && std::isfinite(axis.limits->first) && std::isfinite(axis.limits->second) &&
        axis.limits->first != axis.limits->second) {
        return {axis.limits->first, axis.limits->second};
    }
    auto [lo, hi] = dataRange(series, is_x);
    return {lo, hi};
}

std::size_t widestLabel(const std::vector<Tick>& ticks) {
    std::size_t w = 0;
    for (const auto& t : ticks) w = std::max(w, t.label.size());
    return w;
}

double ptMm(double pt) { return pt * kMmPerPt; }

// Width of a text on the page, in millimetres: UTF-8 continuation bytes add
// nothing, so a character of any script counts once.
double textMm(std::string_view text, double font_pt) {
    std::size_t chars = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++chars;
    return static_cast<double>(chars) * ptMm(font_pt) * kCharWidthEm;
}

constexpr std::array<std::array<int, 3>, 10> kPalette{{
    {31, 119, 180}, {255, 127, 14}, {44, 160, 44}, {214, 39, 40}, {148, 103, 189},
    {140, 86, 75}, {227, 119, 194}, {127, 127, 127}, {188, 189, 34}, {23, 190, 207},
}};

constexpr std::string_view kOutsideRight = "outside right";

struct Place {
    std::string_view name;
    int pl;  // PLplot position bits, inside the plot area
};

// The inside places, in the order "best" tries them.
constexpr std::array<Place, 10> kPlaces{{
    {"upper right", PL_POSITION_TOP | PL_POSITION_RIGHT},
    {"upper left", PL_POSITION_TOP | PL_POSITION_LEFT},
    {"lower left", PL_POSITION_BOTTOM | PL_POSITION_LEFT},
    {"lower right", PL_POSITION_BOTTOM | PL_POSITION_RIGHT},
    {"right", PL_POSITION_RIGHT},
    {"center left", PL_POSITION_LEFT},
    {"center right", PL_POSITION_RIGHT},
    {"lower center", PL_POSITION_BOTTOM},
    {"upper center", PL_POSITION_TOP},
    {"center", 0},
}};

// ValueError for a name that is no place.
void checkLegendPlace(std::string_view loc) {
    if (loc == "best" || loc == kOutsideRight) return;
    for (const auto& p : kPlaces)
        if (p.name == loc) return;
    throw ValueError(fmt::format("legend option loc \"{}\" names no place", loc));
}

int legendBits(std::string_view loc) {
    if (loc == kOutsideRight) return PL_POSITION_OUTSIDE | PL_POSITION_RIGHT | PL_POSITION_TOP;
    for (const auto& p : kPlaces)
        if (p.name == loc) return p.pl | PL_POSITION_INSIDE;
    return PL_POSITION_INSIDE | PL_POSITION_TOP | PL_POSITION_RIGHT;
}

// Size of the legend's frame in millimetres.
std::pair<double, double> legendSizeMm(const FigureSpec& spec, const std::vector<std::size_t>& listed) {
    const LegendSpec& style = spec.legend_style;
    const double ch = ptMm(style.font_pt);
    double text = style.title.empty() ? 0.0 : textMm(style.title, style.font_pt);
    for (const std::size_t i : listed) text = std::max(text, textMm(spec.series[i].label, style.font_pt));
    const std::size_t n = listed.size() + (style.title.empty() ? 0 : 1);
    const std::size_t ncol = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(style.ncol, 1)), 1, n);
    const std::size_t nrow = (n + ncol - 1) / ncol;
    const double col_w = (kLegendSampleCh + kLegendTextOffsetCh) * ch + text;
    const double w = static_cast<double>(ncol) * col_w + 2 * kLegendMarginCh * ch;
    const double h = static_cast<double>(nrow) * kLegendRowCh * ch + 2 * kLegendMarginCh * ch;
    return {w, h};
}

// Where a legend of `w` x `h` mm sits at an inside place of the plot area
// `axes` (mm, page origin bottom left).
PageBox insideBoxMm(const Place& place, const PageBox& axes, double w, double h) {
    const double cx = (axes.x0 + axes.x1 - w) / 2;
    const double cy = (axes.y0 + axes.y1 - h) / 2;
    double x = cx;
    double y = cy;
    if (place.pl & PL_POSITION_LEFT) x = axes.x0 + kLegendInsetMm;
    if (place.pl & PL_POSITION_RIGHT) x = axes.x1 - kLegendInsetMm - w;
    if (place.pl & PL_POSITION_BOTTOM) y = axes.y0 + kLegendInsetMm;
    if (place.pl & PL_POSITION_TOP) y = axes.y1 - kLegendInsetMm - h;
    return {x, y, x + w, y + h};
}

// The shown range after the equal-aspect widening, if asked for.
void equalise(const FigureSpec& spec, Limits& xl, Limits& yl, double axes_w_mm, double axes_h_mm) {
    if (!spec.equal_aspect || !(axes_w_mm > 0) || !(axes_h_mm > 0)) return;
    const double ux = std::abs(xl.hi - xl.lo) / axes_w_mm;
    const double uy = std::abs(yl.hi - yl.lo) / axes_h_mm;
    const auto widen = [](Limits& l, double span) {
        const double mid = (l.lo + l.hi) / 2;
        const double half = (l.hi >= l.lo ? span : -span) / 2;
        l = {mid - half, mid + half};
    };
    if (ux < uy) widen(xl, uy * axes_w_mm);
    else if (uy < ux) widen(yl, ux * axes_h_mm);
}

std::vector<Tick> drawnTicks(const AxisSpec& axis, const Limits& l) {
    if (!axis.ticks) return niceTicks(l.lo, l.hi);
    const double lo = std::min(l.lo, l.hi);
    const double hi = std::max(l.lo, l.hi);
    const double eps = (hi - lo) * 1e-9;
    std::vector<Tick> inside;
    for (const auto& t : *axis.ticks) {
        if (t.value >= lo - eps && t.value <= hi + eps) inside.push_back(t);
    }
    return inside;
}

// The whole plan: ranges and ticks, then the margins the ticks, labels,
// legend and annotation texts need, in millimetres of the page.
class Planner {
public:
    explicit Planner(const FigureSpec& spec)
        : spec_(spec), page_w_(spec.width_in * 25.4), page_h_(spec.height_in * 25.4) {}

    FigurePlan plan() {
        const Limits data_x = axisLimits(spec_.x, spec_.series, true);
        const Limits data_y = axisLimits(spec_.y, spec_.series, false);
        xl_ = data_x;
        yl_ = data_y;
        if (spec_.legend) {
            for (std::size_t i = 0; i < spec_.series.size() && listed_.size() < kMaxLegendEntries; ++i) {
                if (!spec_.series[i].label.empty()) listed_.push_back(i);
            }
        }
        if (!listed_.empty()) legend_mm_ = legendSizeMm(spec_, listed_);
        loc_ = spec_.legend_style.loc;
        // "best" looks for room inside first; only when every place covers
        // data does the legend move out and the plot area narrow.
        if (loc_ == "best") loc_ = "upper right";
        layoutPasses(data_x, data_y);
        if (!listed_.empty() && spec_.legend_style.loc == "best") {
            std::string chosen(kOutsideRight);
            for (const auto& p : kPlaces) {
                if (!coversData(insideBoxMm(p, axes_, legend_mm_.first, legend_mm_.second))) {
                    chosen = std::string(p.name);
                    break;
                }
            }
            if (chosen != loc_) {
                loc_ = chosen;
                layoutPasses(data_x, data_y);
            }
        }

        FigurePlan out;
        out.x_range = {xl_.lo, xl_.hi};
        out.y_range = {yl_.lo, yl_.hi};
        out.x_ticks = std::move(xticks_);
        out.y_ticks = std::move(yticks_);
        out.legend_series = listed_;
        out.axes = frac(axes_);
        if (!listed_.empty()) {
            out.legend_loc = loc_;
            out.legend_box = frac(legendBoxMm());
        }
        out.annotations = std::move(placed_);
        for (auto& a : out.annotations) a.text = frac(a.text);
        return out;
    }

private:
    PageBox frac(const PageBox& mm) const { return {mm.x0 / page_w_, mm.y0 / page_h_, mm.x1 / page_w_, mm.y1 / page_h_}; }

    bool outside() const { return !listed_.empty() && loc_ == kOutsideRight; }

    PageBox legendBoxMm() const {
        const auto [w, h] = legend_mm_;
        if (outside()) return {axes_.x1 + kLegendGapMm, axes_.y1 - h, axes_.x1 + kLegendGapMm + w, axes_.y1};
        for (const auto& p : kPlaces)
            if (p.name == loc_) return insideBoxMm(p, axes_, w, h);
        return insideBoxMm(kPlaces[0], axes_, w, h);
    }

    std::pair<double, double> toMm(double x, double y) const {
        return {axes_.x0 + (x - xl_.lo) / (xl_.hi - xl_.lo) * (axes_.x1 - axes_.x0),
                axes_.y0 + (y - yl_.lo) / (yl_.hi - yl_.lo) * (axes_.y1 - axes_.y0)};
    }

    bool coversData(const PageBox& box) const {
        for (const auto& s : spec_.series) {
            const std::size_t n = std::min(s.x.size(), s.y.size());
            for (std::size_t i = 0; i < n; ++i) {
                if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
                const auto [px, py] = toMm(s.x[i], s.y[i]);
                if (box.contains(px, py)) return true;
            }
        }
        return false;
    }

    // Ticks and margins depend on each other through the tick labels'
    // widths, and the equal-aspect widening on the plot area: three rounds
    // settle them (the last widening keeps the margins of the round before).
    void layoutPasses(const Limits& data_x, const Limits& data_y) {
        xl_ = data_x;
        yl_ = data_y;
        for (int round = 0; round < 3; ++round) {
            xticks_ = drawnTicks(spec_.x, xl_);
            yticks_ = drawnTicks(spec_.y, yl_);
            layout();
            if (!spec_.equal_aspect) break;
            xl_ = data_x;
            yl_ = data_y;
            equalise(spec_, xl_, yl_, axes_.x1 - axes_.x0, axes_.y1 - axes_.y0);
        }
        if (spec_.equal_aspect) {
            xticks_ = drawnTicks(spec_.x, xl_);
            yticks_ = drawnTicks(spec_.y, yl_);
            placeAnnotations();
        }
    }

    void layout() {
        const double pad = 2.0;
        const double xtick_h = ptMm(spec_.x.tick_font_pt) * 1.2;
        const double ytick_w = static_cast<double>(widestLabel(yticks_)) * ptMm(spec_.y.tick_font_pt) * kCharWidthEm;
        const double xlabel_h = spec_.x.label.empty() ? 0.0 : ptMm(spec_.x.label_style.size_pt) * 1.4;
        const double ylabel_h = spec_.y.label.empty() ? 0.0 : ptMm(spec_.y.label_style.size_pt) * 1.4;
        const double title_h = spec_.title.empty() ? 0.0 : ptMm(spec_.title_style.size_pt) * 1.6;
        const double last_xtick_w =
            xticks_.empty() ? 0.0 : textMm(xticks_.back().label, spec_.x.tick_font_pt);
        const double left = 3 * pad + ytick_w + pad + ylabel_h;
        const double bottom = 2 * pad + xtick_h + pad + xlabel_h;
        double right = std::max(3 * pad, last_xtick_w / 2 + pad);
        if (outside()) right = std::max(right, legend_mm_.first + kLegendGapMm + 2 * pad);
        axes_.x0 = std::clamp(left, 0.0, 0.45 * page_w_);
        axes_.x1 = std::clamp(page_w_ - right, 0.55 * page_w_, page_w_);
        // Annotation texts keep their offsets, and their horizontal places
        // depend on the plot area's width alone: place them against a first
        // guess of the height, then leave them room above.
        axes_.y0 = std::clamp(bottom, 0.0, 0.45 * page_h_);
        axes_.y1 = std::clamp(page_h_ - (title_h + 3 * pad), 0.55 * page_h_, page_h_);
        for (int round = 0; round < 2; ++round) {
            placeAnnotations();
            double top = title_h + 3 * pad;
            for (const auto& a : placed_) {
                if (!(a.text.y1 > a.text.y0)) continue;
                top = std::max(top, a.text.y1 - axes_.y1 + pad + title_h + pad);
            }
            // Texts relative to the plot area's top keep their distance
            // when it moves: shift them with it.
            const double y1 = std::clamp(axes_.y1 - std::max(0.0, top - (page_h_ - axes_.y1)), 0.55 * page_h_, page_h_);
            if (y1 == axes_.y1) return;
            axes_.y1 = y1;
        }
        // The text boxes against the plot area as it ends up.
        placeAnnotations();
    }

    // Each text at the offset its annotation asks for, wherever other
    // texts are.
    void placeAnnotations() {
        placed_.clear();
        for (const auto& a : spec_.annotations) {
            AnnotationPlacement p{a.text_dx_pt, a.text_dy_pt, {}};
            if (!std::isfinite(a.x) || !std::isfinite(a.y)) {
                placed_.push_back(p);
                continue;
            }
            const auto at = toMm(a.x, a.y);
            const double px = at.first, py = at.second;
            const double w = textMm(a.text, a.font_pt);
            const double em = ptMm(a.font_pt);
            const double tx = px + ptMm(a.text_dx_pt);
            const double ty = py + ptMm(a.text_dy_pt);
            p.text = PageBox{tx, ty - 0.3 * em, tx + w, ty + em};
            placed_.push_back(p);
        }
    }

    const FigureSpec& spec_;
    double page_w_;
    double page_h_;
    Limits xl_{0, 1}, yl_{0, 1};
    std::vector<Tick> xticks_, yticks_;
    std::vector<std::size_t> listed_;
    std::pair<double, double> legend_mm_{0.0, 0.0};
    std::string loc_;
    PageBox axes_{};
    std::vector<AnnotationPlacement> placed_;
};

class Painter {
public:
    explicit Painter(plstream& pls, const FigureSpec& spec) : pls_(pls), spec_(spec) {}

    void paint() {
        pls_.adv(0);
        // Offsets are in true millimetres of the drawn page; PLplot's own
        // page size assumes 72 dots per inch whatever the resolution.
        page_w_ = spec_.width_in * 25.4;
        page_h_ = spec_.height_in * 25.4;

        FigurePlan plan = planFigure(spec_);
        xl_ = {plan.x_range.first, plan.x_range.second};
        yl_ = {plan.y_range.first, plan.y_range.second};
        xticks_ = std::move(plan.x_ticks);
        yticks_ = std::move(plan.y_ticks);
        legend_series_ = std::move(plan.legend_series);
        legend_loc_ = plan.legend_loc;
        placed_ = std::move(plan.annotations);
        vx0_ = plan.axes.x0;
        vx1_ = plan.axes.x1;
        vy0_ = plan.axes.y0;
        vy1_ = plan.axes.y1;
        xtick_h_ = ptMm(spec_.x.tick_font_pt) * 1.2;
        ytick_w_ = static_cast<double>(widestLabel(yticks_)) * ptMm(spec_.y.tick_font_pt) * kCharWidthEm;
        pls_.vpor(vx0_, vx1_, vy0_, vy1_);
        pls_.wind(xl_.lo, xl_.hi, yl_.lo, yl_.hi);
        drawSeries();
        pls_.col0(1);
        pls_.width(1.0);
        pls_.box("bc", 0.0, 0, "bc", 0.0, 0);

        // Ticks, labels and annotations may lie outside the axes: widen the
        // clip area to the whole page while keeping the same data mapping.
        const double wx = (xl_.hi - xl_.lo) / (vx1_ - vx0_);
        const double wy = (yl_.hi - yl_.lo) / (vy1_ - vy0_);
        pls_.vpor(0.0, 1.0, 0.0, 1.0);
        pls_.wind(xl_.lo - vx0_ * wx, xl_.hi + (1.0 - vx1_) * wx, yl_.lo - vy0_ * wy,
                  yl_.hi + (1.0 - vy1_) * wy);
        drawTicks();
        drawLabels();
        drawAnnotations();
        if (spec_.legend) {
            pls_.vpor(vx0_, vx1_, vy0_, vy1_);
            pls_.wind(xl_.lo, xl_.hi, yl_.lo, yl_.hi);
            drawLegend();
        }
    }

private:
    void setFont(const TextStyle& style) { setFont(style.size_pt, style.family, style.italic); }
    void setFont(double size_pt, TextStyle::Family family = TextStyle::Family::Default,
                 bool italic = false) {
        PLINT fam = PL_FCI_SANS;
        if (family == TextStyle::Family::Serif) fam = PL_FCI_SERIF;
        if (family == TextStyle::Family::Mono) fam = PL_FCI_MONO;
        pls_.sfont(fam, italic ? PL_FCI_ITALIC : PL_FCI_UPRIGHT, PL_FCI_MEDIUM);
        // The cairo drivers draw a text of character height h in a font of
        // h, so a size in points is drawn true.
        pls_.schr(size_pt * kMmPerPt, 1.0);
        char_mm_ = size_pt * kMmPerPt;
    }

    void drawSeries() {
        std::size_t color = 0;
        for (const auto& s : spec_.series) {
            const auto& rgb = kPalette[color % kPalette.size()];
            pls_.scol0(2, rgb[0], rgb[1], rgb[2]);
            pls_.col0(2);
            ++color;
            const std::size_t n = std::min(s.x.size(), s.y.size());
            if (s.kind == Series::Kind::Scatter) {
                setFont(kMarkerPt);
                for (std::size_t i = 0; i < n; ++i) {
                    if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
                    PLFLT px = s.x[i];
                    PLFLT py = s.y[i];
                    pls_.string(1, &px, &py, kMarker);
                }
                continue;
            }
            pls_.width(1.5);
            // A non-finite value breaks the line, as a gap.
            std::size_t start = 0;
            while (start < n) {
                while (start < n && !(std::isfinite(s.x[start]) && std::isfinite(s.y[start]))) ++start;
                std::size_t end = start;
                while (end < n && std::isfinite(s.x[end]) && std::isfinite(s.y[end])) ++end;
                if (end - start == 1) {
                    PLFLT px = s.x[start];
                    PLFLT py = s.y[start];
                    pls_.poin(1, &px, &py, 1);
                } else if (end > start) {
                    pls_.line(static_cast<PLINT>(end - start), s.x.data() + start, s.y.data() + start);
                }
                start = end;
            }
        }
    }

    // World units per millimetre on the page.
    double xPerMm() const { return (xl_.hi - xl_.lo) / ((vx1_ - vx0_) * page_w_); }
    double yPerMm() const { return (yl_.hi - yl_.lo) / ((vy1_ - vy0_) * page_h_); }

    void drawTicks() {
        const double len = 1.5;
        setFont(spec_.x.tick_font_pt);
        for (const auto& t : xticks_) {
            pls_.join(t.value, yl_.lo, t.value, yl_.lo - len * yPerMm());
            const double ty = yl_.lo - (len + 1.0) * yPerMm() - char_mm_ * yPerMm();
            pls_.ptex(t.value, ty, 1.0, 0.0, 0.5, escapeText(t.label).c_str());
        }
        setFont(spec_.y.tick_font_pt);
        for (const auto& t : yticks_) {
            pls_.join(xl_.lo, t.value, xl_.lo - len * xPerMm(), t.value);
            const double tx = xl_.lo - (len + 1.0) * xPerMm();
            pls_.ptex(tx, t.value - 0.5 * char_mm_ * yPerMm(), 1.0, 0.0, 1.0, escapeText(t.label).c_str());
        }
    }

    void drawLabels() {
        const double xmid = (xl_.lo + xl_.hi) / 2;
        const double ymid = (yl_.lo + yl_.hi) / 2;
        if (!spec_.x.label.empty()) {
            setFont(spec_.x.label_style);
            const double below = 1.5 + 1.0 + xtick_h_ + 2.0 + char_mm_;
            pls_.ptex(xmid, yl_.lo - below * yPerMm(), 1.0, 0.0, 0.5, escapeText(spec_.x.label).c_str());
        }
        if (!spec_.y.label.empty()) {
            setFont(spec_.y.label_style);
            // The text is centred on its reference line: half its height
            // more keeps it clear of the tick labels.
            const double aside = 1.5 + 1.0 + ytick_w_ + 2.0 + 0.5 * char_mm_;
            pls_.ptex(xl_.lo - aside * xPerMm(), ymid, 0.0, 1.0, 0.5, escapeText(spec_.y.label).c_str());
        }
        if (!spec_.title.empty()) {
            setFont(spec_.title_style);
            const double top_mm = (1.0 - vy1_) * page_h_;
            const double y = yl_.hi + (top_mm - 2.0 - char_mm_) * yPerMm();
            pls_.ptex(xmid, y, 1.0, 0.0, 0.5, escapeText(spec_.title).c_str());
        }
    }

    void drawAnnotations() {
        for (std::size_t i = 0; i < spec_.annotations.size() && i < placed_.size(); ++i) {
            const Annotation& a = spec_.annotations[i];
            if (!std::isfinite(a.x) || !std::isfinite(a.y)) continue;
            setFont(a.font_pt);
            const double tx = a.x + ptMm(placed_[i].text_dx_pt) * xPerMm();
            const double ty = a.y + ptMm(placed_[i].text_dy_pt) * yPerMm();
            pls_.ptex(tx, ty, 1.0, 0.0, 0.0, escapeText(a.text).c_str());
            // The arrow leaves from just below the text's anchor.
            const double sx = tx;
            const double sy = ty - 1.0 * yPerMm();
            pls_.join(sx, sy, a.x, a.y);
            // Open head: two short strokes back from the point, in page
            // millimetres so the head keeps its shape on any scale.
            const double dx_mm = (sx - a.x) / xPerMm();
            const double dy_mm = (sy - a.y) / yPerMm();
            const double len = std::hypot(dx_mm, dy_mm);
            if (len <= 0.0) continue;
            const double ux = dx_mm / len;
            const double uy = dy_mm / len;
            const double head = 2.5;
            for (double ang : {0.4, -0.4}) {
                const double hx = (ux * std::cos(ang) - uy * std::sin(ang)) * head;
                const double hy = (ux * std::sin(ang) + uy * std::cos(ang)) * head;
                pls_.join(a.x, a.y, a.x + hx * xPerMm(), a.y + hy * yPerMm());
            }
        }
    }

    void drawLegend() {
        std::vector<PLINT> opts;
        std::vector<std::string> texts;
        std::vector<PLINT> colors;
        std::vector<PLINT> styles;
        std::vector<PLFLT> widths;
        std::vector<PLFLT> scales;
        std::vector<PLINT> numbers;
        std::vector<std::string> symbols;
        for (const std::size_t idx : legend_series_) {
            const Series& s = spec_.series[idx];
            const auto& rgb = kPalette[idx % kPalette.size()];
            // Colours 0 to 2 are the background, the ink and the series.
            static_assert(3 + kMaxLegendEntries <= 16, "PLplot's small colour map holds 16 colours");
            const PLINT col = static_cast<PLINT>(3 + opts.size());
            pls_.scol0(col, rgb[0], rgb[1], rgb[2]);
            opts.push_back(s.kind == Series::Kind::Scatter ? PL_LEGEND_SYMBOL : PL_LEGEND_LINE);
            texts.push_back(escapeText(s.label));
            colors.push_back(col);
            styles.push_back(1);
            widths.push_back(1.5);
            // The sample dot as large as the plotted ones.
            scales.push_back(s.kind == Series::Kind::Scatter ? kMarkerPt / spec_.legend_style.font_pt : 1.0);
            numbers.push_back(1);
            symbols.push_back(kMarker);
        }
        if (opts.empty()) return;
        const LegendSpec& style = spec_.legend_style;
        if (!style.title.empty()) {
            // The title is a first entry with no symbol or line.
            opts.insert(opts.begin(), PL_LEGEND_NONE);
            texts.insert(texts.begin(), escapeText(style.title));
            colors.insert(colors.begin(), 1);
            styles.insert(styles.begin(), 1);
            widths.insert(widths.begin(), 1.0);
            scales.insert(scales.begin(), 1.0);
            numbers.insert(numbers.begin(), 1);
            symbols.insert(symbols.begin(), kMarker);
        }
        std::vector<const char*> text_ptrs;
        std::vector<const char*> symbol_ptrs;
        for (const auto& t : texts) text_ptrs.push_back(t.c_str());
        for (const auto& t : symbols) symbol_ptrs.push_back(t.c_str());
        std::vector<PLINT> text_colors(opts.size(), 1);
        setFont(style.font_pt);
        const auto n = static_cast<PLINT>(opts.size());
        const PLINT ncol = std::clamp<PLINT>(style.ncol, 1, n);
        const PLINT nrow = (n + ncol - 1) / ncol;
        PLFLT w = 0;
        PLFLT h = 0;
        // Offsets and the sample's width are fractions of the plot area.
        const double axes_w = (vx1_ - vx0_) * page_w_;
        const double axes_h = (vy1_ - vy0_) * page_h_;
        const bool outside = legend_loc_ == kOutsideRight;
        const double dx = (outside ? kLegendGapMm : kLegendInsetMm) / axes_w;
        const double dy = outside ? 0.0 : kLegendInsetMm / axes_h;
        pls_.legend(&w, &h, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX | (ncol > 1 ? PL_LEGEND_ROW_MAJOR : 0),
                    legendBits(legend_loc_), dx, dy, kLegendSampleCh * char_mm_ / axes_w, 0, 1, 1, nrow, ncol, n,
                    opts.data(), kLegendTextOffsetCh, 1.0, kLegendRowCh, 0.0, text_colors.data(), text_ptrs.data(),
                    nullptr, nullptr, nullptr, nullptr, colors.data(), styles.data(), widths.data(), colors.data(),
                    scales.data(), numbers.data(), symbol_ptrs.data());
    }

    plstream& pls_;
    const FigureSpec& spec_;
    double page_w_ = 0, page_h_ = 0;
    Limits xl_{0, 1}, yl_{0, 1};
    std::vector<Tick> xticks_, yticks_;
    std::vector<std::size_t> legend_series_;
    std::string legend_loc_;
    std::vector<AnnotationPlacement> placed_;
    double vx0_ = 0.1, vx1_ = 0.9, vy0_ = 0.1, vy1_ = 0.9;
    double xtick_h_ = 0, ytick_w_ = 0;
    double char_mm_ = 2.5;
};

void checkSeries(const FigureSpec& spec) {
    for (const auto& s : spec.series) {
        if (s.x.size() != s.y.size()) {
            throw ValueError(fmt::format("x and y must have the same length, got {} and {}", s.x.size(), s.y.size()));
        }
    }
    if (!(spec.width_in > 0.0 && spec.width_in <= 100.0 && spec.height_in > 0.0 && spec.height_in <= 100.0)) {
        throw ValueError(fmt::format("figure size {} x {} in is out of range", spec.width_in, spec.height_in));
    }
}

// Opens the device, draws, and finishes the stream (which writes the file).
void render(const FigureSpec& spec, const char* device, const std::string* file, double dpi, bool pause) {
    std::lock_guard lock(plplotMutex());
    const auto w_px = static_cast<PLINT>(std::lround(spec.width_in * dpi));
    const auto h_px = static_cast<PLINT>(std::lround(spec.height_in * dpi));
    plstream pls;
    if (!cairoAvailable(pls)) {
        throw SystemError(fmt::format("PLplot device {} is not available", device));
    }
    pls.sdev(device);
    if (file != nullptr) pls.sfnam(file->c_str());
    pls.spage(dpi, dpi, w_px, h_px, 0, 0);
    pls.scolbg(255, 255, 255);
    pls.scol0(1, 0, 0, 0);
    pls.spause(pause);
    pls.init();
    Painter(pls, spec).paint();
    // The stream's destructor ends it and completes the file.
}

}  // namespace

double namedFontSize(std::string_view name) {
    static constexpr std::pair<std::string_view, double> kScale[] = {
        {"xx-small", 0.579}, {"x-small", 0.694}, {"small", 0.833}, {"medium", 1.0},
        {"large", 1.2},      {"x-large", 1.44},  {"xx-large", 1.728}, {"larger", 1.2},
        {"smaller", 0.833},
    };
    for (const auto& [n, s] : kScale) {
        if (n == name) return 10.0 * s;
    }
    throw ValueError(fmt::format("unknown font size name: {}", name));
}

FigurePlan planFigure(const FigureSpec& spec) { return Planner(spec).plan(); }

std::pair<double, double> FigurePlan::toPage(double x, double y) const noexcept {
    return {axes.x0 + (x - x_range.first) / (x_range.second - x_range.first) * (axes.x1 - axes.x0),
            axes.y0 + (y - y_range.first) / (y_range.second - y_range.first) * (axes.y1 - axes.y0)};
}

std::vector<Tick> labelledTicks(const std::vector<double>& values) {
    int decimals = 0;
    for (; decimals < 9; ++decimals) {
        bool exact = true;
        const double scale = std::pow(10.0, decimals);
        for (double v : values) {
            if (!std::isfinite(v)) continue;
            const double scaled = v * scale;
            if (std::abs(scaled - std::nearbyint(scaled)) > 1e-6 * std::max(1.0, std::abs(scaled) * 1e-9)) {
                exact = false;
                break;
            }
        }
        if (exact) break;
    }
    std::vector<Tick> ticks;
    ticks.reserve(values.size());
    for (double v : values) {
        std::string text = fmt::format("{:.{}f}", v, decimals);
        // "-0.00" reads as a negative tick: show the zero plainly.
        if (text.front() == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
        ticks.push_back({v, std::move(text)});
    }
    return ticks;
}

bool hasDisplay() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return false;
    std::string_view d(display);
    if (d.front() != ':') return true;  // a remote display: trust it
    const auto dot = d.find('.');
    const std::string number(d.substr(1, dot == std::string_view::npos ? std::string_view::npos : dot - 1));
    std::error_code ec;
    return std::filesystem::exists("/tmp/.X11-unix/X" + number, ec);
}

Figure::Figure(double width_in, double height_in) {
    spec_.width_in = width_in;
    spec_.height_in = height_in;
}

void Figure::plot(std::vector<double> x, std::vector<double> y, std::string label) {
    spec_.series.push_back({Series::Kind::Line, std::move(x), std::move(y), std::move(label)});
}

void Figure::scatter(std::vector<double> x, std::vector<double> y, std::string label) {
    spec_.series.push_back({Series::Kind::Scatter, std::move(x), std::move(y), std::move(label)});
}

void Figure::setTitle(std::string text, TextStyle style) {
    spec_.title = std::move(text);
    spec_.title_style = style;
}

void Figure::setXLabel(std::string text, TextStyle style) {
    spec_.x.label = std::move(text);
    spec_.x.label_style = style;
}

void Figure::setYLabel(std::string text, TextStyle style) {
    spec_.y.label = std::move(text);
    spec_.y.label_style = style;
}

void Figure::setXTicks(std::vector<Tick> ticks, double font_pt) {
    spec_.x.ticks = std::move(ticks);
    spec_.x.tick_font_pt = font_pt;
}

void Figure::setYTicks(std::vector<Tick> ticks, double font_pt) {
    spec_.y.ticks = std::move(ticks);
    spec_.y.tick_font_pt = font_pt;
}

void Figure::setXLimits(double lo, double hi) { spec_.x.limits = {lo, hi}; }
void Figure::setYLimits(double lo, double hi) { spec_.y.limits = {lo, hi}; }

void Figure::annotate(Annotation annotation) { spec_.annotations.push_back(std::move(annotation)); }

void Figure::legend(bool on) { spec_.legend = on; }

void Figure::legend(const Options& options) {
    LegendSpec style;
    for (const auto& [name, value] : options.entries()) {
        if (name == "loc") {
            style.loc = options.getString("loc", style.loc, "legend option loc needs a text");
            checkLegendPlace(style.loc);
        } else if (name == "fontsize") {
            if (const auto* text = std::get_if<std::string>(&value))
                style.font_pt = namedFontSize(*text);
            else
                style.font_pt = options.getDouble("fontsize", 10.0, "legend option fontsize needs a number or a size name");
            if (!(style.font_pt > 0 && style.font_pt <= 200))
                throw ValueError(fmt::format("legend option fontsize {} is out of range", style.font_pt));
        } else if (name == "ncol") {
            const std::int64_t ncol = options.getInt("ncol", 1, "legend option ncol needs an integer");
            if (ncol < 1 || ncol > 64) throw ValueError(fmt::format("legend option ncol {} is out of range", ncol));
            style.ncol = static_cast<int>(ncol);
        } else if (name == "title") {
            style.title = options.getString("title", "", "legend option title needs a text");
        } else {
            throw ValueError(fmt::format("unknown legend option \"{}\"", name));
        }
    }
    spec_.legend = true;
    spec_.legend_style = std::move(style);
}

void Figure::clear() {
    const double w = spec_.width_in;
    const double h = spec_.height_in;
    spec_ = FigureSpec{};
    spec_.width_in = w;
    spec_.height_in = h;
}

void Figure::save(const std::filesystem::path& file) const { save(file, Options{}); }

void Figure::save(const std::filesystem::path& file, const Options& options) const {
    std::string ext = file.extension().string();
    std::optional<double> png_dpi;
    for (const auto& [name, value] : options.entries()) {
        if (name == "dpi") {
            const double d = options.getDouble("dpi", 100.0, "save option dpi needs a number");
            if (!(d > 0 && d <= 1000)) throw ValueError(fmt::format("save option dpi {} is out of range", d));
            png_dpi = d;
        } else if (name == "format") {
            const std::string f = options.getString("format", "", "save option format needs a text");
            if (f != "png" && f != "svg")
                throw ValueError(fmt::format("save option format \"{}\": use png or svg", f));
            ext = "." + f;
        } else {
            throw ValueError(fmt::format("unknown save option \"{}\"", name));
        }
    }
    const char* device = nullptr;
    double dpi = png_dpi.value_or(100.0);
    if (ext == ".png") {
        device = "pngcairo";
    } else if (ext == ".svg") {
        device = "svgcairo";
        dpi = 72.0;  // SVG sizes are in points
    } else {
        throw ValueError(fmt::format("cannot save a figure as \"{}\": use .png or .svg", file.string()));
    }
    checkSeries(spec_);
    // PLplot ends the process when it cannot open its output file: make sure
    // it can before handing it the name (the probe closes at once).
    openFile(file, "wb");
    const std::string name = file.string();
    render(spec_, device, &name, dpi, false);
}

bool Figure::show() const {
    checkSeries(spec_);
    if (!hasDisplay()) return false;
    render(spec_, "xcairo", nullptr, 100.0, true);
    return true;
}

}  // namespace ferrask::platform
