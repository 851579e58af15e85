/*
 * Reads the port text through DecimalNumber over the whole int range, so 70000 is returned as it
 * is, and turns its Error into a VeltaroError that quotes the text.
 */
#include "base/PortNumber.h"

#include <limits>

#include "base/DecimalNumber.h"
#include "base/VeltaroError.h"

namespace veltaro {

int PortNumber::parse(const std::string& text) {
    try {
        return static_cast<int>(DecimalNumber::parse("qvserver.port", text, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max(),
                                                     DecimalNumber::Sign::Either));
    } catch (const DecimalNumber::Error&) {
        throw VeltaroError("For input string: \"" + text + "\"");
    }
}

}  // namespace veltaro
