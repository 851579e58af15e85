/*
 * Runs searches against one index and one set of role tables, and checks the text written to the
 * stream, the outcome and the log. The suite setup creates the database and the index once and
 * adds the fixture documents in one batch; groups of documents are told apart by words of their
 * own, such as "pagefill". A test passes only the parameters that differ from the defaults, and
 * helpers cut the body into lines, records and type:item pairs. Tests that change the shared state
 * keep to data of their own: the roles of user 9 and the word "concurrent".
 */
#include "base/VeltaroError.h"
#include "index/IndexBuilder.h"
#include "index/LessonDocument.h"
#include "protocol/DateRange.h"
#include "protocol/GetResult.h"
#include "protocol/SearchCommand.h"
#include "support/LogCapture.h"
#include "support/ProfileIndex.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"
#include "support/TestDocument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

// The search command against a real index and real role tables: the body is written to a
// string stream instead of a socket.

namespace veltaro {
namespace {

constexpr std::time_t kHour = 60 * 60;
constexpr std::time_t kDay = 24 * kHour;

using Doc = test::TestDocument;

// Cuts at CR LF and keeps empty lines, which matter because an excerpt can be empty. "a\r\n\r\n"
// gives "a" and "", while the final line end adds no further entry. An empty body gives no lines.
std::vector<std::string> splitLines(const std::string& body) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t end = body.find("\r\n", start);
        if (end == std::string::npos) {
            if (start < body.size()) {
                lines.push_back(body.substr(start));  // a last text without a line end
            }
            return lines;
        }
        lines.push_back(body.substr(start, end - start));
        start = end + 2;
    }
}

// An empty field between two separators is kept, but one after the last '#' is lost: "a##b" gives
// three fields, "a#" only one.
std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, '#')) {
        fields.push_back(field);
    }
    return fields;
}

// Plain words and spaces, exactly `length` characters, ending with a space (few enough
// tokens for all of them to be indexed).
std::string wordsUpTo(std::size_t length) {
    // For length 51190 the loop stops at 4653 words, 51183 characters, because one more word would
    // make 51194. Six 'k' bring the text to 51189, and resize() adds the closing space. That space
    // keeps the word appended by the caller a separate token that starts exactly at `length`.
    std::string text;
    while (text.size() + 11 <= length) {
        text += "fillerword ";
    }
    if (text.size() + 1 < length) {
        text += std::string(length - text.size() - 1, 'k');
    }
    text.resize(length, ' ');
    return text;
}

