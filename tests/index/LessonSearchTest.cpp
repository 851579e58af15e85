#include "base/WideText.h"
#include "index/IndexBuilder.h"
#include "index/LessonDocument.h"
#include "index/LessonSearch.h"
#include "support/ProfileIndex.h"
#include "support/TempDir.h"
#include "support/TestDocument.h"

#include <CLucene.h>
#include <CLucene/search/ConstantScoreQuery.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

// The search on a real index with the user's profiles given as plain values, as the server
// passes them after reading the roles and as the benchmark passes them without a database.

namespace veltaro {
namespace {

LessonDocument lesson(const std::string& profile, const std::string& item, const std::string& location,
                      const std::string& text, const std::string& modified) {
    return test::TestDocument{profile, item, "1", location, text, modified, "alice", "0", "Title " + item}
        .build();
}

class LessonSearchTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        indexDir = new test::TempDir("lesson-search");
        test::openIndexAt(indexDir->path());
        std::vector<LessonDocument> documents;
        documents.push_back(lesson("3", "31", ".1.31", "marrow in the public part", "20230101000000"));
        documents.push_back(lesson("3", "32", ".2.32", "marrow in the private part", "20230301000000"));
        documents.push_back(lesson("4", "41", ".1.41", "marrow of another profile", "20230201000000"));
        documents.push_back(lesson("4", "42", ".12.42", "marrow under root twelve", "20230401000000"));
        IndexBuilder::addDocuments(documents);
    }
    static void TearDownTestSuite() {
        delete indexDir;
        indexDir = nullptr;
    }

    // "item" of every record line, in body order; the body's total in `total`.
    static std::vector<std::string> items(const std::string& text,
                                          const std::vector<LessonSearch::ProfileAccess>& access,
                                          bool newestFirst, std::int64_t* total = nullptr) {
        LessonSearch search(text);
        std::ostringstream body;
        LessonSearch::Page page;
        page.newestFirst = newestFirst;
        std::int64_t hits = search.write(body, LessonSearch::Filters{}, access, page);
        if (total != nullptr) {
            *total = hits;
        }
        std::vector<std::string> result;
        std::istringstream lines(body.str());
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("1#", 0) == 0) {
                std::istringstream fields(line);
                std::string field;
                for (int i = 0; i < 3; ++i) {
                    std::getline(fields, field, '#');
                }
                result.push_back(field);
            }
        }
        return result;
    }

    static test::TempDir* indexDir;
};
test::TempDir* LessonSearchTest::indexDir = nullptr;

TEST_F(LessonSearchTest, ProfilesAreSearchedWholeOrBelowRootOne) {
    struct Case {
        std::vector<LessonSearch::ProfileAccess> access;
        std::vector<std::string> newestFirst;
    };
    const std::vector<Case> cases = {
        {{{"3", true}}, {"32", "31"}},
        {{{"3", false}}, {"31"}},
        {{{"3", false}, {"4", true}}, {"42", "41", "31"}},
        {{{"4", false}}, {"41"}},
        {{{"5", true}}, {}},
    };
    for (const Case& c : cases) {
        std::int64_t total = -1;
        EXPECT_EQ(items("marrow", c.access, true, &total), c.newestFirst);
        EXPECT_EQ(total, static_cast<std::int64_t>(c.newestFirst.size()));
    }
}

TEST_F(LessonSearchTest, NoProfilesGiveAnEmptyBodyWithoutSearching) {
    LessonSearch search("marrow");
    std::ostringstream body;
    LessonSearch::Page page;
    page.number = 3;
    EXPECT_EQ(search.write(body, LessonSearch::Filters{}, {}, page), 0);
    EXPECT_EQ(body.str(), "total:0\r\npage:3\r\n");
}

TEST_F(LessonSearchTest, TextThatDoesNotParseFailsBeforeTheSearch) {
    EXPECT_THROW(LessonSearch("(marrow"), LessonSearch::QueryTextError);
}

TEST(LessonSearchRangeTest, RangeQueryIsInclusiveOnLastModified) {
    auto query = LessonSearch::dateRangeQuery("20240614123456", "20240616123456");
    ASSERT_NE(query, nullptr);
    EXPECT_TRUE(query->includesLower());
    EXPECT_TRUE(query->includesUpper());
    EXPECT_EQ(WideText::toUtf8(query->getField()), "last_modified");
    EXPECT_EQ(WideText::toUtf8(query->getLowerVal()), "20240614123456");
    EXPECT_EQ(WideText::toUtf8(query->getUpperVal()), "20240616123456");
}

}  // namespace
}  // namespace veltaro
