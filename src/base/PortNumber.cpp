#include "base/PortNumber.h"

#include <limits>

#include "base/VeltaroError.h"

namespace veltaro {

int PortNumber::parse(const std::string& text) {
    const VeltaroError invalid("For input string: \"" + text + "\"");
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        throw invalid;
    }
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            throw invalid;
        }
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) {
            throw invalid;
        }
    }
    value = negative ? -value : value;
    if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) {
        throw invalid;
    }
    return static_cast<int>(value);
}

}  // namespace veltaro
