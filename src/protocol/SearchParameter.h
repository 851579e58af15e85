#pragma once

#include <optional>
#include <string>

namespace veltaro {

// Reading the text and number parameters of a search request. A parameter's name is part of
// every message, so a failed request says which of its parameters was at fault.
class SearchParameter {
  public:
    // The value; fails with "The search parameter [" + name + "] is missing." when absent.
    static const std::string& required(const std::optional<std::string>& value, const std::string& name);

    // The value as a 32-bit decimal integer: an optional sign and one or more digits 0-9,
    // nothing else (no spaces). Fails when absent, malformed or out of range.
    static int decimal(const std::optional<std::string>& value, const std::string& name);
};

}  // namespace veltaro
