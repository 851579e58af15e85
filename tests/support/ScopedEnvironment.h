#pragma once

#include <map>
#include <optional>
#include <string>

namespace veltaro::test {

// Environment variables set for a while and put back as they were (set to the old value,
// or unset when they were absent) when the object goes.
//
//   ScopedEnvironment environment;
//   environment.set("TMPDIR", (root / "tmp").string());   // restored by the destructor
class ScopedEnvironment {
  public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    // Sets `name`; the value it had before the first set() is the one put back.
    void set(const std::string& name, const std::string& value);

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace veltaro::test
