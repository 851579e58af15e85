#pragma once

#include <map>
#include <optional>
#include <string>

namespace veltaro {

// The process-wide configuration: six required keys from "../conf/veltaro.conf", then every
// row of the `settings` table over the right of the file. Filled once on the main thread
// before any other thread exists; read-only (and so lock-free) afterwards.
class ConfigReader {
  public:
    static constexpr const char* kDefaultPath = "../conf/veltaro.conf";

    // Reads the file, checks the six keys in order, then reads `settings` over a connection
    // of its own that is retried every 20 seconds until the database answers.
    static void load(const std::string& path = kDefaultPath);
    // Only the file part of `load`: the six keys, checked in order.
    static void loadFile(const std::string& path);
    // Only the database part of `load`.
    static void loadSettings();

    // The value of `key`; throws "[" + key + "] : No such configuration variable." when the
    // key is absent or came from the table as NULL.
    static std::string get(const std::string& key);

    // For tests and tools that configure the process without a file.
    static void put(const std::string& key, std::optional<std::string> value);
    static void clear();

  private:
    static std::map<std::string, std::optional<std::string>>& values();
};

}  // namespace veltaro
