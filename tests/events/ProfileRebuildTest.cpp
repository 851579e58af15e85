// Whole-profile rebuilds over awkward trees against a real database and a real index: a chain
// of 500 levels whose deepest locations do not fit LOC, a lesson and a comment that cannot be
// read, documents that only the rebuild removes, and a wide level of real pages rebuilt on one
// thread and on several.
#include "base/ConfigReader.h"
#include "events/Event.h"
#include "events/IndexEventHandlers.h"
#include "events/NodeIndexer.h"
#include "events/RebuildProgress.h"
#include "index/IndexBuilder.h"
#include "index/LessonSearch.h"
#include "support/LogCapture.h"
#include "support/ProfileIndex.h"
#include "support/ProfileTables.h"
#include "support/ReferencePages.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace veltaro {
namespace {

constexpr int kFirst = 100;
constexpr int kDepth = 500;

// Profile 21: lessons 100..599 in one chain below root 1 (599 is 500 levels deep), lesson 700
// without a title below root 2, a comment on 599, one without an author on 100. Profile 22:
// two plain lessons.
void loadFixture(SqlQuery& sql) {
    std::string rows = "(1, 0, 1, 'Public', NULL), (2, 0, 1, 'Private', NULL)";
    for (int id = kFirst; id < kFirst + kDepth; ++id) {
        const int parent = id == kFirst ? 1 : id - 1;
        const int children = id == kFirst + kDepth - 1 ? 0 : 1;
        rows += ", (" + std::to_string(id) + ", " + std::to_string(parent) + ", " + std::to_string(children) +
                ", 'Level " + std::to_string(id - kFirst + 1) + "', '<p>deep lesson</p>')";
    }
    rows += ", (700, 2, 0, NULL, '<p>no title</p>')";
    sql.execute("INSERT INTO infobase_21 (ID, PID, C_C, LABEL, LESSON_BODY) VALUES " + rows);
    sql.execute(
        "UPDATE infobase_21 SET CREATED_BY='1001', LAST_UPDATE_BY='1001', CREATED_ON='2024-01-01 10:00:00', "
        "LAST_UPDATE_ON='2024-01-02 10:00:00'");
    sql.execute(
        "INSERT INTO comments_21 (ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, POSTED_DATE_TIME, "
        "MODIFIED_DATE_TIME) "
        "VALUES (900, 599, '1002', '<p>at the bottom</p>', '2024-02-01 10:00:00', '2024-02-01 10:00:00'), "
        "(901, 100, NULL, '<p>nobody wrote this</p>', '2024-02-01 10:00:00', '2024-02-01 10:00:00')");
    sql.execute(
        "INSERT INTO infobase_22 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
        "LAST_UPDATE_ON) VALUES (1, 0, 1, 'Public', NULL, '1', '1', NOW(), NOW()), "
        "(30, 1, 0, 'Plain', '<p>plain</p>', '1', '1', NOW(), NOW()), "
        "(31, 1, 0, 'Plain too', '<p>plain</p>', '1', '1', NOW(), NOW())");
}

// Profile 23: one level of kWide lessons below root 1 (more than one chunk of the walk), every
// fourth a real page and the others a line of text, so that a chunk holds many batches of
// nodes; two comments on every seventh lesson; few distinct times (ties newest first) and
// every tenth page twice (ties in relevance).
constexpr int kWide = 620;

void loadWideLevel(SqlQuery& sql) {
    const std::vector<std::filesystem::path> pages = test::referencePages(kWide / 4);
    ASSERT_GT(pages.size(), 100u) << test::kReferencePages
                                  << " is missing: scripts/install-deps.sh test installs python3.11-doc";
    sql.execute(
        "INSERT INTO infobase_23 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, "
        "CREATED_ON, LAST_UPDATE_ON) VALUES (1, 0, " +
        std::to_string(kWide) + ", 'Public', NULL, '1', '1', NOW(), NOW())");
    std::string rows;
    for (int n = 0; n < kWide; ++n) {
        const std::size_t page = n % 40 == 0 ? 0 : static_cast<std::size_t>(n / 4) % pages.size();
        const std::string body = n % 4 == 0
                                     ? test::readFile(pages[page])
                                     : "<p>Lesson " + std::to_string(n) + " about the python module</p>";
        const std::string time = "2024-01-0" + std::to_string(1 + n % 3) + " 10:00:00";
        rows += std::string(rows.empty() ? "" : ", ") + "(" + std::to_string(100 + n) + ", 1, 0, 'Page " +
                std::to_string(n % 13) + "', " + SqlQuery::literal(body) +
                ", 'ann', 'bob', '2020-01-01 00:00:00', '" + time + "')";
        if (n % 40 == 39 || n + 1 == kWide) {
            sql.execute(
                "INSERT INTO infobase_23 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, "
                "CREATED_ON, LAST_UPDATE_ON) VALUES " +
                rows);
            rows.clear();
        }
    }
    std::string comments;
    for (int n = 0; n < kWide; n += 7) {
        for (int c = 0; c < 2; ++c) {
            comments += std::string(comments.empty() ? "" : ", ") + "(" + std::to_string(5000 + 2 * n + c) +
                        ", " + std::to_string(100 + n) + ", 'cid', '<p>A comment on the module, number " +
                        std::to_string(c) + "</p>', '2024-02-01 10:00:00', '2024-02-01 10:00:00')";
        }
    }
    sql.execute(
        "INSERT INTO comments_23 (ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, POSTED_DATE_TIME, "
        "MODIFIED_DATE_TIME) VALUES " +
        comments);
}

// Profile 24: a chain of kLongChain lessons with ten-digit ids below root 1, whose last one
// (location 1,014 characters long) has four children: two whose locations fit LOC (1,024
// characters) and two whose do not, all of them in one statement's group.
constexpr int kLongChain = 92;
constexpr long long kLongId = 1000000000;
const char* const kShortChildren[] = {"5", "77"};
const char* const kLongChildren[] = {"1000000200", "1000000300"};

void loadLongChain(SqlQuery& sql) {
    std::string rows = "(1, 0, 1, 'Public', NULL)";
    for (int n = 0; n < kLongChain; ++n) {
        const long long parent = n == 0 ? 1 : kLongId + n - 1;
        const int children = n + 1 == kLongChain ? 4 : 1;
        rows += ", (" + std::to_string(kLongId + n) + ", " + std::to_string(parent) + ", " +
                std::to_string(children) + ", 'Link', '<p>link</p>')";
    }
    for (const char* child : {kShortChildren[0], kLongChildren[0], kShortChildren[1], kLongChildren[1]}) {
        rows += std::string(", (") + child + ", " + std::to_string(kLongId + kLongChain - 1) +
                ", 0, 'Leaf', '<p>leaf</p>')";
    }
    sql.execute("INSERT INTO infobase_24 (ID, PID, C_C, LABEL, LESSON_BODY) VALUES " + rows);
    sql.execute(
        "UPDATE infobase_24 SET CREATED_BY='1001', LAST_UPDATE_BY='1001', CREATED_ON='2024-01-01 10:00:00', "
        "LAST_UPDATE_ON='2024-01-02 10:00:00'");
}

// Pages 1, 2 and 9 of a few searches of profile 23, by relevance and newest first.
std::string wideAnswers() {
    std::string all;
    for (const char* text : {"python", "module", "function AND class", "comment", "data*", "lesson"}) {
        for (bool newestFirst : {false, true}) {
            for (int number : {1, 2, 9}) {
                LessonSearch::Parameters parameters{text, {}, {}};
                parameters.page.number = number;
                parameters.page.newestFirst = newestFirst;
                std::ostringstream body;
                LessonSearch search(parameters);
                search.write(body, {{"23", true}});
                all += std::string(text) + (newestFirst ? " newest " : " relevance ") +
                       std::to_string(number) + "\n" + body.str();
            }
        }
    }
    return all;
}

// The location of the chain's lesson `id`: ".1.100.101....id".
std::string chainLocation(int id) {
    std::string location = ".1";
    for (int node = kFirst; node <= id; ++node) {
        location += "." + std::to_string(node);
    }
    return location;
}

class ProfileRebuildTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        database = std::make_unique<test::TestDatabase>("rebuild", std::vector<int>{21, 22, 23, 24});
        database->configure();
        loadFixture(database->sql());
        loadWideLevel(database->sql());
        loadLongChain(database->sql());
        indexDir = std::make_unique<test::TempDir>("rebuild-index");
        test::openIndexAt(indexDir->path());
    }
    static void TearDownTestSuite() {
        indexDir.reset();
        database.reset();
        ConfigReader::put("rebuild.threads", std::nullopt);
    }

    static void rebuild(const std::string& profile) {
        Event event;
        event.load("guid", "REBUILD_PROFILE_INDEXES", "profile_id=" + profile, "2026-12-21 05:00:00");
        IndexEventHandlers::rebuildProfileIndexes(event, database->sql());
    }

    static std::unique_ptr<test::TestDatabase> database;
    static std::unique_ptr<test::TempDir> indexDir;
};
std::unique_ptr<test::TestDatabase> ProfileRebuildTest::database;
std::unique_ptr<test::TempDir> ProfileRebuildTest::indexDir;

