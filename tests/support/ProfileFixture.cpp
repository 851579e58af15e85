/*
 * Fills the tables of three profiles with a fixed set of lessons, comments and labels, by running
 * literal INSERT statements over the caller's connection. The tables have to exist beforehand.
 */
#include "support/ProfileFixture.h"

namespace veltaro::test {

namespace {

// C_C is the number of direct children and has to agree with the PID links: in profile 3, lesson 7
// has 2 for lessons 25 and 250, and lesson 30 has 1 for lesson 31. Whoever adds a lesson must
// raise its parent's count. Lesson 25 with label 12 occurs in all three profiles, so a lookup that
// forgets the profile matches too much. The labels of lesson 25 are written as 12, 3, 40, out of
// numeric order. LOC is not named in these rows.
const char* const kStatements[] = {
    "INSERT INTO profiles (ID, NAME, STATUS) VALUES (3, 'Support', 'ACTIVE'), (7, 'Handbook', 'ACTIVE'), "
    "(12, 'Legacy', 'DELETED')",
    "INSERT INTO infobase_3 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
    "LAST_UPDATE_ON) VALUES "
    "(7, 1, 2, 'Networking', '<p>networks</p>', '1001', '1001', '2007-02-01 10:00:00', '2007-02-02 "
    "10:00:00'),"
    "(9, 1, 0, 'Hardware', '<p>hardware</p>', '1001', '1001', '2007-02-01 10:00:00', '2007-02-02 10:00:00'),"
    "(25, 7, 1, 'Routers', '<p>routers</p>', '1001', '1002', '2007-03-01 10:00:00', '2007-03-02 10:00:00'),"
    "(30, 25, 1, 'Firmware', '<p>firmware</p>', '1002', '1002', '2007-03-03 10:00:00', '2007-03-04 "
    "10:00:00'),"
    "(31, 30, 0, 'Flashing', '<p>flashing</p>', '1002', '1002', '2007-03-05 10:00:00', '2007-03-06 "
    "10:00:00'),"
    "(250, 7, 0, 'Switches', '<p>switches</p>', '1001', '1001', '2007-04-01 10:00:00', '2007-04-02 "
    "10:00:00')",
    "INSERT INTO comments_3 (ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, POSTED_DATE_TIME, MODIFIED_DATE_TIME) "
    "VALUES (801, 25, '1002', '<p>first</p>', '2007-06-01 10:00:00', '2007-06-01 10:00:00'),"
    "(802, 25, '1003', '<p>second</p>', '2007-06-02 10:00:00', '2007-06-02 10:00:00'),"
    "(803, 31, '1002', '<p>third</p>', '2007-06-03 10:00:00', '2007-06-03 10:00:00')",
    "INSERT INTO infobase_labels_3 (LESSON_ID, LABEL_ID) VALUES (25, 12), (25, 3), (25, 40), (250, 12)",
    "INSERT INTO infobase_7 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
    "LAST_UPDATE_ON) VALUES "
    "(7, 1, 1, 'Style', '<p>style</p>', '1003', '1003', '2008-01-01 10:00:00', '2008-01-02 10:00:00'),"
    "(25, 7, 0, 'Naming', '<p>naming</p>', '1003', '1003', '2008-01-03 10:00:00', '2008-01-04 10:00:00')",
    "INSERT INTO comments_7 (ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, POSTED_DATE_TIME, MODIFIED_DATE_TIME) "
    "VALUES (901, 25, '1003', '<p>agreed</p>', '2008-02-01 10:00:00', '2008-02-01 10:00:00')",
    "INSERT INTO infobase_labels_7 (LESSON_ID, LABEL_ID) VALUES (25, 12), (25, 7)",
    "INSERT INTO infobase_12 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
    "LAST_UPDATE_ON) VALUES "
    "(25, 1, 0, 'Old', '<p>old</p>', '1005', '1005', '2006-01-01 10:00:00', '2006-01-02 10:00:00')",
    "INSERT INTO infobase_labels_12 (LESSON_ID, LABEL_ID) VALUES (25, 12)",
};

}  // namespace

// Sends one statement per call and opens no transaction, so rows written before a failing
// statement are not taken back here.
void loadProfileFixture(SqlQuery& sql) {
    for (const char* statement : kStatements) {
        sql.execute(statement);
    }
}

}  // namespace veltaro::test
