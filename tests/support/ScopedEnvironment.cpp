/*
 * Keeps each variable's state from before its first change and writes it back on destruction, with
 * nullopt marking one that was absent rather than empty.
 */
#include "support/ScopedEnvironment.h"

#include <cstdlib>

namespace veltaro::test {

ScopedEnvironment::~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
    if (saved_.count(name) == 0) {
        const char* old = std::getenv(name.c_str());
        // Copied before the setenv below, which may invalidate the pointer from getenv.
        saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace veltaro::test
