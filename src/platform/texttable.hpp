#pragma once
// A plain text table: titles, rows in order, one or more columns aligned
// left (the rest centred), drawn with +---+ borders. Column widths count
// East Asian wide characters as two cells so Chinese titles line up.

#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace ferrask::platform {

class TextTable {
public:
    explicit TextTable(std::vector<std::string> titles);

    // Raises ValueError when the row does not have one cell per title.
    void addRow(std::vector<std::string> row);
    // Raises ValueError for a title the table does not have.
    void alignLeft(const std::string& title);

    const std::vector<std::string>& titles() const noexcept { return titles_; }
    const std::vector<std::vector<std::string>>& rows() const noexcept { return rows_; }

    void render(std::ostream& out) const;
    std::string str() const;

private:
    std::vector<std::string> titles_;
    std::vector<std::vector<std::string>> rows_;
    std::set<std::size_t> left_;
};

// Terminal cells taken by a UTF-8 text.
std::size_t displayWidth(const std::string& text);

}  // namespace ferrask::platform
