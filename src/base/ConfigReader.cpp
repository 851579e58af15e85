#include "base/ConfigReader.h"
#include "base/Log.h"

#include <charconv>

#include "base/PropertiesReader.h"
#include "base/VeltaroError.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace veltaro {

std::map<std::string, std::optional<std::string>>& ConfigReader::values() {
    static std::map<std::string, std::optional<std::string>> map;
    return map;
}

std::string ConfigReader::filePath() {
    const char* path = std::getenv(kPathVariable);
    return path != nullptr && *path != '\0' ? path : kDefaultPath;
}

void ConfigReader::loadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int error = errno;
        throw VeltaroError(path + " (" + std::strerror(error != 0 ? error : ENOENT) + ")");
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        throw VeltaroError("Could not read the configuration file " + path + ".");
    }
    std::map<std::string, std::string> file;
    PropertiesReader::read(content.str(),
                           [&](const std::string& key, const std::string& value) { file[key] = value; });

    struct Required {
        const char* key;
        bool mayBeEmpty;
    };
    static const Required kRequired[] = {{"db.host", false},       {"db.user", false},
                                         {"db.password", true},    {"db.name", false},
                                         {"qvserver.host", false}, {"qvserver.port", false}};
    for (const auto& required : kRequired) {
        auto it = file.find(required.key);
        if (it == file.end() || (!required.mayBeEmpty && it->second.empty())) {
            throw VeltaroError(std::string(required.key) + " should be specified in the configuration file");
        }
        values()[required.key] = it->second;
    }
    for (const char* key : kOptionalFileKeys) {
        if (auto it = file.find(key); it != file.end()) {
            values()[key] = it->second;
        }
    }
}

std::string ConfigReader::get(const std::string& key, const std::string& fallback) {
    const auto& map = values();
    auto it = map.find(key);
    return it == map.end() || !it->second ? fallback : *it->second;
}

std::string ConfigReader::get(const std::string& key) {
    const auto& map = values();
    auto it = map.find(key);
    if (it == map.end() || !it->second) {
        throw VeltaroError("[" + key + "] : No such configuration variable.");
    }
    return *it->second;
}

std::chrono::milliseconds ConfigReader::milliseconds(const std::string& key,
                                                     std::chrono::milliseconds fallback) {
    const auto& map = values();
    auto it = map.find(key);
    if (it == map.end() || !it->second) {
        return fallback;
    }
    const std::string& text = *it->second;
    long long value = -1;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < 0 || value > 600000) {
        Log::warn("The setting [" + key + "] holds [" + text +
                  "], which is not a number of milliseconds from 0 to " + "600000; " +
                  std::to_string(fallback.count()) + " is used.");
        return fallback;
    }
    return std::chrono::milliseconds(value);
}

void ConfigReader::put(const std::string& key, std::optional<std::string> value) {
    values()[key] = std::move(value);
}

void ConfigReader::clear() {
    values().clear();
}

}  // namespace veltaro
