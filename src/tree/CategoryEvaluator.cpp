/*
 * Reads and removes the rows that tie labels to lessons in a profile's infobase_labels_ table. The
 * database itself joins the label ids, so labels 7, 3 and 5 arrive as the text "3 5 7".
 */
#include "tree/CategoryEvaluator.h"

#include "db/BorrowedConnection.h"
#include "db/SqlQuery.h"

namespace veltaro {

std::string CategoryEvaluator::getCategoryIds(const DecimalId& profileId, const DecimalId& lessonId) {
    BorrowedConnection connection("category");
    ResultSet rows = connection->executeQuery(
        "SELECT GROUP_CONCAT(LABEL_ID ORDER BY LABEL_ID SEPARATOR ' ') AS THE_CATEGORY_IDS FROM "
        "infobase_labels_" +
        profileId.str() + " WHERE LESSON_ID=" + lessonId.str() + " GROUP BY LESSON_ID;");
    // GROUP BY yields no row at all for a lesson without labels, so that case is answered here.
    if (!rows.next()) {
        return "0";
    }
    return rows.getText("THE_CATEGORY_IDS");
}

std::map<std::string, std::string> CategoryEvaluator::getCategoryLists(
    const DecimalId& profileId, const std::vector<DecimalId>& lessonIds) {
    std::map<std::string, std::string> lists;
    // `IN ()` is a syntax error in MySQL, so an empty request must not reach the statement.
    if (lessonIds.empty()) {
        return lists;
    }
    std::string ids;
    for (const DecimalId& id : lessonIds) {
        if (!ids.empty())
            ids += ",";
        ids += id.str();
    }
    BorrowedConnection connection("category");
    ResultSet rows = connection->executeQuery(
        "SELECT LESSON_ID, GROUP_CONCAT(LABEL_ID ORDER BY LABEL_ID SEPARATOR ' ') AS THE_CATEGORY_IDS FROM "
        "infobase_labels_" +
        profileId.str() + " WHERE LESSON_ID IN (" + ids + ") GROUP BY LESSON_ID;");
    while (rows.next()) {
        lists[rows.getText("LESSON_ID")] = rows.getText("THE_CATEGORY_IDS");
    }
    return lists;
}

std::vector<DecimalId> CategoryEvaluator::deleteLabel(const DecimalId& profileId, const DecimalId& labelId) {
    BorrowedConnection connection("category_2");
    std::vector<DecimalId> lessons;
    // Read before the delete: afterwards no row is left that tells which lessons carried the
    // label.
    ResultSet rows = connection->executeQuery("SELECT LESSON_ID FROM infobase_labels_" + profileId.str() +
                                              " WHERE LABEL_ID=" + labelId.str());
    while (rows.next()) {
        // Building a DecimalId checks the text, so a bad lesson id throws before anything is
        // deleted.
        lessons.emplace_back(rows.getText("LESSON_ID"), "lesson id");
    }
    connection->execute("DELETE FROM infobase_labels_" + profileId.str() + " WHERE LABEL_ID='" +
                        labelId.str() + "';");
    return lessons;
}

}  // namespace veltaro