// Index and database are built once for the suite because the fixture holds well over two thousand
// documents. A test that adds documents or roles must therefore pick words and users that no other
// test counts.
class SearchCommandTest : public ::testing::Test {
  protected:
    // The order matters: the database is configured before its tables are filled, and the index is
    // opened before documents are added to it.
    static void SetUpTestSuite() {
        database = new test::TestDatabase("search");
        database->configure();
        SqlQuery& sql = database->sql();
        // The third column decides about the private section: 'T' opens a whole profile, 'F' only
        // what lies below root 1.
        sql.execute(
            "INSERT INTO roles (ID, NAME, PRIVATE_SECTION_ACCESS) VALUES (1, 'editor', 'T'), (2, 'reader', "
            "'F')");
        // User 7: everything of profile 3, the public section of profile 4. User 8: only the
        // public section of profile 4.
        sql.execute(
            "INSERT INTO profile_user_role (USER_ID, PROFILE_ID, ROLE_ID) VALUES (7, 3, 1), (7, 4, 2), (8, "
            "4, 2)");

        indexDir = new test::TempDir("search-index");
        test::openIndexAt(indexDir->path());

        // The clock is read once, so all relative ages share one origin. The searches run slightly
        // later, and the ages therefore keep hours of distance from the frame limits. Lesson 79,
        // 30 hours ahead, is 6 hours outside the one day that a frame reaches forward.
        now = std::time(nullptr);
        std::vector<LessonDocument> documents;
        // The order of the add() calls becomes the index order, which decides between hits of
        // equal score. The paging and sorting tests depend on it, so new documents must not be put
        // between those of one group.
        auto add = [&documents](const Doc& d) { documents.push_back(d.build()); };

        // The fixture of the exact-body test.
        add({"3", "11", "1", ".1.11",
             "<p>Osteoporosis weakens the bone.</p><pre>Bones need\r\ncalcium.</pre>", "20240105101500",
             "alice", "5 9", "Osteoporosis basics", "", "20240101080000"});
        // The second type is a comment: it shares item 11 with its lesson, has no title and
        // carries the id 501, which appears as an extra field in its record line.
        add({"3", "11", "2", ".1.11", "<p>A question about osteoporosis.</p>", "20240106120000", "bob", "5 9",
             std::nullopt, "501", "20240106110000"});

        // Access: the word "bone" everywhere.
        add({"3", "31", "1", ".1.31", "bone of profile three, public", "20230101000000"});
        // Location root 2 is the private section here. The text holds the same word as the public
        // lesson, so only the roles can keep it out of a result.
        add({"3", "32", "1", ".2.32", "bone of profile three, private", "20230101000000"});
        add({"4", "41", "1", ".1.41", "bone of profile four, public", "20230101000000"});
        add({"4", "42", "1", ".2.42", "bone of profile four, private", "20230101000000"});
        // Roots 10 and 11 begin with the same digit as root 1. Comparing locations with ".1"
        // instead of ".1." would let both lessons into the public section.
        add({"4", "43", "1", ".10.43", "bone of profile four under root ten", "20230101000000"});
        add({"4", "44", "1", ".11.5.44", "bone of profile four under root eleven", "20230101000000"});
        add({"5", "51", "1", ".1.51", "bone of profile five", "20230101000000"});

        // Filters.
        add({"3", "61", "1", ".1.61", "filterword lesson by carol", "20230101000000", "carol", "2 7"});
        add({"3", "61", "2", ".1.61", "filterword comment by dave", "20230101000000", "dave", "2 7"});
        // Category 12 contains the digit 1, so a search for category 1 shows whether whole numbers
        // are compared or only characters.
        add({"3", "62", "1", ".1.62", "filterword lesson by dave", "20230101000000", "dave", "7 12"});
        add({"3", "63", "1", ".1.63", "filterword lesson by carol", "20230101000000", "carol", "0"});

        // Time frames, against the clock of this test run.
        const std::vector<std::pair<std::string, std::time_t>> ages = {
            {"71", -1 * kHour},  {"72", -30 * kHour}, {"73", -3 * kDay},
            {"74", -10 * kDay},  {"75", -45 * kDay},  {"76", -100 * kDay},
            {"77", -400 * kDay}, {"78", 12 * kHour},  {"79", 30 * kHour}};
        // One lesson is placed between each pair of neighbouring frame limits, so every step from
        // frame 1 to frame 6 adds exactly one hit.
        for (const auto& [id, age] : ages) {
            add({"3", id, "1", ".1." + id, "timeframe lesson", DateRange::format(now + age)});
        }
        // Custom ranges: fixed days.
        add({"3", "81", "1", ".1.81", "customrange lesson", "20240229000000"});
        add({"3", "82", "1", ".1.82", "customrange lesson", "20240301235959"});
        add({"3", "83", "1", ".1.83", "customrange lesson", "20240302000000"});

        // Newest first: 85 is added first but is 23 hours older than 86 (single-precision
        // numbers would call them equal and keep index order).
        add({"3", "85", "1", ".1.85", "sortword lesson", "20241010100000"});
        // As numbers the times of 85 and 86 differ by 990000. A single-precision float of this
        // size moves in steps of 2097152, so it cannot be relied on to tell them apart. Lesson 88
        // is only one second newer than 86.
        add({"3", "86", "1", ".1.86", "sortword lesson", "20241011090000"});
        add({"3", "87", "1", ".1.87", "sortword lesson", "20230505050505"});
        add({"3", "88", "1", ".1.88", "sortword lesson", "20241011090001"});

        // Paging: 45 hits.
        for (int i = 0; i < 45; ++i) {
            add({"3", std::to_string(1000 + i), "1", ".1." + std::to_string(1000 + i), "pagefill lesson",
                 "20220101000000"});
        }

        // More than 1024 distinct locations below root 1 and times within the last day, in a
        // profile where users 7 and 8 only see the public section.
        for (int i = 0; i < 1100; ++i) {
            add({"4", std::to_string(3000 + i), "1", ".1.7." + std::to_string(3000 + i), "crowdword lesson",
                 DateRange::format(now - 60 * i)});
        }

        // More than 1024 distinct terms behind one prefix.
        std::string many;
        // Each word is a term of its own, from zzw0q to zzw1099q. The closing q lets a pattern
        // with the wildcard in the middle match the same 1100 terms.
        for (int i = 0; i < 1100; ++i) {
            many += "zzw" + std::to_string(i) + "q ";
        }
        add({"3", "91", "1", ".1.91", many, "20230101000000"});

        // Highlighting: a prefix search and a long text whose only match is far behind the
        // part the highlighter analyses.
        add({"3", "92", "1", ".1.92", "Skeletons: bonelike structures and a bonemarrow sample.",
             "20230101000000"});
        add({"3", "93", "1", ".1.93", std::string(60000, 'x') + " farword", "20230101000000"});
        // Words at the edge of the analysed part: "edgeword" starts at character 51190,
        // "pastword" at 51200, the first character beyond it.
        add({"3", "96", "1", ".1.96", wordsUpTo(51190) + "edgeword end", "20230101000000"});
        add({"3", "97", "1", ".1.97", wordsUpTo(51200) + "pastword end", "20230101000000"});
        std::string spread;
        // Each round adds 8 + 27 * 7 + 1 = 198 characters, which puts the matches so far apart
        // that a short fragment holds only one. Ten matches are more than the four fragments an
        // excerpt may have.
        for (int i = 0; i < 10; ++i) {
            spread += "fragword";
            for (int j = 0; j < 27; ++j) {
                spread += " filler";
            }
            spread += " ";
        }
        add({"3", "95", "1", ".1.95", spread, "20230101000000"});
        // The missing title is passed explicitly, because a document that leaves the field out
        // gets the title "A lesson".
        add({"3", "94", "1", ".1.94", "untitled lesson", "20230101000000", "alice", "0", std::nullopt});

        IndexBuilder::addDocuments(documents);
    }

