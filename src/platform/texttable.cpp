/*
 * Draws text cells as a bordered grid for a fixed-width terminal. Titles and rows are only
 * collected at first; render then takes each column's width from its widest title or cell and
 * draws the rules and lines from those widths. Measuring and padding both go through displayWidth,
 * and the borders line up only because the two agree.
 */
#include <ferrask/platform/texttable.hpp>

#include <sstream>

#include <ferrask/platform/errors.hpp>

namespace ferrask::platform {

namespace {
bool wide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}
}  // namespace

std::size_t displayWidth(const std::string& text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // A stray continuation byte or an invalid lead byte falls through to length 1 and counts
        // as one cell.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the text is taken byte by byte, which keeps text[i + k]
        // in range.
        if (i + len > text.size()) len = 1;
        // The mask drops the length bits: E4 B8 AD has len 3, mask 0x0F, and gives 0x4E2D, two
        // cells.
        char32_t cp = len == 1 ? b : static_cast<char32_t>(b & (0x7F >> len));
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        width += wide(cp) ? 2 : 1;
        i += len;
    }
    return width;
}

TextTable::TextTable(std::vector<std::string> titles) : titles_(std::move(titles)) {}

void TextTable::addRow(std::vector<std::string> row) {
    // render indexes row[c] for each title without a bounds check and relies on this equality.
    if (row.size() != titles_.size())
        throw ValueError("row has " + std::to_string(row.size()) + " cells, the table " +
                         std::to_string(titles_.size()) + " columns");
    rows_.push_back(std::move(row));
}

void TextTable::alignLeft(const std::string& title) {
    for (std::size_t i = 0; i < titles_.size(); ++i) {
        // With duplicate titles only the first matching column is aligned.
        if (titles_[i] == title) {
            left_.insert(i);
            return;
        }
    }
    throw ValueError("no column titled " + title);
}

void TextTable::render(std::ostream& out) const {
    std::vector<std::size_t> widths(titles_.size());
    for (std::size_t c = 0; c < titles_.size(); ++c) {
        widths[c] = displayWidth(titles_[c]);
        for (const auto& row : rows_) widths[c] = std::max(widths[c], displayWidth(row[c]));
    }
    auto rule = [&] {
        out << '+';
        for (auto w : widths) out << std::string(w + 2, '-') << '+';
        out << '\n';
    };
    auto line = [&](const std::vector<std::string>& cells, bool title) {
        out << '|';
        for (std::size_t c = 0; c < cells.size(); ++c) {
            // The width is the column's maximum, so this unsigned subtraction cannot wrap.
            const std::size_t pad = widths[c] - displayWidth(cells[c]);
            // An odd pad leaves the extra space on the right: 3 splits into 1 and 2. Titles stay
            // centred even over left-aligned columns.
            std::size_t before = pad / 2;
            if (!title && left_.count(c)) before = 0;
            out << ' ' << std::string(before, ' ') << cells[c] << std::string(pad - before, ' ') << " |";
        }
        out << '\n';
    };
    rule();
    line(titles_, true);
    rule();
    for (const auto& row : rows_) line(row, false);
    // Without rows, the rule under the titles already closes the table.
    if (!rows_.empty()) rule();
}

std::string TextTable::str() const {
    std::ostringstream s;
    render(s);
    return s.str();
}

}  // namespace ferrask::platform
