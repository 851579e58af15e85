/*
 * Decides at settle() whether the process is a replica and keeps the answer in an atomic flag that
 * replica() reads. Before settle() the flag says indexer.
 */
#include "base/ServerRole.h"

#include "base/ConfigReader.h"
#include "base/VeltaroError.h"

#include <atomic>
#include <optional>
#include <string>

namespace veltaro {

namespace {

std::atomic<bool>& isReplica() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace

void ServerRole::settle() {
    std::optional<std::string> role = ConfigReader::fileValue(kKey);
    // The file's own entry comes first; value() is asked only when the file has none.
    if (!role) {
        role = ConfigReader::value(kKey);
    }
    const std::string value = role.value_or("");
    // A missing or empty role means indexer.
    if (value.empty() || value == kIndexer) {
        isReplica().store(false);
        return;
    }
    // Thrown before the flag is touched, so a bad value leaves the role as it was.
    if (value != kReplica) {
        throw VeltaroError(std::string("The setting [") + kKey + "] holds [" + value + "]; it must be " +
                           kIndexer + " or " + kReplica + ".");
    }
    isReplica().store(true);
    ConfigReader::put(kKey, value);
    // A replica also puts the file's own values for these two directories; one that the file does
    // not name is left alone.
    for (const char* own : {"directory.search_index", "directory.logs"}) {
        if (std::optional<std::string> fromFile = ConfigReader::fileValue(own)) {
            ConfigReader::put(own, *fromFile);
        }
    }
}

bool ServerRole::replica() {
    return isReplica().load();
}

void ServerRole::resetForTests() {
    isReplica().store(false);
}

}  // namespace veltaro
