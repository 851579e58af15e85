/*
 * Starts one server process over an index prepared beforehand and compares its /search replies,
 * header included, with the exact bytes expected. The suite set-up seeds the roles of user 7 in
 * the database and four lessons in the index; the cases then send their queries through one
 * helper. The last case alone adds content: it inserts 120 rows, has the server rebuild profile 6
 * and searches from seven threads meanwhile. Where a reply can't tell enough, a case reads the
 * server's log, which the whole suite shares.
 */
#include "index/IndexBuilder.h"
#include "index/LessonDocument.h"
#include "support/ProfileIndex.h"
#include "support/ServerAnswers.h"
#include "support/ServerProcess.h"
#include "support/ServerSuite.h"
#include "support/TestDatabase.h"
#include "support/TestDocument.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// /search through the real binary: raw request lines over TCP against an index that this
// test writes before the server starts (the server accepts an existing index as it is).

namespace veltaro {
namespace {

using test::ServerProcess;

const std::string& kHeader = test::kXmlHeader;
// Parameters that follow qll in a search. A case changes one by appending it again, since the
// later value counts: with "&srt=1" behind the srt=0 here, the answer is sorted newest first.
const std::string kDefaults = "&srt=0&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7&tf=0";

LessonDocument lesson(const std::string& profile, const std::string& id, const std::string& location,
                      const std::string& title, const std::string& html, const std::string& modified) {
    return test::TestDocument{profile, id,    "1", location,        html, modified, "alice",
                              "0",     title, "",  "20240101080000"}
        .build();
}

class SearchServerTest : public test::ServerSuite<SearchServerTest> {
  protected:
    static void SetUpTestSuite() {
        startServer({.database = "e2e_search",
                     .profiles = {6},
                     .rows =
                         [](SqlQuery& sql) {
                             sql.execute(
                                 "INSERT INTO roles (ID, NAME, PRIVATE_SECTION_ACCESS) VALUES (1, "
                                 "'editor', 'T'), (2, 'reader', 'F')");
                             // User 7 is the liu=7 of the requests. Role 1 in profile 3 opens
                             // private sections and role 2 in profile 4 does not, so lesson 11 at
                             // .2.11 is found while lesson 22 at .2.22 is left out, though both
                             // contain "bone".
                             sql.execute(
                                 "INSERT INTO profile_user_role (USER_ID, PROFILE_ID, ROLE_ID) VALUES "
                                 "(7, 3, 1), (7, 4, 2), (7, 6, 1)");
                         },
                     .beforeStart = [](ServerProcess& server) { writeDocuments(server.indexDir()); },
                     .drain = false});
    }
    // The documents of the file, written into the server's index before it starts.
    static void writeDocuments(const std::filesystem::path& indexDir) {
        // addDocuments below is given no directory, so the index has to be opened here first.
        test::openIndexAt(indexDir);
        std::vector<LessonDocument> documents;
        documents.push_back(lesson("3", "11", ".2.11", "Osteoporosis basics",
                                   "<p>Osteoporosis weakens the <b>bone</b>.</p>", "20240108101500"));
        documents.push_back(
            lesson("4", "21", ".1.21", "Fractures", "<p>A broken bone heals.</p>", "20240106101500"));
        documents.push_back(
            lesson("4", "22", ".2.22", "Private", "<p>A private bone.</p>", "20240107101500"));
        // One document with 1100 distinct words, zzw0q to zzw1099q, gives the prefix search zzw*
        // so many terms to match that it is expected to fail. "bone" is not among them, so the
        // other totals stay as they are.
        std::string many;
        for (int i = 0; i < 1100; ++i) {
            many += "zzw" + std::to_string(i) + "q ";
        }
        documents.push_back(lesson("3", "12", ".1.12", "Many", many, "20240101000000"));
        IndexBuilder::addDocuments(documents);
    }
    static void TearDownTestSuite() { stopServer(); }

