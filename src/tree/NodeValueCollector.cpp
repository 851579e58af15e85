/*
 * Gathers one column's text from the rows of a tree walk; the column also joins the set of names
 * that the walk selects.
 */
#include "tree/NodeValueCollector.h"

namespace veltaro {

NodeValueCollector::NodeValueCollector(const std::string& column) {
    setColumn(column);
}

void NodeValueCollector::setColumn(const std::string& column) {
    column_ = column;
    columnNames_.insert(column);
}

std::vector<std::string> NodeValueCollector::getDbFieldNames() const {
    return {columnNames_.begin(), columnNames_.end()};
}

void NodeValueCollector::processNode(const ResultSet& row) {
    values_.push_back(row.getText(column_));
}

}  // namespace veltaro
