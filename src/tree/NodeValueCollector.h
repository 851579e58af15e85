#pragma once

#include "tree/NodeProcessor.h"

#include <set>
#include <string>
#include <vector>

namespace veltaro {

// The NodeProcessor that gathers the values of one column, in the order the walk hands the
// rows over. Values gathered before a failed walk stay.
class NodeValueCollector : public NodeProcessor {
  public:
    NodeValueCollector() = default;
    // Collects `column` (also added to the column names).
    explicit NodeValueCollector(const std::string& column);

    // Sets the collected column and adds it to the column names.
    void setColumn(const std::string& column);
    const std::string& getColumn() const { return column_; }
    const std::vector<std::string>& getValues() const { return values_; }

    std::vector<std::string> getDbFieldNames() const override;
    std::string getProfileID() const override { return profileId_; }
    void addDbFieldName(const std::string& name) override { columnNames_.insert(name); }
    // Appends the row's `column` value; a NULL value fails with a message naming the column.
    void processNode(const ResultSet& row) override;
    void setProfileID(const std::string& id) override { profileId_ = id; }

  private:
    std::vector<std::string> values_;
    std::string column_;
    std::string profileId_;
    std::set<std::string> columnNames_;
};

}  // namespace veltaro
