/*
 * Indexes the sample data of one profile and compares each document found with the table rows it
 * came from. The suite sets up one database and one index directory, which the runs for both
 * profiles share, so documents are searched by profile_id. Each run indexes its profile, reads the
 * expectations into maps keyed by id, and then checks the field names and values of every
 * document. The ids seen on the way are collected for a comparison with the tables at the end.
 */
#include "base/ConfigReader.h"
#include "base/WideText.h"
#include "index/HtmlToText.h"
#include "index/IndexBuilder.h"
#include "support/ProfileIndex.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

namespace veltaro {
namespace {

using Fields = std::map<std::string, std::string>;

// 14 digits: year, month, day, hour, minute, second.
bool isTime(const std::string& text) {
    // Checks only length and digits, not ranges: "20240102120000" passes, and so would
    // "99999999999999".
    return text.size() == 14 && text.find_first_not_of("0123456789") == std::string::npos;
}

// The sample knowledge base of sql/sample-data.sql, each profile indexed as the rebuild does
// it: a walk down from both roots with one NodeIndexer, and every document checked against
// the tables themselves.
class SampleKnowledgeBaseTest : public ::testing::TestWithParam<std::string> {
  protected:
    static void SetUpTestSuite() {
        database = std::make_unique<test::TestDatabase>("sample", std::vector<int>{3, 7, 12});
        database->configure();
        database->runScript(std::string(VELTARO_SOURCE_DIR) + "/sql/sample-data.sql");
        directory = std::make_unique<test::TempDir>("sample-index");
        ConfigReader::put("directory.search_index", directory->str());
        IndexBuilder::setup();
    }
    static void TearDownTestSuite() {
        directory.reset();
        database.reset();
    }

    // The query must name its columns K and V. A repeated K keeps the last row, and a NULL V
    // becomes the text "(NULL)", which the contents check below looks for.
    static std::map<std::string, std::string> column(const std::string& sql) {
        ResultSet rows = database->sql().executeQuery(sql);
        std::map<std::string, std::string> out;
        while (rows.next())
            out[rows.getText("K")] = rows.get("V").value_or("(NULL)");
        return out;
    }