    // Deletes in the reverse order of the setup. The pointers are set back to null so that they do
    // not dangle after the suite.
    static void TearDownTestSuite() {
        delete indexDir;
        indexDir = nullptr;
        delete database;
        database = nullptr;
    }

    // The body of a search with these parameters over the defaults (user 7, all profiles,
    // no filters, relevance, 10 per page, page 1).
    static std::string search(const std::map<std::string, std::string>& overrides,
                              const std::vector<std::string>& absent = {}) {
        std::map<std::string, std::string> parameters = {{"srt", "0"}, {"dsp", "10"}, {"typ", "0"},
                                                         {"lub", "0"}, {"pg", "1"},   {"ds", "0"},
                                                         {"liu", "7"}, {"tf", "0"}};
        // Overrides may also add names that have no default, such as "qll" or "cl". The absent
        // names are removed afterwards, so a name given in both ends up missing.
        for (const auto& [name, value] : overrides) {
            parameters[name] = value;
        }
        for (const auto& name : absent) {
            parameters.erase(name);
        }
        GetResult request("/search", "", parameters);
        std::ostringstream body;
        const SearchCommand::Outcome outcome =
            SearchCommand::search(body, SearchCommand::readRequest(request));
        const std::string text = body.str();
        // The outcome says what the end of the body says: EMPTY only for a failed search
        // (every line of a found one ends with CR LF).
        const bool endsWithEmpty = text.size() >= 5 && text.compare(text.size() - 5, 5, "EMPTY") == 0;
        // This check runs with every search of the suite, so an outcome that disagrees with the
        // body fails in whichever test causes it.
        EXPECT_EQ(outcome == SearchCommand::Outcome::Empty, endsWithEmpty) << text;
        return text;
    }

    // The record lines of a body.
    static std::vector<std::vector<std::string>> records(const std::string& body) {
        std::vector<std::vector<std::string>> result;
        for (const auto& line : splitLines(body)) {
            // Record lines are recognised by their type and the first separator, which skips the
            // total, page and excerpt lines. An excerpt starting with "1#" or "2#" would be taken
            // for a record, so fixture texts must not begin that way.
            if (line.rfind("1#", 0) == 0 || line.rfind("2#", 0) == 0) {
                result.push_back(splitFields(line));
            }
        }
        return result;
    }

    // "type:item" of every record line, in body order.
    static std::vector<std::string> hits(const std::string& body) {
        std::vector<std::string> result;
        for (const auto& fields : records(body)) {
            // Field 0 is the type and field 2 the item; the profile between them is left out. at()
            // throws on a record line that is too short instead of reading past its end.
            result.push_back(fields.at(0) + ":" + fields.at(2));
        }
        return result;
    }

    // For a failed search this is "EMPTY", so comparing with "total:..." also fails when the
    // search itself did.
    static std::string total(const std::string& body) {
        std::vector<std::string> lines = splitLines(body);
        return lines.empty() ? "" : lines[0];
    }

    // Raw pointers tie the lifetime of both objects to the suite functions; a static object would
    // live until the program exits.
    static test::TestDatabase* database;
    static test::TempDir* indexDir;
    static std::time_t now;
};
test::TestDatabase* SearchCommandTest::database = nullptr;
test::TempDir* SearchCommandTest::indexDir = nullptr;
std::time_t SearchCommandTest::now = 0;

TEST_F(SearchCommandTest, BodyOfAKnownFixtureIsExact) {
    // The exact text pins several rules. Tags are dropped, the line break inside the pre element
    // becomes a space so the excerpt stays on one line, and the full stop after the last word is
    // not part of the excerpt. The comment record has the id 501 before its two times and ends
    // with the location, without a title field.
    test::LogCapture log;
    std::string body = search({{"qll", "osteoporosis"}});
    EXPECT_EQ(body,
              "total:2\r\n"
              "page:1\r\n"
              "1#3#11#alice#20240101080000#20240105101500#.1.11#Osteoporosis basics\r\n"
              "[{_yElLoW_}]Osteoporosis[{/_yElLoW_}] weakens the bone. Bones need calcium\r\n"
              "2#3#11#bob#501#20240106110000#20240106120000#.1.11\r\n"
              "A question about [{_yElLoW_}]osteoporosis[{/_yElLoW_}]\r\n");
    EXPECT_EQ(log.count("WARN", ""), 0u);
}

