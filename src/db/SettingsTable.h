#pragma once

#include <chrono>
#include <optional>

namespace veltaro {

// The `settings` table of the front-end database, read once at start-up into the
// configuration store over the keys of the file.
class SettingsTable {
  public:
    // Reads every row of `settings` over a connection of its own, retried every 20 seconds
    // until the database answers (or, with a `waitLimit`, failing after that long); a row
    // whose VALUE is NULL makes its key absent.
    static void load(std::optional<std::chrono::milliseconds> waitLimit = std::nullopt);
};

}  // namespace veltaro