    static std::unique_ptr<test::TestDatabase> database;
    static std::unique_ptr<test::TempDir> directory;
};
std::unique_ptr<test::TestDatabase> SampleKnowledgeBaseTest::database;
std::unique_ptr<test::TempDir> SampleKnowledgeBaseTest::directory;

TEST_P(SampleKnowledgeBaseTest, EveryLessonAndCommentIsOneDocumentWithItsFields) {
    const std::string profile = GetParam();
    test::indexProfile(profile);

    // Expectations from the tables: every non-root row is a lesson, its LOC was written.
    const auto lessons =
        column("SELECT ID AS K, LOC AS V FROM infobase_" + profile + " WHERE ID NOT IN (1, 2)");
    const auto parents = column("SELECT ID AS K, PID AS V FROM infobase_" + profile);
    // A lesson with labels 4 and 9 gives "4 9"; one without labels has no entry here.
    const auto categories = column(
        "SELECT LESSON_ID AS K, GROUP_CONCAT(LABEL_ID ORDER BY LABEL_ID SEPARATOR ' ') AS V FROM "
        "infobase_labels_" +
        profile + " GROUP BY LESSON_ID");
    const auto commentLessons = column("SELECT ID AS K, LESSON_ID AS V FROM comments_" + profile);
    const auto lessonBodies =
        column("SELECT ID AS K, LESSON_BODY AS V FROM infobase_" + profile + " WHERE ID NOT IN (1, 2)");
    const auto commentBodies = column("SELECT ID AS K, POSTED_COMMENT AS V FROM comments_" + profile);
    // With no lessons, the loop and the final comparisons could pass without checking anything.
    ASSERT_FALSE(lessons.empty());

    const std::set<std::string> lessonFields{"profile_id", "item_id",       "created_by",  "last_update_by",
                                             "item_type",  "last_modified", "created_on",  "body_label",
                                             "contents",   "node_location", "category_ids"};
    const std::set<std::string> commentFields{
        "profile_id",     "item_type",  "node_location", "item_id",  "comment_id",
        "last_update_by", "created_on", "last_modified", "contents", "category_ids"};

    FoundDocuments found = IndexBuilder::findDocuments({{"profile_id", profile}});
    std::set<std::string> seenLessons;
    std::set<std::string> seenComments;
    for (std::size_t i = 0; i < found.size(); ++i) {
        Fields fields;
        for (lucene::document::Field* field : *found.document(i).getFields()) {
            const std::string name = WideText::toUtf8(field->name());
            // The map would hide a field added twice, so the count is checked before the value is
            // stored.
            EXPECT_EQ(fields.count(name), 0u) << name << " twice";
            fields[name] = WideText::toUtf8(field->stringValue());
        }
        // The names must be taken before the lookups below: fields[...] inserts an empty entry for
        // a missing key, so reading comment_id on a lesson would add a name that lessonFields
        // lacks.
        std::set<std::string> names;
        for (const auto& [name, value] : fields)
            names.insert(name);
        const std::string& item = fields["item_id"];
        SCOPED_TRACE(item + "/" + fields["comment_id"]);
        if (fields["item_type"] == "1") {
            EXPECT_TRUE(seenLessons.insert(item).second);
            EXPECT_EQ(names, lessonFields);
        } else {
            ASSERT_EQ(fields["item_type"], "2");
            EXPECT_TRUE(seenComments.insert(fields["comment_id"]).second);
            EXPECT_EQ(names, commentFields);
            EXPECT_EQ(commentLessons.at(fields["comment_id"]), item);
        }
        // The location is the lesson's stored LOC, from its root down to the lesson itself.
        const std::string location = lessons.at(item);
        EXPECT_EQ(fields["node_location"], location);
        EXPECT_TRUE(location.rfind(".1.", 0) == 0 || location.rfind(".2.", 0) == 0) << location;
        // For ".1.5.17" the last segment, "17", must be the item.
        EXPECT_EQ(location.substr(location.rfind('.') + 1), item);
        const std::string parent = parents.at(item);
        // The rest must be the parent's own LOC: ".1.5" for parent 5. Roots are not in `lessons`,
        // so directly below them the expected text is built as ".1" or ".2".
        EXPECT_EQ(location.substr(0, location.rfind('.')),
                  parent == "1" || parent == "2" ? "." + parent : lessons.at(parent));
        auto labels = categories.find(item);
        EXPECT_EQ(fields["category_ids"], labels == categories.end() ? "0" : labels->second);
        EXPECT_TRUE(isTime(fields["created_on"])) << fields["created_on"];
        EXPECT_TRUE(isTime(fields["last_modified"])) << fields["last_modified"];
        const auto& bodies = fields["item_type"] == "1" ? lessonBodies : commentBodies;
        const std::string body = bodies.at(fields["item_type"] == "1" ? item : fields["comment_id"]);
        // A NULL body and one for which toText() gives no value both expect empty contents; the
        // field itself must still exist, by the name check above.
        EXPECT_EQ(fields["contents"], body == "(NULL)" ? "" : HtmlToText::toText(body).value_or(""));
    }
    std::set<std::string> allLessons;
    for (const auto& [id, loc] : lessons)
        allLessons.insert(id);
    std::set<std::string> allComments;
    for (const auto& [id, lesson] : commentLessons)
        allComments.insert(id);
    // The loop sees only documents that exist; equal sets show that no lesson or comment was left
    // out.
    EXPECT_EQ(seenLessons, allLessons);
    EXPECT_EQ(seenComments, allComments);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SampleKnowledgeBaseTest, ::testing::Values("3", "7"));

}  // namespace
}  // namespace veltaro
