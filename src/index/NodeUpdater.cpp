#include "index/NodeUpdater.h"

#include "server/Log.h"

namespace veltaro {

// Placeholder until the index store offers find/delete/add.
void NodeUpdater::updateFields(const std::string&, const std::string&, const FieldValues&) {
    Log::error("Error in updating");
}

}  // namespace veltaro
