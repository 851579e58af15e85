#pragma once

#include <map>
#include <optional>
#include <string>

namespace veltaro {

// The process-wide configuration store: the keys of the settings table (base/Settings) that the
// file may hold, from "../conf/veltaro.conf", then every row of the `settings` table over them.
// Readers of single keys go through Settings, which knows each key's default and range. Filled once on the
// main thread before any other thread exists; read-only (and so lock-free) afterwards.
class ConfigReader {
  public:
    static constexpr const char* kDefaultPath = "../conf/veltaro.conf";
    // An installed server names its file here; the command line keeps its forms.
    static constexpr const char* kPathVariable = "VELTARO_CONF";

    // The file the process reads: $VELTARO_CONF when it is set and not empty, otherwise
    // kDefaultPath (relative to the working directory).
    static std::string filePath();

    // The value of `key`, or `fallback` when it is absent.
    static std::string get(const std::string& key, const std::string& fallback);

    // Reads the file, checks the keys it must hold in the order of the settings table and takes
    // the optional ones it may hold (any other key in the file is ignored). The rows of `settings` are laid
    // over them by SettingsTable::load (db/), which needs the database these keys name.
    static void loadFile(const std::string& path = kDefaultPath);

    // The value of `key`; throws "[" + key + "] : No such configuration variable." when the
    // key is absent or came from the table as NULL.
    static std::string get(const std::string& key);

    // The value of `key`; nullopt when it is absent or came from the table as NULL.
    static std::optional<std::string> value(const std::string& key);
    // The value the file gave `key` at the last loadFile, whichever key it is; nullopt when the
    // file did not hold it (see ServerRole, for which a few file values win over the table).
    static std::optional<std::string> fileValue(const std::string& key);

    // For tests and tools that configure the process without a file.
    static void put(const std::string& key, std::optional<std::string> value);
    static void clear();

  private:
    static std::map<std::string, std::optional<std::string>>& values();
    static std::map<std::string, std::string>& fileValues();
};

}  // namespace veltaro