TEST_F(SearchCommandTest, StemmedTermsAreHighlightedInEveryForm) {
    // The query "bones" must mark both "bone" and "Bones", each in its original spelling. Profile
    // and type are narrowed to lesson 11.
    std::string body = search({{"qll", "bones"}, {"ds", "3"}, {"typ", "1"}});
    EXPECT_NE(body.find("the [{_yElLoW_}]bone[{/_yElLoW_}]. [{_yElLoW_}]Bones[{/_yElLoW_}] need"),
              std::string::npos)
        << body;
}

TEST_F(SearchCommandTest, PrefixSearchHighlightsTheTermsItExpandsTo) {
    test::LogCapture log;
    // The pattern covers "bonelike" but not "bonemarrow" in the same text, so the highlighter has
    // to work with the expanded terms and not with the typed text.
    std::string body = search({{"qll", "bonel*"}});
    ASSERT_EQ(hits(body), (std::vector<std::string>{"1:92"})) << body;
    EXPECT_NE(body.find("Skeletons: [{_yElLoW_}]bonelike[{/_yElLoW_}] structures"), std::string::npos)
        << body;
    // A wildcard in the middle as well.
    body = search({{"qll", "bone?arrow"}});
    EXPECT_NE(body.find("[{_yElLoW_}]bonemarrow[{/_yElLoW_}]"), std::string::npos) << body;
    EXPECT_EQ(log.count("WARN", ""), 0u);
}

TEST_F(SearchCommandTest, ExcerptHoldsAtMostFourFragments) {
    std::string body = search({{"qll", "fragword"}});
    ASSERT_EQ(hits(body), (std::vector<std::string>{"1:95"}));
    std::string excerpt = splitLines(body).at(3);
    auto count = [&excerpt](const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = excerpt.find(part); at != std::string::npos; at = excerpt.find(part, at + 1)) {
            ++n;
        }
        return n;
    };
    // Four fragments joined by "..." give three separators. The two markers around a match take 12
    // + 13 = 25 characters, so the limit of 130 per fragment leaves 105 for text and separators on
    // average.
    EXPECT_EQ(count("[{_yElLoW_}]fragword[{/_yElLoW_}]"), 4u) << excerpt;
    EXPECT_EQ(count("..."), 3u) << excerpt;
    EXPECT_LT(excerpt.size(), 4 * 130u) << excerpt;
}

TEST_F(SearchCommandTest, ExcerptIsEmptyWhenTheTermLiesBeyondTheAnalysedPart) {
    // The lesson is still found, since matching does not depend on the highlighter. Its excerpt
    // line is written empty, so every record keeps its second line.
    std::string body = search({{"qll", "farword"}});
    EXPECT_EQ(body, "total:1\r\npage:1\r\n1#3#93#alice#20200101080000#20230101000000#.1.93#A lesson\r\n\r\n");
    // The first 51200 characters are analysed.
    body = search({{"qll", "edgeword"}});
    EXPECT_NE(body.find("[{_yElLoW_}]edgeword[{/_yElLoW_}]"), std::string::npos) << body.substr(0, 200);
    body = search({{"qll", "pastword"}});
    EXPECT_EQ(body, "total:1\r\npage:1\r\n1#3#97#alice#20200101080000#20230101000000#.1.97#A lesson\r\n\r\n");
}

TEST_F(SearchCommandTest, TitleMatchesAndAMissingTitleIsWrittenAsNull) {
    // "basics" is only in the title: the hit is found, the body has no term to highlight.
    std::string body = search({{"qll", "basics"}});
    EXPECT_EQ(hits(body), (std::vector<std::string>{"1:11"}));
    EXPECT_NE(body.find("Osteoporosis basics\r\n\r\n"), std::string::npos) << body;
    // The word null fills the title field, so the record line of a lesson keeps its eight fields.
    body = search({{"qll", "untitled"}});
    EXPECT_NE(body.find("#.1.94#null\r\n"), std::string::npos) << body;
}

TEST_F(SearchCommandTest, PagesAreCutFromTheSortedHits) {
    // Page 1 is kept as the reference: zero and negative page numbers must give the identical
    // body, including the line "page:1".
    std::string first = search({{"qll", "pagefill"}});
    EXPECT_EQ(total(first), "total:45");
    EXPECT_EQ(records(first).size(), 10u);
    // "pg" 0 is page 1.
    EXPECT_EQ(search({{"qll", "pagefill"}, {"pg", "0"}}), first);
    EXPECT_EQ(search({{"qll", "pagefill"}, {"pg", "-3"}}), first);

    // Page 5 starts at hit (5 - 1) * 10 = 40, which leaves five of the 45 hits.
    std::string last = search({{"qll", "pagefill"}, {"pg", "5"}});
    EXPECT_EQ(splitLines(last).at(1), "page:5");
    EXPECT_EQ(records(last).size(), 5u);
    // Index order under equal scores: page 5 holds hits 40..44.
    EXPECT_EQ(hits(last).front(), "1:1040");

    // A page behind the last hit is a valid answer: the total stays, the requested page number is
    // repeated and no records follow.
    EXPECT_EQ(search({{"qll", "pagefill"}, {"pg", "6"}}), "total:45\r\npage:6\r\n");
    // This is the largest 32-bit signed number. The start of the page, 2147483646 * 10, does not
    // fit into 32 bits, so the offset must not wrap around into the range of real hits.
    EXPECT_EQ(search({{"qll", "pagefill"}, {"pg", "2147483647"}}), "total:45\r\npage:2147483647\r\n");
}

