#pragma once

#include <string>
#include <vector>

namespace veltaro {

// The profiles a user holds a role in, read from profile_user_role joined with roles, on the
// calling thread's "search" connection (borrowed for the read and always given back).
class ProfileRoles {
  public:
    struct Role {
        std::string profileId;
        // PRIVATE_SECTION_ACCESS is exactly "T": the whole profile, not only the tree below root 1.
        bool privateSection = false;
    };

    // One entry per role row of `userId`, in the order the database returns them; only the
    // rows of `profile` unless it is "0". Both values reach the database as bound parameters.
    static std::vector<Role> ofUser(const std::string& userId, const std::string& profile);
};

}  // namespace veltaro
