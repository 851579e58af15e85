/*
 * Generates a two-level lesson tree with its profile, role and comments. All lessons go into one
 * INSERT and all comments into another, which saves round trips but means that each statement must
 * fit the database server's packet limit.
 */
#include "support/SectionedProfile.h"

namespace veltaro::test {

void SectionedProfile::load(SqlQuery& sql) const {
    const std::string id = std::to_string(profile);
    sql.execute("INSERT INTO profiles (ID, NAME, STATUS) VALUES (" + id + ", " + SqlQuery::literal(name) +
                ", 'ACTIVE')");
    sql.execute("INSERT INTO roles (ID, NAME, PRIVATE_SECTION_ACCESS) VALUES (1, 'editor', 'T')");
    sql.execute("INSERT INTO profile_user_role (USER_ID, PROFILE_ID, ROLE_ID) VALUES (7, " + id + ", 1)");
    std::string rows;
    auto add = [&](int lesson, int parent, int children) {
        std::string body = "<p>A lesson about <b>faults</b>, number " + std::to_string(lesson);
        for (int i = 0; i < extraWords; ++i) {
            // The words differ between lessons but are the same on each run: lesson 100 begins at
            // 1300 % 701 = 599, so with "term599 term600".
            body += " term" + std::to_string((lesson * 13 + i) % 701);
        }
        rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(lesson) + "," +
                std::to_string(parent) + "," + std::to_string(children) + ",'Lesson " +
                std::to_string(lesson) + "','" + body +
                ".</p>','1001','1001','2024-01-01 10:00:00','2024-01-02 10:00:00')";
    };
    // Children are numbered after the last section. With firstLesson 100, sections 2 and
    // perSection 3, the sections are 100 and 101, with children 102 to 104 and 105 to 107.
    int next = firstLesson + sections;
    for (int section = 0; section < sections; ++section) {
        add(firstLesson + section, 1, perSection);
        for (int k = 0; k < perSection; ++k) {
            add(next++, firstLesson + section, 0);
        }
    }
    sql.execute("INSERT INTO infobase_" + id +
                " (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, LAST_UPDATE_ON) "
                "VALUES " +
                rows);
    // An INSERT with an empty VALUES list is not valid SQL.
    if (comments == 0) {
        return;
    }
    rows.clear();
    // Comment c goes to lesson firstLesson + c, sections first, so comments must not exceed
    // lessons().
    for (int c = 0; c < comments; ++c) {
        rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(9000 + c) + "," +
                std::to_string(firstLesson + c) + ",'1002'," + SqlQuery::literal(commentHtml) +
                ",'2024-02-01 10:00:00','2024-02-01 10:00:00')";
    }
    sql.execute("INSERT INTO comments_" + id +
                " (ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, POSTED_DATE_TIME, MODIFIED_DATE_TIME) VALUES " +
                rows);
}

}  // namespace veltaro::test
