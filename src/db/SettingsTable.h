#pragma once

namespace veltaro {

// The `settings` table of the front-end database, read once at start-up into the
// configuration store over the keys of the file.
class SettingsTable {
  public:
    // Reads every row of `settings` over a connection of its own, retried every 20 seconds
    // until the database answers; a row whose VALUE is NULL makes its key absent.
    static void load();
};

}  // namespace veltaro
