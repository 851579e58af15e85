/*
 * Runs a fixed list of INSERT statements one after another over the caller's connection.
 */
#include "support/SpoolerLesson.h"

namespace veltaro::test {

void loadSpoolerLesson(SqlQuery& sql) {
    // The number 3 ties the rows together: it is the profile's ID, the PROFILE_ID of user 7's role
    // and the suffix of both infobase tables, so a change has to reach all of them.
    static const char* const kStatements[] = {
        "INSERT INTO profiles (ID, NAME, STATUS) VALUES (3, 'Support', 'ACTIVE')",
        "INSERT INTO roles (ID, NAME, PRIVATE_SECTION_ACCESS) VALUES (1, 'editor', 'T')",
        "INSERT INTO profile_user_role (USER_ID, PROFILE_ID, ROLE_ID) VALUES (7, 3, 1)",
        "INSERT INTO infobase_3 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
        "LAST_UPDATE_ON) VALUES (120, 1, 0, 'Spooler', '<p>Restart the print spooler.</p>', 'ann', 'ann', "
        "'2024-02-01 10:00:00', '2024-02-02 10:00:00')",
        "INSERT INTO infobase_labels_3 (LESSON_ID, LABEL_ID) VALUES (120, 5), (120, 6)",
    };
    for (const char* statement : kStatements) {
        sql.execute(statement);
    }
}

}  // namespace veltaro::test