TEST_F(ProfileRebuildTest, ChainOfFiveHundredLevelsIsIndexedWholeAndFailuresAreLeftOutOneByOne) {
    // A document of the profile that the tables no longer describe: only a rebuild removes it.
    test::indexProfile("22");
    ASSERT_EQ(test::storedDocuments("22").size(), 2u);

    test::LogCapture log;
    rebuild("21");

    // Every lesson of the chain, each with its full location, however long.
    const test::StoredDocuments docs = test::storedDocuments("21");
    for (int id = kFirst; id < kFirst + kDepth; ++id) {
        auto found = docs.find("L" + std::to_string(id));
        ASSERT_NE(found, docs.end()) << id;
        EXPECT_EQ(found->second.location, chainLocation(id)) << id;
    }
    EXPECT_EQ(docs.at("C599/900").location, chainLocation(599));
    EXPECT_EQ(docs.size(), static_cast<std::size_t>(kDepth) + 1);  // no 700, no comment 901
    EXPECT_EQ(log.count("INFO", "Indexing node 21#"), static_cast<std::size_t>(kDepth));

    // LOC holds what fits; a WARN for each lesson whose location does not.
    const std::map<std::string, std::string> loc = test::locations(database->sql(), "21");
    std::size_t tooLong = 0;
    for (int id = kFirst; id < kFirst + kDepth; ++id) {
        const std::string location = chainLocation(id);
        const bool fits = location.size() <= 1024;
        tooLong += fits ? 0 : 1;
        EXPECT_EQ(loc.at(std::to_string(id)), fits ? location : "NULL") << id;
        EXPECT_EQ(log.count("WARN", "The location of lesson 21#" + std::to_string(id) +
                                        " was indexed but could not be written back into LOC: Data too long"),
                  fits ? 0u : 1u)
            << id;
    }
    EXPECT_GT(tooLong, 200u);
    EXPECT_EQ(loc.at("700"), "NULL");

    // The lesson and the comment that cannot be read, each named with its cause, then the count.
    EXPECT_TRUE(log.contains("WARN", "Left lesson 21#700 out of the rebuild: The column [LABEL] is NULL."));
    EXPECT_TRUE(
        log.contains("WARN", "Left comment 21#901 out of the rebuild: The column [POSTED_BY] is NULL."));
    EXPECT_TRUE(
        log.contains("WARN", "The rebuild left out 2 lessons and comments that could not be indexed."));
    EXPECT_EQ(log.count("WARN", ""), tooLong + 3);
    EXPECT_EQ(log.count("INFO", "Optimizing search indexes."), 1u);

    const RebuildProgress::Snapshot progress = RebuildProgress::current().snapshot();
    EXPECT_FALSE(progress.running);
    EXPECT_EQ(progress.what, "profile 21");
    EXPECT_EQ(progress.lessonsDone, static_cast<std::uint64_t>(kDepth));
    EXPECT_EQ(progress.lessonsTotal, static_cast<std::uint64_t>(kDepth) + 1);
    EXPECT_EQ(progress.commentsDone, 1u);
    EXPECT_EQ(progress.commentsTotal, 2u);
    EXPECT_EQ(progress.failures, 2u);
    EXPECT_TRUE(log.contains("INFO", "Rebuild done: 500 of 501 lessons and 1 of 2 comments in "));

    // The other profile was not touched by this rebuild.
    EXPECT_EQ(test::storedDocuments("22").size(), 2u);
}

