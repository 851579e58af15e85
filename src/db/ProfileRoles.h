#pragma once

#include "db/BorrowedConnection.h"

#include <optional>
#include <string>
#include <vector>

namespace veltaro {

// The profiles a user holds a role in, read from profile_user_role joined with roles, on the
// calling thread's "search" connection (borrowed for the reading and always given back).
//
// A reading is made in two steps so that a search can run while the database answers: the
// constructor sends the query, read() waits for the answer. lastRead() tells what the last
// reading of the same user and profile found, on any thread: a guess to start the search
// with, never an answer in itself (the server keeps the latest few thousand).
class ProfileRoles {
  public:
    struct Role {
        std::string profileId;
        // PRIVATE_SECTION_ACCESS is exactly "T": the whole profile, not only the tree below root 1.
        bool privateSection = false;

        bool operator==(const Role&) const = default;
    };

    // One entry per role row of `userId`, in the order the database returns them; only the
    // rows of `profile` unless it is "0". Both values reach the database as bound parameters.
    ProfileRoles(std::string userId, std::string profile);
    ProfileRoles(const ProfileRoles&) = delete;
    ProfileRoles& operator=(const ProfileRoles&) = delete;

    std::optional<std::vector<Role>> lastRead() const;
    // Waits for the answer and gives the connection back; once.
    std::vector<Role> read();

    // Both steps at once.
    static std::vector<Role> ofUser(const std::string& userId, const std::string& profile);

  private:
    std::string key_;
    std::optional<BorrowedConnection> connection_;
};

}  // namespace veltaro
