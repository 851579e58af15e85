/*
 * Splits a role query into sending and reading, and remembers each finished reading in a
 * process-wide map under user and profile. The constructor borrows the connection and starts the
 * query, lastRead() looks only at the map, and read() collects the rows, gives the connection back
 * and then updates the map. The map is shared by all threads under one mutex, which is not held
 * while the database answers.
 */
#include "db/ProfileRoles.h"

#include "base/Mutex.h"
#include "base/MutexLock.h"

#include <unordered_map>

namespace veltaro {

namespace {

const std::string kAllProfiles =
    "SELECT profile_user_role.PROFILE_ID, roles.PRIVATE_SECTION_ACCESS FROM profile_user_role "
    "JOIN roles ON profile_user_role.ROLE_ID = roles.ID WHERE profile_user_role.USER_ID = ?";
const std::string kOneProfile = kAllProfiles + " AND profile_user_role.PROFILE_ID = ?";
// Past this many users and profiles the guesses are all forgotten and gathered afresh.
constexpr std::size_t kMostRemembered = 4096;

Mutex rememberedMutex;
std::unordered_map<std::string, std::vector<ProfileRoles::Role>> remembered GUARDED_BY(rememberedMutex);

}  // namespace

// The newline keeps pairs apart: user "1" with profile "23" and user "12" with profile "3" would
// otherwise share a key.
ProfileRoles::ProfileRoles(std::string userId, std::string profile) : key_(userId + '\n' + profile) {
    connection_.emplace("search", BorrowedConnection::Check::Ahead);
    if (profile == "0") {
        (*connection_)->startQuery(kAllProfiles, {std::move(userId)});
    } else {
        (*connection_)->startQuery(kOneProfile, {std::move(userId), std::move(profile)});
    }
}

std::optional<std::vector<ProfileRoles::Role>> ProfileRoles::lastRead() const {
    MutexLock lock(rememberedMutex);
    if (auto found = remembered.find(key_); found != remembered.end()) {
        return found->second;
    }
    return std::nullopt;
}

std::vector<ProfileRoles::Role> ProfileRoles::read() {
    if (!connection_) {
        throw VeltaroError("The roles were read already.");
    }
    ResultSet rows = (*connection_)->finishQuery();
    // The rows are in memory by now, so the connection goes back before the parsing and the lock.
    connection_.reset();
    std::vector<Role> roles;
    while (rows.next()) {
        std::optional<std::string> privateAccess = rows.get("PRIVATE_SECTION_ACCESS");
        roles.push_back({rows.getText("PROFILE_ID"), privateAccess && *privateAccess == "T"});
    }
    MutexLock lock(rememberedMutex);
    // Replacing a known key adds no entry, so a full map is emptied only for a new one.
    if (remembered.size() >= kMostRemembered && remembered.find(key_) == remembered.end()) {
        remembered.clear();
    }
    remembered[key_] = roles;
    return roles;
}

std::vector<ProfileRoles::Role> ProfileRoles::ofUser(const std::string& userId, const std::string& profile) {
    ProfileRoles reading(userId, profile);
    return reading.read();
}

}  // namespace veltaro
