/*
 * Loads a small profile, then sends SQL-looking text into a running server by two ways, queued
 * events and search requests, and compares the tables before and after. The fixture has to be
 * loaded first. The event check also needs the index built and open in the test's own process,
 * because profileDocuments reads it through IndexBuilder and not over HTTP. Both checks note the
 * log's length before sending and judge only what was written after it.
 */
#include "support/HostileSql.h"

#include "events/ProcessEventsTask.h"
#include "index/IndexBuilder.h"
#include "protocol/UrlEncoder.h"
#include "support/LogText.h"
#include "support/ServerAnswers.h"

#include <gtest/gtest.h>

namespace veltaro::test {

namespace {

// All three lesson bodies contain "networks", so one search word would also find the private
// lesson 150 if the access rule were lost. The users differ by role: PRIVATE_SECTION_ACCESS is 'T'
// for user 7 and 'F' for user 8.
const char* const kFixture[] = {
    "INSERT INTO profiles (ID, NAME, STATUS) VALUES (3, 'Support', 'ACTIVE')",
    "INSERT INTO roles (ID, NAME, PRIVATE_SECTION_ACCESS) VALUES (1, 'editor', 'T'), (2, 'reader', 'F')",
    "INSERT INTO profile_user_role (USER_ID, PROFILE_ID, ROLE_ID) VALUES (7, 3, 1), (8, 3, 2)",
    "INSERT INTO infobase_3 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
    "LAST_UPDATE_ON) VALUES "
    "(100, 1, 1, 'Networks', '<p>networks basics</p>', '1001', '1001', '2007-02-01 10:00:00', "
    "'2007-02-02 10:00:00'),"
    "(101, 100, 0, 'Routing', '<p>networks advanced</p>', '1001', '1001', '2007-02-01 10:00:00', "
    "'2007-02-02 10:00:00'),"
    "(150, 2, 0, 'Internal', '<p>networks private</p>', '1001', '1001', '2007-02-01 10:00:00', "
    "'2007-02-02 10:00:00')",
    "INSERT INTO comments_3 (ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, POSTED_DATE_TIME, MODIFIED_DATE_TIME) "
    "VALUES (801, 100, '1002', '<p>first</p>', '2007-06-01 10:00:00', '2007-06-01 10:00:00')",
    "INSERT INTO infobase_labels_3 (LESSON_ID, LABEL_ID) VALUES (100, 12)",
};

// A valid value of the fixture for each id field that an event route reads: lesson 100 with
// its comment 801 and its label 12 in profile 3.
const std::map<std::string, std::string> kValidIds = {
    {"profile_id", "3"}, {"item_id", "100"}, {"comment_id", "801"}, {"category_id", "12"}};

}  // namespace

const char* const kSqlSyntaxError = "error in your SQL syntax";
// The first payload aims at a value that stands bare in a statement, the second at one between
// quotes: 3 would become '3' OR '1'='1', which is true for every row.
const std::vector<std::string> kSqlPayloads = {"; DROP TABLE profiles", "' OR '1'='1"};

void loadHostileFixture(SqlQuery& sql) {
    for (const char* statement : kFixture) {
        sql.execute(statement);
    }
}

std::map<std::string, std::string> tableChecksums(TestDatabase& database, const std::string& databaseName) {
    std::map<std::string, std::string> result;
    // The schema name is compared as a value and can be bound. A table name in CHECKSUM TABLE
    // cannot, so it is quoted by SqlQuery::identifier below.
    ResultSet tables = database.sql().executeQuery(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=?", {databaseName});
    while (tables.next()) {
        const std::string table = tables.getText("TABLE_NAME");
        // The queue changes as events are added and drained, so its checksum would differ in a
        // correct run.
        if (table == "process_events_queue") {
            continue;
        }
        ResultSet sum = database.sql().executeQuery("CHECKSUM TABLE " + SqlQuery::identifier(databaseName) +
                                                    "." + SqlQuery::identifier(table));
        sum.next();
        // A NULL checksum is stored as the word NULL, so the table keeps its entry and its
        // disappearance would still show.
        result[table] = sum.get("Checksum").value_or("NULL");
    }
    return result;
}

std::map<std::string, std::string> profileDocuments() {
    std::map<std::string, std::string> result;
    FoundDocuments found = IndexBuilder::findDocuments({{"profile_id", "3"}});
    for (std::size_t i = 0; i < found.size(); ++i) {
        LessonDocument document = found.lessonDocument(i);
        // An absent field counts as empty text, so a document without a comment_id still gets a
        // key, one that ends in a slash.
        const std::string key = document.get("item_type").value_or("") + "/" +
                                document.get("item_id").value_or("") + "/" +
                                document.get("comment_id").value_or("");
        result[key] = document.get("node_location").value_or("") + "|" +
                      document.get("category_ids").value_or("") + "|" +
                      document.get("body_label").value_or("");
    }
    return result;
}

void expectIdFieldsNeverExecuted(TestDatabase& database, EventQueue& events, ServerProcess& server) {
    const std::map<std::string, std::string> tablesBefore = tableChecksums(database, database.name());
    const std::map<std::string, std::string> documentsBefore = profileDocuments();
    // The four are lessons 100, 101 and 150 and comment 801. With an empty index the comparison at
    // the end would hold without proving anything. A failed ASSERT returns from this function
    // only, which must therefore be void; the calling test carries on.
    ASSERT_EQ(documentsBefore.size(), 4u);
    const std::size_t from = server.logText().size();

    // Every route of the server's table that reads ids, each of its id fields in turn hostile.
    std::size_t queued = 0;
    for (const ProcessEventsTask::Route& route : ProcessEventsTask::dispatchTable()) {
        for (const std::string& hostileField : route.idFields) {
            for (const std::string& payload : kSqlPayloads) {
                std::string message;
                for (const std::string& field : route.idFields) {
                    // A route that gains an id field unknown to kValidIds stops here with a clear
                    // message, before at() below would throw.
                    ASSERT_EQ(kValidIds.count(field), 1u)
                        << route.eventType << " reads " << field << ", which has no valid value here";
                    // One field is hostile at a time, so the others cannot be the cause of a
                    // refusal. With fields profile_id and item_id, the second hostile, the first
                    // payload gives "profile_id=3", then "item_id=100; DROP TABLE profiles". Such
                    // a route queues four events, two fields times two payloads.
                    message +=
                        field + "=" + kValidIds.at(field) + (field == hostileField ? payload : "") + "\n";
                }
                events.add(route.eventType, message);
                ++queued;
            }
        }
    }
    // Without this, a table with no id fields would pass every check below.
    ASSERT_GT(queued, 0u);
    ASSERT_TRUE(events.drain(server)) << textFrom(server.logText(), from);
    const std::string log = textFrom(server.logText(), from);
    // Equal counts show that each queued event was really taken up; otherwise the absence of
    // errors would say little.
    EXPECT_EQ(countOf(log, "received and being processed..."), queued) << log;
    EXPECT_EQ(countOf(log, kSqlSyntaxError), 0u) << log;
    EXPECT_EQ(countOf(log, "ERROR root"), 0u) << log;
    // A hostile id is refused or is a term that matches nothing; the tables, the locations,
    // the labels and every document stay as they were.
    EXPECT_EQ(tableChecksums(database, database.name()), tablesBefore);
    EXPECT_EQ(profileDocuments(), documentsBefore);
}

void expectSearchParametersAreData(TestDatabase& database, ServerProcess& server) {
    const std::map<std::string, std::string> tablesBefore = tableChecksums(database, database.name());
    // User 8 sees lessons 100 and 101; lesson 150 lies in the private section.
    const std::map<std::string, std::string> base = {
        {"qll", "networks"}, {"srt", "0"},     {"dsp", "10"},  {"cl", "all"}, {"typ", "0"},     {"lub", "0"},
        {"pg", "1"},         {"ds", "3"},      {"liu", "8"},   {"tf", "7"},   {"f_yy", "2007"}, {"f_mm", "1"},
        {"f_dd", "1"},       {"t_yy", "2008"}, {"t_mm", "12"}, {"t_dd", "31"}};
    // The parameter called `hostile` gets the payload. An empty name matches none, so request("",
    // "") sends the valid query. Encoding keeps the payload's quotes, spaces and equals signs
    // inside the one value.
    auto request = [&](const std::string& hostile, const std::string& payload) {
        std::string query;
        for (const auto& [name, value] : base) {
            query += (query.empty() ? "" : "&") + name + "=" +
                     UrlEncoder::encode(value + (name == hostile ? payload : ""));
        }
        return server.request("GET /search?" + query + " HTTP/1.0\r\n\r\n");
    };
    const std::string plain = request("", "");
    // The valid query must find exactly two lessons, or the upper bound of 2 used below would mean
    // nothing.
    ASSERT_EQ(plain.rfind(kXmlHeader + "total:2\r\npage:1\r\n", 0), 0u) << plain;

    const std::size_t from = server.logText().size();
    for (const auto& [name, ignored] : base) {
        for (const std::string& payload : kSqlPayloads) {
            const std::string answer = request(name, payload);
            SCOPED_TRACE(name + " += " + payload + ": " + answer);
            // Refused (no bytes, or EMPTY after the header), or searched with the text as
            // data: never more than user 8 may see.
            if (answer.empty() || answer == kXmlHeader + "EMPTY") {
                continue;
            }
            ASSERT_EQ(answer.rfind(kXmlHeader + "total:", 0), 0u);
            // The 6 is the length of "total:", and stol stops at the line end, so "total:2"
            // followed by "page:1" reads as 2.
            EXPECT_LE(std::stol(answer.substr(kXmlHeader.size() + 6)), 2);
            // Needed besides the count, since a total of 2 could still include the private lesson.
            EXPECT_EQ(answer.find("#150#"), std::string::npos);
            EXPECT_EQ(answer.find("EMPTY"), std::string::npos);
        }
    }
    const std::string log = textFrom(server.logText(), from);
    EXPECT_EQ(countOf(log, kSqlSyntaxError), 0u) << log;
    EXPECT_EQ(tableChecksums(database, database.name()), tablesBefore);
    // The valid query is repeated last to show that the server still answers as it did before the
    // payloads.
    EXPECT_EQ(request("", ""), plain);
}

}  // namespace veltaro::test