TEST_F(ProfileRebuildTest, RebuildReplacesTheProfilesDocumentsAndWarnsAboutNothingWhenAllIsWell) {
    // Stale and duplicated documents of profile 22 from earlier indexing.
    test::indexProfile("22");
    NodeIndexer single(DecimalId("22", "profile id"));
    single.addLesson(DecimalId("30", "lesson id"));
    single.addLesson(DecimalId("31", "lesson id"));
    database->sql().execute("UPDATE infobase_22 SET LABEL='Renamed' WHERE ID=31");

    test::LogCapture log;
    rebuild("22");
    const test::StoredDocuments docs = test::storedDocuments("22");
    EXPECT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs.at("L31").label, "Renamed");
    EXPECT_EQ(docs.at("L30").location, ".1.30");
    EXPECT_EQ(log.count("WARN", ""), 0u);
    EXPECT_TRUE(log.contains("INFO", "Rebuild done: 2 of 2 lessons and 0 of 0 comments in "));
}

// The walk's chunks are cut into batches of nodes that the threads convert in any order; the
// index holds the documents in the order of the walk all the same: every stored document in
// the same place and every answer, ties included, as on one thread.
TEST_F(ProfileRebuildTest, AWideLevelOnSeveralThreadsGivesTheOneThreadIndexAndAnswers) {
    ConfigReader::put("rebuild.threads", "1");
    rebuild("23");
    const std::vector<std::string> documents = test::documentsInIndexOrder();
    ASSERT_EQ(test::storedDocuments("23").size(), static_cast<std::size_t>(kWide + 2 * ((kWide + 6) / 7)));
    const std::string expected = wideAnswers();
    ASSERT_GT(documents.size(), static_cast<std::size_t>(kWide));
    // Every location written back, a group of lessons per statement.
    const std::map<std::string, std::string> loc = test::locations(database->sql(), "23");
    for (int n = 0; n < kWide; ++n) {
        EXPECT_EQ(loc.at(std::to_string(100 + n)), ".1." + std::to_string(100 + n));
    }
    for (const char* threads : {"4", "3"}) {
        SCOPED_TRACE(threads);
        ConfigReader::put("rebuild.threads", threads);
        test::LogCapture log;
        rebuild("23");
        EXPECT_EQ(log.count("INFO", "Indexing node 23#"), static_cast<std::size_t>(kWide));
        EXPECT_TRUE(test::documentsInIndexOrder() == documents);
        EXPECT_TRUE(wideAnswers() == expected);
    }
    ConfigReader::put("rebuild.threads", std::nullopt);
}

