#include "tree/CategoryEvaluator.h"

#include "db/BorrowedConnection.h"
#include "db/SqlQuery.h"
#include "index/NodeUpdater.h"

#include <map>
#include <vector>

namespace veltaro {

std::string CategoryEvaluator::getCategoryIds(const std::string& profileId, const std::string& lessonId) {
    BorrowedConnection connection("category");
    SqlQuery::requireId(profileId, "profile id");
    SqlQuery::requireId(lessonId, "lesson id");
    ResultSet rows = connection->executeQuery(
        "SELECT GROUP_CONCAT(LABEL_ID ORDER BY LABEL_ID SEPARATOR ' ') AS THE_CATEGORY_IDS FROM "
        "infobase_labels_" +
        profileId + " WHERE LESSON_ID=" + lessonId + " GROUP BY LESSON_ID;");
    if (!rows.next()) {
        return "0";
    }
    return rows.getText("THE_CATEGORY_IDS");
}

void CategoryEvaluator::removeLabel(const std::string& profileId, const std::string& labelId) {
    BorrowedConnection connection("category_2");
    SqlQuery::requireId(profileId, "profile id");
    SqlQuery::requireId(labelId, "label id");

    std::vector<std::string> lessons;
    ResultSet rows = connection->executeQuery("SELECT LESSON_ID FROM infobase_labels_" + profileId +
                                              " WHERE LABEL_ID=" + labelId);
    while (rows.next()) {
        lessons.push_back(SqlQuery::requireId(rows.getText("LESSON_ID"), "lesson id"));
    }

    connection->execute("DELETE FROM infobase_labels_" + profileId + " WHERE LABEL_ID='" + labelId + "';");

    std::map<std::string, std::string> values;
    for (const std::string& lessonId : lessons) {
        values["category_ids"] = getCategoryIds(profileId, lessonId);
        NodeUpdater::updateFields(profileId, lessonId, values);
    }
}

}  // namespace veltaro