TEST_F(SearchCommandTest, PageSizeOutsideTenToFortyIsTen) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"5", 10}, {"9", 10}, {"10", 10}, {"25", 25}, {"40", 40}, {"41", 10}, {"50", 10}, {"-1", 10}};
    // A size outside the range is not moved to the nearest limit: 41 gives 10 hits, not 40. For 25
    // hits the body has 2 + 2 * 25 = 52 lines.
    for (const auto& [dsp, expected] : cases) {
        std::string body = search({{"qll", "pagefill"}, {"dsp", dsp}});
        EXPECT_EQ(records(body).size(), expected) << "dsp " << dsp;
        // Every hit has its record line and its excerpt line.
        EXPECT_EQ(splitLines(body).size(), 2 + 2 * expected) << "dsp " << dsp;
    }
}

TEST_F(SearchCommandTest, AccessFollowsTheRolesOfTheUser) {
    // Profile 3 with "T": everything; profile 4 plain: only below root 1 (not .10 or .11);
    // profile 5: no role.
    std::string body = search({{"qll", "bone"}, {"typ", "1"}});
    std::vector<std::string> seen = hits(body);
    // The order by score is not what this test is about, so the hits are sorted before they are
    // compared. Of the four "bone" lessons in profile 4 only 41 may remain.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"1:11", "1:31", "1:32", "1:41"})) << body;

    seen = hits(search({{"qll", "bone"}, {"typ", "1"}, {"ds", "4"}}));
    EXPECT_EQ(seen, (std::vector<std::string>{"1:41"}));
    seen = hits(search({{"qll", "bone"}, {"typ", "1"}, {"ds", "3"}}));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"1:11", "1:31", "1:32"}));
    EXPECT_EQ(hits(search({{"qll", "bone"}, {"ds", "5"}})), std::vector<std::string>{});

    // User 8 has no role in profile 3, so even its public lessons 11 and 31 are missing.
    EXPECT_EQ(hits(search({{"qll", "bone"}, {"liu", "8"}})), (std::vector<std::string>{"1:41"}));
}

// A search runs while the database reads the roles, with the roles the user had at the last
// search; the answer must still follow the roles read for this one, changed or not.
TEST_F(SearchCommandTest, ChangedRolesTakeEffectAtTheNextSearch) {
    SqlQuery& sql = database->sql();
    struct Step {
        const char* roles;  // the rows of user 9, or "" for none
        std::vector<std::string> seen;
    };
    // The steps narrow, widen, empty and replace the roles, and each starts from what the step
    // before left behind. The last returns to the roles of the first after others were in use, so
    // a remembered answer from the beginning would not be enough to explain the steps between.
    const std::vector<Step> steps = {
        {"(9, 3, 1)", {"1:11", "1:31", "1:32"}},
        {"(9, 3, 2)", {"1:11", "1:31"}},
        {"(9, 3, 2), (9, 4, 1)", {"1:11", "1:31", "1:41", "1:42", "1:43", "1:44"}},
        {"", {}},
        {"(9, 5, 2)", {"1:51"}},
        {"(9, 3, 1)", {"1:11", "1:31", "1:32"}},
    };
    for (const Step& step : steps) {
        // The old rows are removed first, so each step describes the complete roles of the user
        // and not an addition to them.
        sql.execute("DELETE FROM profile_user_role WHERE USER_ID = 9");
        if (*step.roles != '\0') {
            sql.execute(std::string("INSERT INTO profile_user_role (USER_ID, PROFILE_ID, ROLE_ID) VALUES ") +
                        step.roles);
        }
        // The first search after the change guesses the old roles, the second the new ones.
        for (int round = 0; round < 2; ++round) {
            std::vector<std::string> seen = hits(search({{"qll", "bone"}, {"typ", "1"}, {"liu", "9"}}));
            std::sort(seen.begin(), seen.end());
            EXPECT_EQ(seen, step.seen) << step.roles << ", search " << round + 1;
        }
    }
    // The tables are shared by the suite, so the rows of user 9 must not outlive this test.
    sql.execute("DELETE FROM profile_user_role WHERE USER_ID = 9");
}

TEST_F(SearchCommandTest, UsersWithoutRolesSeeNothing) {
    test::LogCapture log;
    // No access is an answer and not a failure: the body has its total and page lines instead of
    // EMPTY, and no warning is logged.
    EXPECT_EQ(search({{"qll", "bone"}, {"liu", ""}}), "total:0\r\npage:1\r\n");
    EXPECT_EQ(search({{"qll", "bone"}, {"liu", "99"}}), "total:0\r\npage:1\r\n");
    // A profile the user has no role in.
    EXPECT_EQ(search({{"qll", "bone"}, {"ds", "5"}}), "total:0\r\npage:1\r\n");
    EXPECT_EQ(log.count("WARN", ""), 0u);
}

