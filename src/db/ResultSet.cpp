/*
 * Walks rows held in memory with a 1-based cursor, where 0 means before the first row and one past
 * the row count means after the last. Each value read goes through currentRow(), which refuses
 * both ends, so next() must have returned true first.
 */
#include "db/ResultSet.h"

#include "base/VeltaroError.h"

#include <strings.h>

namespace veltaro {

ResultSet::ResultSet(std::vector<std::string> columns, std::vector<Row> rows)
    : columns_(std::move(columns)), rows_(std::move(rows)) {}

bool ResultSet::next() {
    if (position_ >= rows_.size()) {
        // With 2 rows the cursor goes 1, 2, 3 and further calls leave it at 3, so the last row
        // cannot be read again by mistake.
        position_ = rows_.size() + 1;
        return false;
    }
    ++position_;
    return true;
}

const ResultSet::Row& ResultSet::currentRow() const {
    if (position_ == 0 || position_ > rows_.size()) {
        throw VeltaroError("The result set is not positioned on a row.");
    }
    return rows_[position_ - 1];
}

// The exact pass runs over all columns first: with "id" and "ID", asking for "ID" gives 1, not 0.
// Among equal names the first wins.
std::size_t ResultSet::columnIndex(const std::string& column) const {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i] == column)
            return i;
    }
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (strcasecmp(columns_[i].c_str(), column.c_str()) == 0)
            return i;
    }
    throw VeltaroError("Column [" + column + "] not found.");
}

std::optional<std::string> ResultSet::get(const std::string& column) const {
    return currentRow()[columnIndex(column)];
}

std::optional<std::string> ResultSet::get(std::size_t index) const {
    const Row& row = currentRow();
    if (index >= row.size()) {
        throw VeltaroError("Column index [" + std::to_string(index) + "] out of range.");
    }
    return row[index];
}

std::string ResultSet::getText(const std::string& column) const {
    auto value = get(column);
    if (!value) {
        throw VeltaroError("The column [" + column + "] is NULL.");
    }
    return *value;
}

}  // namespace veltaro
