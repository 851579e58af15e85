/*
 * Looks up parameters by exact name and returns copies, keeping an absent name distinct from one
 * with an empty value.
 */
#include "protocol/GetResult.h"

namespace veltaro {

std::optional<std::string> GetResult::getParameter(const std::string& name) const {
    auto it = parameters_.find(name);
    if (it == parameters_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::string GetResult::getParameter(const std::string& name, const std::string& fallback) const {
    auto it = parameters_.find(name);
    return it == parameters_.end() ? fallback : it->second;
}

}  // namespace veltaro