TEST_F(SearchCommandTest, UserAndProfileReachTheDatabaseOnlyAsValues) {
    test::LogCapture log;
    // Neither text widens the rows to other users or profiles.
    EXPECT_EQ(search({{"qll", "bone"}, {"liu", "99' OR '1'='1"}}), "total:0\r\npage:1\r\n");
    EXPECT_EQ(search({{"qll", "bone"}, {"liu", "99 OR 1=1"}}), "total:0\r\npage:1\r\n");
    EXPECT_EQ(search({{"qll", "bone"}, {"ds", "5 OR 1=1"}}), "total:0\r\npage:1\r\n");
    EXPECT_EQ(log.count("WARN", ""), 0u);
}

TEST_F(SearchCommandTest, AccessAndTimeFrameHoldForMoreThan1024LocationsAndTimes) {
    test::LogCapture log;
    // Both users hold the plain role in profile 4, so the location and the time restriction each
    // have to cover 1100 different values. One hit lost to a limit would change the total.
    for (const std::string user : {"7", "8"}) {
        std::string body = search({{"qll", "crowdword"}, {"liu", user}, {"tf", "1"}});
        EXPECT_EQ(total(body), "total:1100") << body.substr(0, 200);
        EXPECT_EQ(records(body).size(), 10u);
    }
    EXPECT_EQ(log.count("WARN", ""), 0u);
}

TEST_F(SearchCommandTest, FiltersOnTypeUpdaterAndCategory) {
    // Used where several hits are expected, since their order by score is not under test. Results
    // with at most one hit are compared directly.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(hits(search({{"qll", "filterword"}}))),
              (std::vector<std::string>{"1:61", "1:62", "1:63", "2:61"}));
    EXPECT_EQ(hits(search({{"qll", "filterword"}, {"typ", "2"}})), (std::vector<std::string>{"2:61"}));
    EXPECT_EQ(sorted(hits(search({{"qll", "filterword"}, {"typ", "1"}}))),
              (std::vector<std::string>{"1:61", "1:62", "1:63"}));
    EXPECT_EQ(sorted(hits(search({{"qll", "filterword"}, {"lub", "dave"}}))),
              (std::vector<std::string>{"1:62", "2:61"}));
    EXPECT_EQ(sorted(hits(search({{"qll", "filterword"}, {"lub", "carol"}, {"typ", "1"}}))),
              (std::vector<std::string>{"1:61", "1:63"}));
    EXPECT_EQ(sorted(hits(search({{"qll", "filterword"}, {"cl", "7"}}))),
              (std::vector<std::string>{"1:61", "1:62", "2:61"}));
    // Categories are matched as whole numbers: 12 finds only lesson 62, and 1 finds nothing
    // although "12" contains that digit.
    EXPECT_EQ(hits(search({{"qll", "filterword"}, {"cl", "12"}})), (std::vector<std::string>{"1:62"}));
    EXPECT_EQ(hits(search({{"qll", "filterword"}, {"cl", "1"}})), std::vector<std::string>{});
    // "cl" absent is "all".
    EXPECT_EQ(search({{"qll", "filterword"}}, {"cl"}), search({{"qll", "filterword"}, {"cl", "all"}}));
}

TEST_F(SearchCommandTest, EachTimeFrameReachesBackItsLengthAndOneDayAhead) {
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    using V = std::vector<std::string>;
    // Every limited frame also contains lesson 78, 12 hours ahead, and none contains 79, 30 hours
    // ahead. Frame 0 has no limit on either side.
    const std::vector<std::pair<std::string, V>> cases = {
        {"0", {"1:71", "1:72", "1:73", "1:74", "1:75", "1:76", "1:77", "1:78", "1:79"}},
        {"1", {"1:71", "1:78"}},
        {"2", {"1:71", "1:72", "1:78"}},
        {"3", {"1:71", "1:72", "1:73", "1:78"}},
        {"4", {"1:71", "1:72", "1:73", "1:74", "1:78"}},
        {"5", {"1:71", "1:72", "1:73", "1:74", "1:75", "1:78"}},
        {"6", {"1:71", "1:72", "1:73", "1:74", "1:75", "1:76", "1:78"}},
        // An unknown frame and a custom frame without bounds: the next 24 hours.
        {"8", {"1:78"}},
        {"7", {"1:78"}},
    };
    for (const auto& [tf, expected] : cases) {
        // The two-digit years are passed with every frame. The numbered frames must ignore them,
        // and frame 7 drops them as bounds.
        EXPECT_EQ(sorted(hits(search({{"qll", "timeframe"}, {"tf", tf}, {"f_yy", "07"}, {"t_yy", "07"}}))),
                  expected)
            << "tf " << tf;
    }
}

