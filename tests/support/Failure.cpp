/*
 * Runs an action and turns a thrown VeltaroError into its message for comparison.
 */
#include "support/Failure.h"

#include "base/VeltaroError.h"

namespace veltaro::test {

std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const VeltaroError& e) {
        return e.what();
    }
    return "(no failure)";
}

}  // namespace veltaro::test
