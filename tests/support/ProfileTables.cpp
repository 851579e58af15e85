/*
 * Reads lesson locations and counts label rows directly in a profile's tables; the ids are joined
 * into the SQL unescaped, so they must be plain numbers.
 */
#include "support/ProfileTables.h"

namespace veltaro::test {

std::map<std::string, std::string> locations(SqlQuery& sql, const std::string& profile) {
    std::map<std::string, std::string> result;
    ResultSet rows = sql.executeQuery("SELECT ID, LOC FROM infobase_" + profile);
    while (rows.next()) {
        // The text "NULL" keeps a missing LOC apart from an empty one.
        result[rows.getText("ID")] = rows.get("LOC").value_or("NULL");
    }
    return result;
}

std::size_t labelRows(SqlQuery& sql, const std::string& profile, const std::string& label) {
    return sql.executeQuery("SELECT LESSON_ID FROM infobase_labels_" + profile + " WHERE LABEL_ID=" + label)
        .rowCount();
}

}  // namespace veltaro::test