TEST_F(SearchCommandTest, CustomRangeCoversWholeDays) {
    // Splits each day into year, month and day for the six bound parameters. Both texts must have
    // all three parts, because they are indexed without a check.
    auto custom = [](const std::string& from, const std::string& to) {
        auto split = [](const std::string& day) {
            std::vector<std::string> parts;
            std::stringstream stream(day);
            std::string part;
            while (std::getline(stream, part, '-')) {
                parts.push_back(part);
            }
            return parts;
        };
        std::vector<std::string> f = split(from);
        std::vector<std::string> t = split(to);
        std::vector<std::string> found = hits(search({{"qll", "customrange"},
                                                      {"tf", "7"},
                                                      {"f_yy", f[0]},
                                                      {"f_mm", f[1]},
                                                      {"f_dd", f[2]},
                                                      {"t_yy", t[0]},
                                                      {"t_mm", t[1]},
                                                      {"t_dd", t[2]}}));
        std::sort(found.begin(), found.end());
        return found;
    };
    using V = std::vector<std::string>;
    // The end day counts to its last second: 82 at 23:59:59 on March 1 is inside, 83 one second
    // later is not.
    EXPECT_EQ(custom("2024-02-29", "2024-03-01"), (V{"1:81", "1:82"}));
    // Single-digit months and days are accepted, and a range may begin and end on the same day.
    EXPECT_EQ(custom("2024-3-1", "2024-3-1"), (V{"1:82"}));
    EXPECT_EQ(custom("2024-03-02", "2024-12-31"), (V{"1:83"}));
    // Day 30 of February rolls over to the first of March.
    EXPECT_EQ(custom("2024-02-30", "2024-03-02"), (V{"1:82", "1:83"}));
    // Bounds dropped (to before from, a two-digit year, a month 13): the next 24 hours.
    EXPECT_EQ(custom("2024-03-02", "2024-03-01"), V{});
    EXPECT_EQ(custom("24-02-29", "2024-03-01"), V{});
    EXPECT_EQ(custom("2024-13-01", "2024-03-01"), V{});
    // Day 32 is dropped as a bound and does not roll over into April, unlike day 30 of February
    // above.
    EXPECT_EQ(custom("2024-02-29", "2024-03-32"), V{});
}

TEST_F(SearchCommandTest, NewestFirstUsesTheExactTime) {
    // 88 and 86 differ by one second, and 85 is from the day before, so this order needs the full
    // precision of the time.
    EXPECT_EQ(hits(search({{"qll", "sortword"}, {"srt", "1"}})),
              (std::vector<std::string>{"1:88", "1:86", "1:85", "1:87"}));
    // Relevance: equal scores keep index order.
    EXPECT_EQ(hits(search({{"qll", "sortword"}, {"srt", "0"}})),
              (std::vector<std::string>{"1:85", "1:86", "1:87", "1:88"}));
}

TEST_F(SearchCommandTest, QueryTextThatDoesNotParseGivesEmptyAlone) {
    test::LogCapture log;
    // Several of these texts contain "bone", which has hits for user 7. A parser that skipped the
    // broken part would return records instead of EMPTY.
    for (const std::string text : {"(bone", "bone AND", "\"bone", "contents:", ""}) {
        EXPECT_EQ(search({{"qll", text}}), "EMPTY") << text;
    }
    // Text that does not parse is an expected input, so nothing is logged. This separates it from
    // the failures in the next two tests, which give the same body but a warning.
    EXPECT_EQ(log.lines().size(), 0u);
}

TEST_F(SearchCommandTest, TooManyExpandedClausesGiveTheWarningAndEmpty) {
    // Both patterns stand for the 1100 terms of lesson 91, once as a plain prefix and once with
    // the wildcard in the middle, so each kind of expansion has to respect the limit.
    for (const std::string text : {"zzw*", "zzw*q"}) {
        test::LogCapture log;
        EXPECT_EQ(search({{"qll", text}}), "EMPTY") << text;
        EXPECT_EQ(log.count("WARN", "An error occurred while processing the search query [" + text + "]."),
                  1u)
            << text;
    }
    // Below the limit the same document is found.
    EXPECT_EQ(hits(search({{"qll", "zzw10*"}})), (std::vector<std::string>{"1:91"}));
}

TEST_F(SearchCommandTest, MissingOrMalformedParametersInsideTheSearchGiveTheWarningAndEmpty) {
    // Each pair holds the overrides and the names to leave out. These parameters fail inside the
    // search and end in EMPTY, while a missing page or time frame is thrown to the caller, as the
    // test of handle() below shows.
    const std::vector<std::pair<std::map<std::string, std::string>, std::vector<std::string>>> cases = {
        {{}, {"qll"}},
        {{{"qll", "bone"}, {"dsp", "ten"}}, {}},
        {{{"qll", "bone"}}, {"dsp"}},
        {{{"qll", "bone"}}, {"liu"}},
        {{{"qll", "bone"}}, {"ds"}},
        {{{"qll", "bone"}}, {"srt"}},
        {{{"qll", "bone"}}, {"typ"}},
        {{{"qll", "bone"}}, {"lub"}},
    };
    for (const auto& [overrides, absent] : cases) {
        test::LogCapture log;
        EXPECT_EQ(search(overrides, absent), "EMPTY");
        // The warning names the query text, or the word null when the query itself is the missing
        // parameter.
        std::string text = overrides.count("qll") ? overrides.at("qll") : "null";
        EXPECT_EQ(log.count("WARN", "An error occurred while processing the search query [" + text + "]."),
                  1u);
    }
}

