#pragma once

#include "db/ResultSet.h"

#include <string>
#include <vector>

namespace veltaro {

// The per-row action of a tree walk (InfoBaseTree). A walk adds the column it needs itself
// ("PID" up, "C_C" down), selects getDbFieldNames() and hands every row it reads to
// processNode.
//
// The row: processNode receives the walk's ResultSet positioned on the row being handed
// over. It is valid only during the call; read any selected column with get/getText, and
// copy what must outlive the call. The const reference keeps the processor from moving the
// cursor.
class NodeProcessor {
  public:
    virtual ~NodeProcessor() = default;

    // The column names that a walk must select for this processor.
    virtual std::vector<std::string> getDbFieldNames() const = 0;
    virtual std::string getProfileID() const = 0;
    // Adds `name` unless it is already there.
    virtual void addDbFieldName(const std::string& name) = 0;
    virtual void processNode(const ResultSet& row) = 0;
    virtual void setProfileID(const std::string& id) = 0;
};

}  // namespace veltaro
