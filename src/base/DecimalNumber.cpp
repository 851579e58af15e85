/*
 * Turns decimal text into a long long by building its magnitude in unsigned arithmetic, apart from
 * the sign. Each digit is tested before it is added, so the running value cannot wrap. The sign
 * and the exact range are applied only at the end.
 */
#include "base/DecimalNumber.h"

#include <algorithm>
#include <limits>

namespace veltaro {

long long DecimalNumber::parse(std::string_view name, std::string_view text, long long min, long long max,
                               Sign sign) {
    auto fail = [&](Fault fault) {
        return Error(std::string(name) + " should be a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ": [" + std::string(text) + "]",
                     fault);
    };
    // Magnitudes as unsigned, so that the most negative long long has one too.
    auto magnitudeOf = [](long long value) {
        return value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                         : static_cast<unsigned long long>(value);
    };
    std::size_t position = 0;
    bool negative = false;
    if (!text.empty() && sign != Sign::None && (text[0] == '-' || (sign == Sign::Either && text[0] == '+'))) {
        negative = text[0] == '-';
        position = 1;
    }
    // Catches empty text as well as a sign with no digit after it.
    if (position == text.size()) {
        throw fail(Fault::Malformed);
    }
    const unsigned long long bound = std::max(magnitudeOf(min), magnitudeOf(max));
    unsigned long long magnitude = 0;
    for (; position < text.size(); ++position) {
        const char c = text[position];
        if (c < '0' || c > '9') {
            throw fail(Fault::Malformed);
        }
        const auto digit = static_cast<unsigned long long>(c - '0');
        // Tests magnitude * 10 + digit > bound without computing it; digit > bound goes first
        // because bound - digit would wrap. With bound 255, 25 then 6 fails (25 > 24), while 25
        // then 5 passes.
        if (digit > bound || magnitude > (bound - digit) / 10) {
            throw fail(Fault::OutOfRange);
        }
        magnitude = magnitude * 10 + digit;
    }
    // Reachable when min is the lowest long long, whose magnitude is one above the largest
    // positive value.
    if (!negative && magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
        throw fail(Fault::OutOfRange);
    }
    const long long value =
        negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
    // The bound ignores the sign: for -10 to 5, "8" passes the loop and is refused here.
    if (value < min || value > max) {
        throw fail(Fault::OutOfRange);
    }
    return value;
}

}  // namespace veltaro