TEST_F(SearchCommandTest, HandleWritesTheXmlHeaderAndLogsTheQuery) {
    test::LogCapture log;
    // The raw query string holds only two of the nine parameters. The expected log line repeats
    // that string, so it must come from there and not be rebuilt from the parameter map.
    GetResult request("/search", "qll=osteoporosis&typ=2",
                      {{"qll", "osteoporosis"},
                       {"srt", "0"},
                       {"dsp", "10"},
                       {"typ", "2"},
                       {"lub", "0"},
                       {"pg", "1"},
                       {"ds", "0"},
                       {"liu", "7"},
                       {"tf", "0"}});
    std::ostringstream writer;
    EXPECT_EQ(SearchCommand::handle(request, writer), SearchCommand::Outcome::Answered);
    EXPECT_EQ(writer.str(),
              "HTTP/1.0 200 OK\r\nServer: Veltaro\r\nContent-type: text/xml\r\n\r\n"
              "total:1\r\npage:1\r\n"
              "2#3#11#bob#501#20240106110000#20240106120000#.1.11\r\n"
              "A question about [{_yElLoW_}]osteoporosis[{/_yElLoW_}]\r\n");
    EXPECT_TRUE(log.contains("INFO", "/search?qll=osteoporosis&typ=2"));
}

TEST_F(SearchCommandTest, HandleFailsBeforeTheHeaderWithoutPageOrTimeFrame) {
    for (const std::string missing : {"pg", "tf"}) {
        // Page and time frame are read before the header is written. The stream is still empty
        // when the exception arrives, so the caller is not left with half a reply.
        std::map<std::string, std::string> parameters = {{"qll", "bone"}, {"pg", "1"}, {"tf", "0"}};
        parameters.erase(missing);
        std::ostringstream writer;
        EXPECT_THROW(SearchCommand::handle(GetResult("/search", "", parameters), writer), VeltaroError);
        EXPECT_EQ(writer.str(), "");
    }
}

TEST_F(SearchCommandTest, ConcurrentSearchesWhileDocumentsAreAddedAreComplete) {
    std::atomic<bool> adding{true};
    std::atomic<int> added{0};
    std::thread indexer([&] {
        for (int i = 0; i < 60; ++i) {
            // The documents use their own word and differ only in their item, so the final count
            // equals the number of additions.
            LessonDocument document =
                Doc{"3", std::to_string(5000 + i), "1", ".1.5000", "concurrent lesson", "20230101000000"}
                    .build();
            IndexBuilder::addDocument(document);
            ++added;
        }
        adding = false;
    });
    std::vector<std::string> failures;
    std::mutex failuresMutex;
    std::vector<std::thread> searchers;
    for (int t = 0; t < 7; ++t) {
        searchers.emplace_back([&] {
            int rounds = 0;
            // The searchers run as long as documents are being added, but at least three rounds
            // each, even if the indexer finishes before a thread gets going.
            while (adding || rounds < 3) {
                ++rounds;
                std::string body = search({{"qll", "concurrent"}, {"dsp", "40"}});
                std::vector<std::string> lines = splitLines(body);
                // The total may be any number up to 60 while documents arrive, so only the shape
                // is checked first. The number is converted only after the prefix "total:" has
                // been confirmed.
                bool wellFormed = lines.size() >= 2 && lines[0].rfind("total:", 0) == 0 &&
                                  lines[1] == "page:1" && body.size() >= 2 &&
                                  body.substr(body.size() - 2) == "\r\n";
                if (wellFormed) {
                    std::size_t count = std::stoul(lines[0].substr(6));
                    // Total and records must describe the same state of the index. With a total of
                    // 60 a page holds 40 records, so the body has 2 + 2 * 40 = 82 lines.
                    wellFormed = lines.size() == 2 + 2 * std::min<std::size_t>(count, 40) &&
                                 records(body).size() == std::min<std::size_t>(count, 40);
                }
                if (!wellFormed) {
                    // Malformed bodies are collected under a lock, because seven threads may
                    // append at once, and are compared after the threads have ended.
                    std::lock_guard<std::mutex> lock(failuresMutex);
                    failures.push_back(body);
                }
            }
        });
    }
    // All threads must be joined before the locals they capture by reference go out of scope and
    // before `failures` is read without the lock.
    indexer.join();
    for (auto& thread : searchers) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<std::string>{});
    // With the indexer finished, a new search must see all 60 documents.
    EXPECT_EQ(total(search({{"qll", "concurrent"}})), "total:60");
}

}  // namespace
}  // namespace veltaro