    // The query goes into the request line as it is, so the caller has to encode it: a raw space
    // would end the target early. The result is empty when the server closes without answering.
    static std::string search(const std::string& query) {
        return server->request("GET /search?" + query + " HTTP/1.0\r\n\r\n");
    }
};

// Relevance order.
const std::string kBoneBody =
    "total:2\r\npage:1\r\n"
    "1#4#21#alice#20240101080000#20240106101500#.1.21#Fractures\r\n"
    "A broken [{_yElLoW_}]bone[{/_yElLoW_}] heals\r\n"
    "1#3#11#alice#20240101080000#20240108101500#.2.11#Osteoporosis basics\r\n"
    "Osteoporosis weakens the [{_yElLoW_}]bone[{/_yElLoW_}]\r\n";

TEST_F(SearchServerTest, AnswersWithTheXmlHeaderAndTheResultLines) {
    // Sorted newest first; the private lesson of profile 4 stays hidden.
    EXPECT_EQ(search("qll=bone" + kDefaults + "&srt=1"),
              kHeader +
                  "total:2\r\npage:1\r\n"
                  "1#3#11#alice#20240101080000#20240108101500#.2.11#Osteoporosis basics\r\n"
                  "Osteoporosis weakens the [{_yElLoW_}]bone[{/_yElLoW_}]\r\n"
                  "1#4#21#alice#20240101080000#20240106101500#.1.21#Fractures\r\n"
                  "A broken [{_yElLoW_}]bone[{/_yElLoW_}] heals\r\n");
    EXPECT_TRUE(server->waitForLog("INFO  root - /search?qll=bone" + kDefaults + "&srt=1"));
}

// %62 is the letter b, so the text has to be decoded before it is parsed. Lesson 11 has "bone"
// without "broken" and drops out, which leaves a total of 1.
TEST_F(SearchServerTest, DecodesTheQueryText) {
    // "bone AND broken" as the front end encodes it; a raw "+" is a space.
    EXPECT_EQ(search("qll=bone+AND+%62roken" + kDefaults),
              kHeader +
                  "total:1\r\npage:1\r\n"
                  "1#4#21#alice#20240101080000#20240106101500#.1.21#Fractures\r\n"
                  "A [{_yElLoW_}]broken[{/_yElLoW_}] [{_yElLoW_}]bone[{/_yElLoW_}] heals\r\n");
}

TEST_F(SearchServerTest, FailedSearchesEndTheBodyWithEmpty) {
    EXPECT_EQ(search("qll=%28bone" + kDefaults), kHeader + "EMPTY");
    EXPECT_EQ(search("qll=zzw*" + kDefaults), kHeader + "EMPTY");
    EXPECT_TRUE(
        server->waitForLog("WARN  root - An error occurred while processing the search query [zzw*]."));
    // The unclosed parenthesis (%28) ends in the same EMPTY but without this warning. Looking
    // after the later search's warning has arrived gives an earlier one time to show up in the
    // log.
    EXPECT_EQ(server->logText().find("search query [(bone]"), std::string::npos);
}

TEST_F(SearchServerTest, MissingPageOrTimeFrameGetsNoAnswerAtAll) {
    EXPECT_EQ(search("qll=bone&srt=0&dsp=10&typ=0&lub=0&ds=0&liu=7&tf=0"), "");
    EXPECT_EQ(search("qll=bone&srt=0&dsp=10&typ=0&lub=0&pg=x&ds=0&liu=7&tf=0"), "");
    EXPECT_EQ(search("qll=bone&srt=0&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7"), "");
    // tf is present here, yet tf=7 with f_yy alone beside it is refused like a missing one: no
    // bytes, not even the header.
    EXPECT_EQ(search("qll=bone&srt=0&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7&tf=7&f_yy=2024"), "");
    EXPECT_TRUE(
        server->waitForLog("WARN  root - An error took place while processing a request in MainTask:"));
}

TEST_F(SearchServerTest, ParallelSearchesAllGetTheirWholeAnswer) {
    std::vector<std::string> answers;
    std::mutex mutex;
    std::vector<std::thread> clients;
    for (int t = 0; t < 10; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                // The request runs outside the lock; holding it here would send the searches one
                // after another, and nothing would overlap.
                std::string answer = search("qll=bone" + kDefaults);
                std::lock_guard<std::mutex> lock(mutex);
                answers.push_back(answer);
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    ASSERT_EQ(answers.size(), 50u);
    for (const auto& answer : answers) {
        EXPECT_EQ(answer, kHeader + kBoneBody);
    }
}

// Counts matches that don't overlap, as the search resumes behind the last one. The part must not
// be empty, or the position would never advance.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

// A whole answer: header, total, page, and a record and an excerpt line per hit of the page.
bool complete(const std::string& answer, std::size_t pageSize) {
    const std::string prefix = kHeader + "total:";
    if (answer.rfind(prefix, 0) != 0 || answer.size() < 2 || answer.substr(answer.size() - 2) != "\r\n") {
        return false;
    }
    const std::string body = answer.substr(kHeader.size());
    const std::size_t total = std::stoul(body.substr(6));
    // With a total of 120 and a page of 40, 40 hits are shown: 2 + 2 * 40 = 82 line ends and 40
    // records. A total of 0 needs just the two head lines, so a reply from before the lessons are
    // indexed counts as whole too.
    const std::size_t shown = std::min(total, pageSize);
    return occurrences(body, "\r\n") == 2 + 2 * shown && occurrences(body, "\r\n1#6#") == shown;
}

// Keep last: the profile's documents come from the server's own indexing of queued events.
TEST_F(SearchServerTest, SearchesWhileAProfileIsRebuiltGetWholeAnswers) {
    constexpr int kLessons = 120;
    std::string rows;
    for (int i = 0; i < kLessons; ++i) {
        rows += std::string(rows.empty() ? "" : ", ") + "(" + std::to_string(100 + i) +
                ", 1, 0, 'Lesson', '<p>rebuildword number " + std::to_string(i) +
                "</p>', 'alice', 'alice', '2024-01-01 08:00:00', '2024-01-02 09:00:00')";
    }
    database->sql().execute(
        "INSERT INTO infobase_6 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
        "LAST_UPDATE_ON) VALUES " +
        rows);
    // Counted before the event is queued; counted later, a quick rebuild could already be included
    // and the wait below would see no higher number.
    const std::size_t completed = occurrences(server->logText(), "INFO  root - Completed.");
    database->sql().execute(
        "INSERT INTO process_events_queue (GUID, EVENT_TYPE, MESSAGE) VALUES ('rebuild-6', "
        "'REBUILD_PROFILE_INDEXES', 'profile_id=6')");
    // The OK is not taken as the end of the rebuild; the log count decides that. The ASSERT stands
    // before the threads start, because returning with unjoined threads would end the test
    // program.
    ASSERT_EQ(server->request("GET /index_request HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nServer: Veltaro\r\nContent-type: text/plain\r\n\r\nOK");

    std::atomic<bool> rebuilding{true};
    std::vector<std::string> broken;
    std::atomic<int> answers{0};
    std::mutex mutex;
    std::vector<std::thread> clients;
    for (int t = 0; t < 7; ++t) {
        clients.emplace_back([&] {
            while (rebuilding) {
                std::string answer = search("qll=rebuildword" + kDefaults + "&ds=6&dsp=40");
                ++answers;
                if (!complete(answer, 40)) {
                    std::lock_guard<std::mutex> lock(mutex);
                    broken.push_back(answer);
                }
            }
        });
    }
    bool done = false;
    for (int i = 0; i < 1200 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done = occurrences(server->logText(), "INFO  root - Completed.") > completed;
    }
    // The clients are stopped and joined before the ASSERT on done, so a rebuild that exceeds the
    // wait of about a minute (1200 * 50 ms) is reported as an ordinary failure.
    rebuilding = false;
    for (auto& client : clients) {
        client.join();
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(broken.size(), 0u) << (broken.empty() ? "" : broken.front().substr(0, 400));
    // Without a single answer, the empty list of broken ones would prove nothing.
    EXPECT_GT(answers.load(), 0);
    const std::string last = search("qll=rebuildword" + kDefaults + "&ds=6&dsp=40");
    EXPECT_TRUE(complete(last, 40)) << last.substr(0, 400);
    EXPECT_EQ(last.rfind(kHeader + "total:120\r\npage:1\r\n", 0), 0u) << last.substr(0, 400);
    EXPECT_NE(last.find("1#6#100#alice#20240101080000#20240102090000#.1.100#Lesson\r\n"
                        "[{_yElLoW_}]rebuildword[{/_yElLoW_}] number 0\r\n"),
              std::string::npos)
        << last.substr(0, 400);
}

}  // namespace
}  // namespace veltaro
