#include "protocol/SearchParameter.h"

#include "base/VeltaroError.h"

#include <cstdint>

namespace veltaro {

const std::string& SearchParameter::required(const std::optional<std::string>& value,
                                             const std::string& name) {
    if (!value) {
        throw VeltaroError("The search parameter [" + name + "] is missing.");
    }
    return *value;
}

int SearchParameter::decimal(const std::optional<std::string>& value, const std::string& name) {
    const std::string& text = required(value, name);
    std::size_t position = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        position = 1;
    }
    if (position == text.size()) {
        throw VeltaroError("The search parameter [" + name + "] is not a decimal number: [" + text + "].");
    }
    // Accumulated as a negative number, whose range holds the most negative int as well.
    constexpr std::int64_t limit = INT32_MIN;
    std::int64_t result = 0;
    for (; position < text.size(); ++position) {
        char c = text[position];
        if (c < '0' || c > '9') {
            throw VeltaroError("The search parameter [" + name + "] is not a decimal number: [" + text +
                               "].");
        }
        result = result * 10 - (c - '0');
        if (result < limit) {
            throw VeltaroError("The search parameter [" + name + "] is out of range: [" + text + "].");
        }
    }
    if (!negative) {
        if (result == limit) {
            throw VeltaroError("The search parameter [" + name + "] is out of range: [" + text + "].");
        }
        result = -result;
    }
    return static_cast<int>(result);
}

}  // namespace veltaro
