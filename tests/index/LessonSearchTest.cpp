#include "base/WideText.h"
#include "index/ClauseLimit.h"
#include "index/CurrentSearcher.h"
#include "index/IndexBuilder.h"
#include "index/LessonDocument.h"
#include "index/LessonSearch.h"
#include "support/ProfileIndex.h"
#include "support/TempDir.h"
#include "support/TestDocument.h"

#include <CLucene.h>
#include <CLucene/search/ConstantScoreQuery.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <tuple>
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
        // Exactly the library's 1024 clauses behind "zzb", one more behind "zzc".
        for (const auto& [item, prefix, count] :
             {std::tuple{"61", "zzb", 1024}, std::tuple{"62", "zzc", 1025}}) {
            std::string text;
            for (int i = 0; i < count; ++i) {
                text += prefix + std::to_string(10000 + i) + " ";
            }
            documents.push_back(lesson("6", item, ".1." + std::string(item), text, "20230101000000"));
        }
        documents.push_back(lesson(
            "6", "63", ".1.63", "<pre>net stop spooler\nnet start spooler\r\n\r\n\nspooler restarted</pre>",
            "20230101000000"));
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
        LessonSearch::Page page;
        page.newestFirst = newestFirst;
        LessonSearch search({text, {}, page});
        std::ostringstream body;
        std::int64_t hits = search.write(body, access);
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

    // The body of a search of profile 6 (all of it), or the message of its failure.
    static std::string profileSix(const std::string& text) {
        try {
            LessonSearch search({text, {}, {}});
            std::ostringstream body;
            search.write(body, {{"6", true}});
            return body.str();
        } catch (const VeltaroError& error) {
            return error.what();
        }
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
    LessonSearch::Page page;
    page.number = 3;
    LessonSearch search({"marrow", {}, page});
    std::ostringstream body;
    EXPECT_EQ(search.write(body, {}), 0);
    EXPECT_EQ(body.str(), "total:0\r\npage:3\r\n");
}

// Texts that cannot parse for their parentheses, an open range or a field name without a text are
// refused before the library's parser sees them (it loses what it had made); the same characters
// quoted, escaped or paired are the parser's, and the text still finds its lessons.
TEST_F(LessonSearchTest, TextThatDoesNotParseFailsBeforeTheSearch) {
    for (const char* text : {"(marrow", "marrow)", "public (marrow part", "((marrow)", ")marrow(", "marrow:",
                             "body_label: ", "[a TO z] (marrow", "last_modified:[1 TO", "marrow {a TO"}) {
        EXPECT_THROW(LessonSearch({text, {}, {}}), LessonSearch::QueryTextError) << text;
    }
    for (const char* text :
         {"(marrow)", "\"marrow)\"", "marrow \\(", "(marrow) OR (part)", "\"(\" marrow", "((marrow) part)",
          "marrow \\:", "\"marrow:\"", "marrow \\[", "contents:[marrov TO marrox] part"}) {
        EXPECT_EQ(items(text, {{"3", true}}, false), (std::vector<std::string>{"31", "32"})) << text;
    }
}

// A text of more parts than one boolean query may hold clauses is refused as a text the parser
// cannot take, in all (not only per group). (Exact counts near the limit are not asserted: on
// texts this long the library's parser now and then reads two words as one phrase.)
TEST_F(LessonSearchTest, TextOfMorePartsThanClausesIsRefused) {
    auto words = [](int from, int count) {
        std::string text;
        for (int i = from; i < from + count; ++i) {
            text += "w" + std::to_string(i) + " ";
        }
        return text;
    };
    const std::string within = profileSix("(" + words(0, 900) + ") OR spooler");
    EXPECT_EQ(within.rfind("total:", 0), 0u) << within.substr(0, 100);
    for (const std::string& text : {words(0, 1100), "(" + words(0, 600) + ") OR (" + words(600, 600) + ")"}) {
        EXPECT_THROW(LessonSearch({text, {}, {}}), LessonSearch::QueryTextError) << text.substr(0, 40);
    }
}

TEST_F(LessonSearchTest, ExcerptKeepsWordsApartWhereItDropsLineBreaks) {
    const std::string body = profileSix("spooler");
    EXPECT_NE(
        body.find("\r\nnet stop [{_yElLoW_}]spooler[{/_yElLoW_}] net start [{_yElLoW_}]spooler[{/_yElLoW_}] "
                  "[{_yElLoW_}]spooler[{/_yElLoW_}] restarted\r\n"),
        std::string::npos)
        << body;
}

// The count of ClauseLimit against the library's own rewrite, for parts within the limit.
TEST_F(LessonSearchTest, ExpansionsAreCountedAsTheLibraryRewritesThem) {
    using namespace lucene::search;
    using lucene::index::Term;
    auto term = [](const wchar_t* text) { return _CLNEW Term(_T("contents"), text); };
    struct Case {
        const char* name;
        std::unique_ptr<Query> query;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, Query* query) {
        cases.push_back({name, std::unique_ptr<Query>(query)});
    };
    Term* zzb = term(L"zzb");
    Term* pattern = term(L"zzb10?1*");
    Term* lower = term(L"zzb10010");
    Term* upper = term(L"zzb10020");
    Term* none = term(L"zzq");
    add("prefix", _CLNEW PrefixQuery(zzb));
    add("prefix matching nothing", _CLNEW PrefixQuery(none));
    add("wildcard", _CLNEW WildcardQuery(pattern));
    add("range inclusive", _CLNEW RangeQuery(lower, upper, true));
    add("range exclusive", _CLNEW RangeQuery(lower, upper, false));
    add("range without lower bound", _CLNEW RangeQuery(nullptr, lower, true));
    for (Term* t : {zzb, pattern, lower, upper, none}) {
        _CLDECDELETE(t);
    }

    std::shared_ptr<IndexSnapshot> snapshot = CurrentSearcher::acquire();
    for (Case& c : cases) {
        std::unique_ptr<Query> rewritten(c.query->rewrite(&snapshot->reader()));
        auto* boolean = dynamic_cast<BooleanQuery*>(rewritten.get());
        ASSERT_NE(boolean, nullptr) << c.name;
        EXPECT_EQ(ClauseLimit::expansions(*c.query, snapshot->reader(), 1024), boolean->getClauseCount())
            << c.name;
    }
}

TEST_F(LessonSearchTest, PartsThatWouldExpandPastTheClauseLimitAreRefused) {
    struct Case {
        std::string text;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"zzb*", false},
        {"zzc*", true},
        {"zzc1*", true},
        {"zzc10*", false},
        {"zz?1*", true},
        {"zzb1*", false},
        {"[zzb10000 TO zzb11023]", false},
        // The parser makes term ranges constant-score ranges, which never expand.
        {"[zzc10000 TO zzc11024]", false},
        {"marrow OR (net AND zzc*)", true},
        {"marrow -zzc*", true},
        {"body_label:Title*", false},
    };
    for (const Case& c : cases) {
        const std::string body = profileSix(c.text);
        if (c.refused) {
            EXPECT_EQ(body, "Too Many Clauses") << c.text;
        } else {
            EXPECT_EQ(body.rfind("total:", 0), 0u) << c.text << ": " << body.substr(0, 200);
        }
    }
    // Nothing is searched for a user who sees nothing, so nothing is refused either.
    LessonSearch search({"zzc*", {}, {}});
    std::ostringstream body;
    EXPECT_EQ(search.write(body, {}), 0);
    EXPECT_EQ(body.str(), "total:0\r\npage:1\r\n");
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