// The locations of a level are written a group per statement; when one of the group does not
// fit, the others are written all the same and only that one is named.
TEST_F(ProfileRebuildTest, ALocationThatDoesNotFitLeavesTheOthersOfItsGroupWritten) {
    test::LogCapture log;
    rebuild("24");
    std::string parent = ".1";
    for (int n = 0; n < kLongChain; ++n) {
        parent += "." + std::to_string(kLongId + n);
    }
    ASSERT_EQ(parent.size(), 1014u);
    const std::map<std::string, std::string> loc = test::locations(database->sql(), "24");
    const test::StoredDocuments docs = test::storedDocuments("24");
    for (const char* child : kShortChildren) {
        EXPECT_EQ(loc.at(child), parent + "." + child) << child;
        EXPECT_EQ(docs.at(std::string("L") + child).location, parent + "." + child);
    }
    for (const char* child : kLongChildren) {
        EXPECT_EQ(loc.at(child), "NULL") << child;
        EXPECT_EQ(docs.at(std::string("L") + child).location, parent + "." + child);
        EXPECT_TRUE(
            log.contains("WARN", std::string("The location of lesson 24#") + child +
                                     " was indexed but could not be written back into LOC: Data too long"))
            << child;
    }
    EXPECT_EQ(loc.at(std::to_string(kLongId + kLongChain - 1)), parent);
    EXPECT_EQ(log.count("WARN", ""), 2u);
}

}  // namespace
}  // namespace veltaro
