#pragma once

#include "base/VeltaroError.h"

#include <string>
#include <string_view>

namespace veltaro {

// The one reading of a whole number written in decimal, for settings, ports, ids and request
// parameters alike: the sign the caller permits, then one or more digits 0-9 and nothing else
// (no spaces, no "0x", no exponent), from `min` to `max`.
class DecimalNumber {
  public:
    enum class Sign {
        None,       // digits only
        MinusOnly,  // an optional leading "-"
        Either      // an optional leading "+" or "-"
    };
    enum class Fault {
        Malformed,  // not a decimal number
        OutOfRange  // a decimal number, outside min..max
    };

    // Its text is "<name> should be a whole number from <min> to <max>: [<text>]"; callers whose
    // messages are fixed by the protocol catch it and reword it (fault() tells which fault).
    class Error : public VeltaroError {
      public:
        Error(const std::string& message, Fault fault) : VeltaroError(message), fault_(fault) {}
        Fault fault() const { return fault_; }

      private:
        Fault fault_;
    };

    // Digits are read from the left: a character that is no digit is Malformed; a value that
    // grows past what any number from min to max could reach is OutOfRange at once (so a very
    // long run of digits followed by junk is OutOfRange); the whole value is then checked
    // against min and max.
    static long long parse(std::string_view name, std::string_view text, long long min, long long max,
                           Sign sign = Sign::None);
};

}  // namespace veltaro
