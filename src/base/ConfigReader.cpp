/*
 * Keeps the configuration in two process-wide maps: the file's entries as they were read, and the
 * effective values that the lookups use. loadFile() fills the first and copies into the second
 * what Settings::kTable lets the file decide; put() changes only the effective values. A key can
 * be present without a value, which the lookups treat like a missing key.
 */
#include "base/ConfigReader.h"

#include "base/PropertiesReader.h"
#include "base/Settings.h"
#include "base/VeltaroError.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace veltaro {

// Built on first use, so it is ready whenever another static object asks for it.
std::map<std::string, std::optional<std::string>>& ConfigReader::values() {
    static std::map<std::string, std::optional<std::string>> map;
    return map;
}

std::map<std::string, std::string>& ConfigReader::fileValues() {
    static std::map<std::string, std::string> map;
    return map;
}

std::optional<std::string> ConfigReader::fileValue(const std::string& key) {
    const auto& map = fileValues();
    auto it = map.find(key);
    return it == map.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::string ConfigReader::filePath() {
    const char* path = std::getenv(kPathVariable);
    // A variable that is set but empty counts as unset.
    return path != nullptr && *path != '\0' ? path : kDefaultPath;
}

void ConfigReader::loadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // The stream need not set errno, so 0 is reported as a missing file.
        const int error = errno;
        throw VeltaroError(path + " (" + std::strerror(error != 0 ? error : ENOENT) + ")");
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        throw VeltaroError("Could not read the configuration file " + path + ".");
    }
    std::map<std::string, std::string> file;
    // A key reported twice keeps its later value.
    PropertiesReader::read(content.str(),
                           [&](const std::string& key, const std::string& value) { file[key] = value; });

    fileValues() = file;
    for (const Setting& setting : Settings::kTable) {
        const std::string key(setting.key);
        auto it = file.find(key);
        // A File setting must be present, and non-empty unless its need is RequiredMayBeEmpty. A
        // FileOrTable setting missing from the file leaves the effective value as it was.
        if (setting.source == Setting::Source::File) {
            if (it == file.end() ||
                (setting.need != Setting::Need::RequiredMayBeEmpty && it->second.empty())) {
                throw VeltaroError(key + " should be specified in the configuration file");
            }
            values()[key] = it->second;
        } else if (setting.source == Setting::Source::FileOrTable && it != file.end()) {
            values()[key] = it->second;
        }
    }
}

std::optional<std::string> ConfigReader::value(const std::string& key) {
    const auto& map = values();
    auto it = map.find(key);
    return it == map.end() ? std::nullopt : it->second;
}

std::string ConfigReader::get(const std::string& key, const std::string& fallback) {
    return value(key).value_or(fallback);
}

std::string ConfigReader::get(const std::string& key) {
    const auto& map = values();
    auto it = map.find(key);
    // An empty string is a value and is returned; only a missing key or a stored nullopt throws.
    if (it == map.end() || !it->second) {
        throw VeltaroError("[" + key + "] : No such configuration variable.");
    }
    return *it->second;
}

void ConfigReader::put(const std::string& key, std::optional<std::string> value) {
    values()[key] = std::move(value);
}

void ConfigReader::clear() {
    values().clear();
    fileValues().clear();
}

}  // namespace veltaro
