#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltaro {

// The rows of one query, read whole into memory, with values read by column name (or by
// position) as text; SQL NULL is an empty optional. Iterate with next() as over a cursor.
class ResultSet {
  public:
    using Row = std::vector<std::optional<std::string>>;

    ResultSet() = default;
    ResultSet(std::vector<std::string> columns, std::vector<Row> rows);

    // Moves to the next row; false after the last one. The cursor starts before the first row.
    bool next();
    // The current row's value of `column` (matched exactly first, then ignoring case, as
    // the database matches column names); throws when the column is not in the result.
    std::optional<std::string> get(const std::string& column) const;
    std::optional<std::string> get(std::size_t index) const;
    // Like get, but a NULL value fails with a message naming the column.
    std::string getText(const std::string& column) const;

    std::size_t rowCount() const { return rows_.size(); }
    const std::vector<std::string>& columns() const { return columns_; }
    const std::vector<Row>& rows() const { return rows_; }
    // The current row, copied (what a tree walk hands to a processor).
    const Row& currentRow() const;
    std::size_t columnIndex(const std::string& column) const;

  private:
    std::vector<std::string> columns_;
    std::vector<Row> rows_;
    std::size_t position_ = 0;  // 1-based; 0 = before the first row
};

}  // namespace veltaro
