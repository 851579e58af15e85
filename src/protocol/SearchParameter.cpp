/*
 * Turns optional request parameters into values or into errors that name the parameter. The number
 * reader goes through the text reader first, so an absent number fails with the same message as an
 * absent text.
 */
#include "protocol/SearchParameter.h"

#include "base/DecimalNumber.h"
#include "base/VeltaroError.h"

#include <cstdint>

namespace veltaro {

const std::string& SearchParameter::required(const std::optional<std::string>& value,
                                             const std::string& name) {
    if (!value) {
        throw VeltaroError("The search parameter [" + name + "] is missing.");
    }
    // The reference points into the caller's optional and is valid only as long as that lives.
    return *value;
}

int SearchParameter::decimal(const std::optional<std::string>& value, const std::string& name) {
    const std::string& text = required(value, name);
    try {
        // The limits passed to the parser make the narrowing cast lossless.
        return static_cast<int>(
            DecimalNumber::parse(name, text, INT32_MIN, INT32_MAX, DecimalNumber::Sign::Either));
    } catch (const DecimalNumber::Error& e) {
        const char* fault = e.fault() == DecimalNumber::Fault::OutOfRange ? "] is out of range: ["
                                                                          : "] is not a decimal number: [";
        // For example, "abc" for "pg" gives "The search parameter [pg] is not a decimal number:
        // [abc]."
        throw VeltaroError("The search parameter [" + name + fault + text + "].");
    }
}

}  // namespace veltaro
