#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace veltaro {

// The process-wide configuration store: six required keys from "../conf/veltaro.conf", then
// every row of the `settings` table over the right of the file. Filled once on the main thread
// before any other thread exists; read-only (and so lock-free) afterwards.
class ConfigReader {
  public:
    static constexpr const char* kDefaultPath = "../conf/veltaro.conf";
    // An installed server names its file here; the command line keeps its forms.
    static constexpr const char* kPathVariable = "VELTARO_CONF";

    // The file the process reads: $VELTARO_CONF when it is set and not empty, otherwise
    // kDefaultPath (relative to the working directory).
    static std::string filePath();

    // Keys that the file may hold besides the six required ones; taken from it when present
    // (a `settings` row of the same name still wins). Any other key in the file is ignored.
    static constexpr const char* kOptionalFileKeys[] = {
        "qvserver.listen_address", "qvserver.allowed_peers", "qvserver.max_connections",
        "queue.pause_ms",          "qvserver.linger_ms",     "qvserver.request_deadline_ms"};

    // The value of `key`, or `fallback` when it is absent.
    static std::string get(const std::string& key, const std::string& fallback);

    // Reads the file and checks the six keys in order. The rows of `settings` are laid over
    // them by SettingsTable::load (db/), which needs the database these keys name.
    static void loadFile(const std::string& path = kDefaultPath);

    // The value of `key`; throws "[" + key + "] : No such configuration variable." when the
    // key is absent or came from the table as NULL.
    static std::string get(const std::string& key);

    // An optional key that holds a number of milliseconds (`queue.pause_ms`,
    // `qvserver.linger_ms`): `fallback` when it is absent or NULL. A value that is not a
    // whole number from 0 to 600000 is logged at WARN and gives `fallback` as well.
    static std::chrono::milliseconds milliseconds(const std::string& key, std::chrono::milliseconds fallback);

    // For tests and tools that configure the process without a file.
    static void put(const std::string& key, std::optional<std::string> value);
    static void clear();

  private:
    static std::map<std::string, std::optional<std::string>>& values();
};

}  // namespace veltaro
