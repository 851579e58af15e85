#include "db/ProfileRoles.h"

#include "db/BorrowedConnection.h"

#include <optional>

namespace veltaro {

std::vector<ProfileRoles::Role> ProfileRoles::ofUser(const std::string& userId, const std::string& profile) {
    std::string sql =
        "SELECT profile_user_role.PROFILE_ID, roles.PRIVATE_SECTION_ACCESS FROM profile_user_role "
        "JOIN roles ON profile_user_role.ROLE_ID = roles.ID WHERE profile_user_role.USER_ID = ?";
    std::vector<std::string> parameters{userId};
    if (profile != "0") {
        sql += " AND profile_user_role.PROFILE_ID = ?";
        parameters.push_back(profile);
    }
    ResultSet rows;
    {
        BorrowedConnection connection("search", BorrowedConnection::Check::Ahead);
        rows = connection->executeQuery(sql, parameters);
    }
    std::vector<Role> roles;
    while (rows.next()) {
        std::optional<std::string> privateAccess = rows.get("PRIVATE_SECTION_ACCESS");
        roles.push_back({rows.getText("PROFILE_ID"), privateAccess && *privateAccess == "T"});
    }
    return roles;
}

}  // namespace veltaro
