// The reference run: a random but seeded stream of the events that change the index (lesson
// and comment updates and deletes, moves, label changes, rebuilds of one profile and of all),
// made in the database as the front end makes them and handled by the server's own handlers,
// with searches of every kind after each event through LessonSearch as the server runs them.
// Every answer of the shared searcher (one snapshot per commit, shared by all searches) is
// compared byte for byte with the answer of a reader opened for that search alone and closed
// after it, the lifecycle before the searcher was shared; every newest-first answer must also
// be in order by its own record lines. A second case searches from several threads while the
// events commit and compares the answers where both readers showed the same commit.
//
//   VELTARO_REFERENCE_EVENTS   events of the first case (200); the threaded case runs a third
//   VELTARO_REFERENCE_SEED     the seed of the stream (21)
//   VELTARO_REFERENCE_THREADS  searching threads of the second case (4)
#include "base/ConfigReader.h"
#include "base/VeltaroError.h"
#include "db/BorrowedConnection.h"
#include "events/Event.h"
#include "events/ProcessEventsTask.h"
#include "index/CurrentSearcher.h"
#include "index/IndexBuilder.h"
#include "index/IndexSnapshot.h"
#include "index/LessonSearch.h"
#include "support/ProfileFixture.h"
#include "support/ProfileIndex.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

const std::vector<std::string> kProfiles = {"3", "7"};
const char* const kWords[] = {"network", "router", "switch", "firmware", "flash",   "cable", "signal",
                              "packet",  "driver", "kernel", "module",   "printer", "spool", "queue"};
const char* const kUsers[] = {"1001", "1002", "1003", "1004"};
constexpr int kLabels = 6;

int fromEnvironment(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0' ? fallback : std::atoi(value);
}

// One search as the server makes it from a request's parameters.
struct SearchCase {
    std::string text;
    LessonSearch::Filters filters;
    std::vector<LessonSearch::ProfileAccess> access;
    LessonSearch::Page page;
    std::string name;
};

// Every kind of search: four texts, by relevance and newest first, pages 1 and 5, without a
// filter and with each filter (lub, typ, a ds range, a category), for a user who may see both
// profiles whole and one who sees only what lies below root 1 of profile 7.
std::vector<SearchCase> allSearches() {
    const std::vector<std::string> texts = {"network", "signal cable", "dri*", "firmware OR kernel"};
    std::vector<std::pair<std::string, LessonSearch::Filters>> filters;
    filters.emplace_back("none", LessonSearch::Filters{});
    LessonSearch::Filters lub;
    lub.lastUpdatedBy = "1002";
    filters.emplace_back("lub=1002", lub);
    LessonSearch::Filters typ;
    typ.itemType = "2";
    filters.emplace_back("typ=2", typ);
    LessonSearch::Filters ds;
    ds.modified = std::make_pair(std::string("20200101000000"), std::string("20200110235959"));
    filters.emplace_back("ds=2020-01-01..10", ds);
    LessonSearch::Filters category;
    category.category = "3";
    filters.emplace_back("cl=3", category);
    const std::vector<std::pair<std::string, std::vector<LessonSearch::ProfileAccess>>> users = {
        {"editor", {{"3", true}, {"7", true}}}, {"reader", {{"3", true}, {"7", false}}}};
    std::vector<SearchCase> cases;
    for (const std::string& text : texts) {
        for (const auto& [filterName, filter] : filters) {
            for (const auto& [userName, access] : users) {
                for (bool newestFirst : {false, true}) {
                    for (int number : {1, 5}) {
                        LessonSearch::Page page;
                        page.number = number;
                        page.newestFirst = newestFirst;
                        cases.push_back({text, filter, access, page,
                                         "[" + text + "] " + filterName + " " + userName +
                                             (newestFirst ? " srt=1" : " srt=0") + " page " +
                                             std::to_string(number)});
                    }
                }
            }
        }
    }
    return cases;
}

struct Answer {
    std::string body;
    std::int64_t total = 0;
    std::int64_t version = 0;
};

Answer run(const SearchCase& search, std::shared_ptr<IndexSnapshot> snapshot) {
    Answer answer;
    answer.version = snapshot->version();
    LessonSearch lessonSearch({search.text, search.filters, search.page}, std::move(snapshot));
    std::ostringstream body;
    answer.total = lessonSearch.write(body, search.access);
    answer.body = body.str();
    return answer;
}

// The answer of a reader opened for this search alone, closed when it ends.
Answer fresh(const SearchCase& search) {
    return run(search, IndexSnapshot::open(IndexBuilder::directory(), 0));
}

// Whether the record lines of a newest-first body run from the newest last_modified down.
bool inNewestFirstOrder(const std::string& body) {
    std::istringstream lines(body);
    std::string line;
    std::string previous;
    while (std::getline(lines, line)) {
        const bool lesson = line.rfind("1#", 0) == 0;
        if (!lesson && line.rfind("2#", 0) != 0) {
            continue;
        }
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < (lesson ? 6 : 7); ++i) {
            std::getline(fields, field, '#');
        }
        if (!previous.empty() && field > previous) {
            return false;
        }
        previous = field;
    }
    return true;
}

// The database side of the stream: what the front end writes before it queues each event,
// with a model of the trees so that moves never make a loop and deletes take leaves.
class FrontEnd {
  public:
    FrontEnd(SqlQuery& sql, unsigned seed) : sql_(sql), random_(seed) {}

    void load() {
        test::loadProfileFixture(sql_);
        for (const std::string& profile : kProfiles) {
            sql_.execute("INSERT INTO infobase_" + profile +
                         " (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, "
                         "LAST_UPDATE_ON) VALUES (1, 0, 1, 'Public', '', '1', '1', '2019-01-01 00:00:00', "
                         "'2019-01-01 00:00:00'), (2, 0, 1, 'Private', '', '1', '1', '2019-01-01 00:00:00', "
                         "'2019-01-01 00:00:00')");
            sql_.execute("UPDATE infobase_" + profile + " SET C_C=1");
            ResultSet rows = sql_.executeQuery("SELECT ID, PID FROM infobase_" + profile + " WHERE ID > 2");
            while (rows.next()) {
                parents_[profile][rows.getText("ID")] = rows.getText("PID");
            }
            ResultSet comments = sql_.executeQuery("SELECT ID, LESSON_ID FROM comments_" + profile);
            while (comments.next()) {
                comments_[profile][comments.getText("ID")] = comments.getText("LESSON_ID");
            }
            for (int i = 0; i < (profile == "3" ? 60 : 40); ++i) {
                insertLesson(profile);
            }
            for (int i = 0; i < (profile == "3" ? 90 : 60); ++i) {
                writeComment(profile, std::nullopt);
            }
        }
    }

    // Makes the database change of one random event and returns the event (type, message).
    std::pair<std::string, std::string> next() {
        const std::string profile = kProfiles[pick(kProfiles.size())];
        const int roll = static_cast<int>(pick(100));
        if (roll < 24) {
            const std::string item = anyLesson(profile);
            sql_.execute("UPDATE infobase_" + profile + " SET LABEL=" + SqlQuery::literal(words(1, 3)) +
                         ", LESSON_BODY=" + SqlQuery::literal(html()) + ", LAST_UPDATE_BY='" + user() +
                         "', LAST_UPDATE_ON='" + time() + "' WHERE ID=" + item);
            return lessonEvent("LESSON_UPDATE", profile, item);
        }
        if (roll < 34) {
            return lessonEvent("LESSON_UPDATE", profile, insertLesson(profile));
        }
        if (roll < 42) {
            const std::string item = leaf(profile);
            sql_.execute("DELETE FROM infobase_" + profile + " WHERE ID=" + item);
            sql_.execute("DELETE FROM comments_" + profile + " WHERE LESSON_ID=" + item);
            sql_.execute("DELETE FROM infobase_labels_" + profile + " WHERE LESSON_ID=" + item);
            parents_[profile].erase(item);
            std::erase_if(comments_[profile], [&](const auto& entry) { return entry.second == item; });
            return lessonEvent("LESSON_DELETE", profile, item);
        }
        if (roll < 45) {
            const std::string item = anyLesson(profile);
            const std::string parent = newParent(profile, item);
            sql_.execute("UPDATE infobase_" + profile + " SET PID=" + parent + " WHERE ID=" + item);
            parents_[profile][item] = parent;
            return lessonEvent("LESSON_MOVED", profile, item);
        }
        if (roll < 55) {
            const std::string item = anyLesson(profile);
            writeLabels(profile, item);
            return lessonEvent("UPDATE_ITEM_CATEGORIES", profile, item);
        }
        if (roll < 58) {
            return {"DELETE_LABEL_CATEGORY", "category_id=" + std::to_string(1 + pick(kLabels))};
        }
        if (roll < 78) {
            std::optional<std::string> comment;
            if (!comments_[profile].empty() && pick(3) != 0) {
                comment = anyOf(comments_[profile]).first;
            }
            return {"COMMENT_UPDATE",
                    "profile_id=" + profile + "\ncomment_id=" + writeComment(profile, comment)};
        }
        if (roll < 86 && !comments_[profile].empty()) {
            const auto [comment, lesson] = anyOf(comments_[profile]);
            sql_.execute("DELETE FROM comments_" + profile + " WHERE ID=" + comment);
            comments_[profile].erase(comment);
            return {"COMMENT_DELETE",
                    "profile_id=" + profile + "\nitem_id=" + lesson + "\ncomment_id=" + comment};
        }
        if (roll < 98) {
            // An update of a lesson that the event does not name changes nothing in the index
            // until the next rebuild: these rebuilds have work to do.
            const std::string item = anyLesson(profile);
            sql_.execute("UPDATE infobase_" + profile + " SET LESSON_BODY=" + SqlQuery::literal(html()) +
                         ", LAST_UPDATE_ON='" + time() + "' WHERE ID=" + item);
            return {"REBUILD_PROFILE_INDEXES", "profile_id=" + profile};
        }
        return {"REBUILD_ALL_INDEXES", ""};
    }

  private:
    std::size_t pick(std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
    }

    template <typename Map>
    typename Map::value_type anyOf(const Map& map) {
        auto it = map.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(pick(map.size())));
        return *it;
    }

    std::string words(int least, int most) {
        std::string text;
        const int count = least + static_cast<int>(pick(static_cast<std::size_t>(most - least + 1)));
        for (int i = 0; i < count; ++i) {
            text += (i == 0 ? "" : " ") + std::string(kWords[pick(std::size(kWords))]);
        }
        return text;
    }
    std::string html() { return "<p>" + words(3, 12) + "</p><ul><li>" + words(1, 5) + "</li></ul>"; }
    std::string user() { return kUsers[pick(std::size(kUsers))]; }

    // A time in the first days of 2020 (so the ds range holds some and not others), often
    // the same second as another, so that ties fall back to index order.
    std::string time() {
        const std::size_t minutes = pick(20 * 24 * 6) * 10;
        char text[48];
        std::snprintf(text, sizeof(text), "2020-01-%02zu %02zu:%02zu:00", 1 + minutes / (24 * 60),
                      (minutes / 60) % 24, minutes % 60);
        return text;
    }

    std::string anyLesson(const std::string& profile) { return anyOf(parents_[profile]).first; }

    std::string leaf(const std::string& profile) {
        std::set<std::string> withChildren;
        for (const auto& [id, parent] : parents_[profile]) {
            withChildren.insert(parent);
        }
        std::vector<std::string> leaves;
        for (const auto& [id, parent] : parents_[profile]) {
            if (withChildren.count(id) == 0) {
                leaves.push_back(id);
            }
        }
        return leaves[pick(leaves.size())];
    }

    // A parent for `item` outside its own subtree: a root or another lesson.
    std::string newParent(const std::string& profile, const std::string& item) {
        for (;;) {
            std::string candidate = pick(5) == 0 ? (pick(3) == 0 ? "2" : "1") : anyLesson(profile);
            std::string walk = candidate;
            bool inside = false;
            while (walk != "1" && walk != "2") {
                if (walk == item) {
                    inside = true;
                    break;
                }
                walk = parents_[profile].at(walk);
            }
            if (!inside && candidate != parents_[profile].at(item)) {
                return candidate;
            }
        }
    }

    std::string insertLesson(const std::string& profile) {
        const std::string id = std::to_string(nextId_++);
        const std::string parent =
            parents_[profile].empty() || pick(6) == 0 ? (pick(4) == 0 ? "2" : "1") : anyLesson(profile);
        const std::string stamp = time();
        sql_.execute(
            "INSERT INTO infobase_" + profile +
            " (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, CREATED_ON, LAST_UPDATE_ON) "
            "VALUES (" +
            id + ", " + parent + ", 1, " + SqlQuery::literal(words(1, 3)) + ", " + SqlQuery::literal(html()) +
            ", '" + user() + "', '" + user() + "', '" + stamp + "', '" + stamp + "')");
        parents_[profile][id] = parent;
        writeLabels(profile, id);
        return id;
    }

    void writeLabels(const std::string& profile, const std::string& item) {
        sql_.execute("DELETE FROM infobase_labels_" + profile + " WHERE LESSON_ID=" + item);
        std::set<int> labels;
        for (std::size_t i = pick(4); i > 0; --i) {
            labels.insert(1 + static_cast<int>(pick(kLabels)));
        }
        for (int label : labels) {
            sql_.execute("INSERT INTO infobase_labels_" + profile + " (LESSON_ID, LABEL_ID) VALUES (" + item +
                         ", " + std::to_string(label) + ")");
        }
    }

    // Writes a new comment (none given) or a new text of `comment`; returns its id.
    std::string writeComment(const std::string& profile, const std::optional<std::string>& comment) {
        const std::string stamp = time();
        if (comment) {
            sql_.execute("UPDATE comments_" + profile + " SET POSTED_COMMENT=" + SqlQuery::literal(html()) +
                         ", MODIFIED_DATE_TIME='" + stamp + "' WHERE ID=" + *comment);
            return *comment;
        }
        const std::string id = std::to_string(nextId_++);
        const std::string lesson = anyLesson(profile);
        sql_.execute(
            "INSERT INTO comments_" + profile +
            " (ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, POSTED_DATE_TIME, MODIFIED_DATE_TIME) VALUES (" +
            id + ", " + lesson + ", '" + user() + "', " + SqlQuery::literal(html()) + ", '" + stamp + "', '" +
            stamp + "')");
        comments_[profile][id] = lesson;
        return id;
    }

    static std::pair<std::string, std::string> lessonEvent(const std::string& type,
                                                           const std::string& profile,
                                                           const std::string& item) {
        return {type, "profile_id=" + profile + "\nitem_id=" + item};
    }

    SqlQuery& sql_;
    std::mt19937 random_;
    int nextId_ = 100;
    // Lesson id -> parent id (1 and 2 are the roots), and comment id -> lesson id, per profile.
    std::map<std::string, std::map<std::string, std::string>> parents_;
    std::map<std::string, std::map<std::string, std::string>> comments_;
};

// Runs the event through the server's dispatch table on the "default" connection, as the
// event task does. A handler's failure is the event's failure; the stream goes on.
bool handle(const std::string& type, const std::string& message) {
    Event event;
    event.load("reference", type, message, "2026-12-21 10:00:00");
    for (const ProcessEventsTask::Route& route : ProcessEventsTask::dispatchTable()) {
        if (route.eventType == type) {
            BorrowedConnection connection("default");
            try {
                route.handler(event, *connection);
                return true;
            } catch (const VeltaroError&) {
                return false;
            }
        }
    }
    ADD_FAILURE() << "no handler for " << type;
    return false;
}

class ReferenceRunTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        database = new test::TestDatabase("reference", {3, 7, 12});
        database->configure();
        indexDir = new test::TempDir("reference-index");
        test::openIndexAt(indexDir->path());
        seed = static_cast<unsigned>(fromEnvironment("VELTARO_REFERENCE_SEED", 21));
        frontEnd = new FrontEnd(database->sql(), seed);
        frontEnd->load();
        ASSERT_TRUE(handle("REBUILD_ALL_INDEXES", ""));
    }
    static void TearDownTestSuite() {
        delete frontEnd;
        frontEnd = nullptr;
        CurrentSearcher::resetForTests();
        delete indexDir;
        indexDir = nullptr;
        delete database;
        database = nullptr;
    }

    static test::TestDatabase* database;
    static test::TempDir* indexDir;
    static FrontEnd* frontEnd;
    static unsigned seed;
};
test::TestDatabase* ReferenceRunTest::database = nullptr;
test::TempDir* ReferenceRunTest::indexDir = nullptr;
FrontEnd* ReferenceRunTest::frontEnd = nullptr;
unsigned ReferenceRunTest::seed = 0;

// Mismatches are counted; the first few are shown whole.
class Mismatches {
  public:
    void record(const std::string& what, const std::string& shared, const std::string& reference) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (++count_ <= 5) {
            ADD_FAILURE() << what << "\n--- shared\n"
                          << shared.substr(0, 1500) << "\n--- reference\n"
                          << reference.substr(0, 1500);
        }
    }
    long count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

  private:
    mutable std::mutex mutex_;
    long count_ = 0;
};

TEST_F(ReferenceRunTest, EverySharedAnswerEqualsAFreshReadersAfterEachEvent) {
    const int events = fromEnvironment("VELTARO_REFERENCE_EVENTS", 200);
    const std::vector<SearchCase> searches = allSearches();
    std::mt19937 choose(seed + 1);
    Mismatches mismatches;
    long compared = 0;
    std::map<std::string, int> handled;
    int failed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int number = 1; number <= events; ++number) {
        const auto [type, message] = frontEnd->next();
        if (handle(type, message)) {
            ++handled[type];
        } else {
            ++failed;
        }
        // Every kind with the first text, and a random sample of all the others.
        std::vector<std::size_t> chosen;
        for (std::size_t i = 0; i < searches.size() && searches[i].text == searches[0].text; ++i) {
            if (searches[i].name.find(" none ") != std::string::npos) {
                chosen.push_back(i);
            }
        }
        for (int i = 0; i < 16; ++i) {
            chosen.push_back(std::uniform_int_distribution<std::size_t>(0, searches.size() - 1)(choose));
        }
        for (std::size_t index : chosen) {
            const SearchCase& search = searches[index];
            // The shared snapshot, as the server searches.
            LessonSearch lessonSearch({search.text, search.filters, search.page});
            std::ostringstream body;
            const std::int64_t total = lessonSearch.write(body, search.access);
            const Answer reference = fresh(search);
            ++compared;
            const std::string what =
                "event " + std::to_string(number) + " (" + type + " " + message + "): " + search.name;
            if (body.str() != reference.body || total != reference.total) {
                mismatches.record(what, body.str(), reference.body);
            } else if (search.page.newestFirst && !inNewestFirstOrder(body.str())) {
                mismatches.record(what + ": out of order", body.str(), reference.body);
            }
        }
        if (mismatches.count() >= 20) {
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "reference run: seed " << seed << ", " << events << " events (" << failed << " failed:";
    for (const auto& [type, count] : handled) {
        std::cout << " " << type << " " << count;
    }
    std::cout << "), " << compared << " searches compared, " << mismatches.count() << " mismatches, "
              << seconds << " s\n";
    EXPECT_EQ(mismatches.count(), 0);
    // The stream took every kind of event, and most of them succeeded.
    EXPECT_LT(failed, events / 10 + 1);
}

TEST_F(ReferenceRunTest, SearchesFromSeveralThreadsWhileEventsCommitEqualAFreshReaders) {
    const int events = std::max(1, fromEnvironment("VELTARO_REFERENCE_EVENTS", 200) / 3);
    const std::vector<SearchCase> searches = allSearches();
    const int kThreads = std::max(1, fromEnvironment("VELTARO_REFERENCE_THREADS", 4));
    std::atomic<bool> done{false};
    std::atomic<long> compared{0};
    std::atomic<long> otherCommit{0};
    std::atomic<long> readPastEof{0};
    // The most readers one shared snapshot lent at once: above 1, searches ran on readers of
    // their own of one commit.
    std::atomic<std::size_t> mostReaders{0};
    Mismatches mismatches;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 choose(seed + 100 + static_cast<unsigned>(t));
            while (!done.load()) {
                const SearchCase& search =
                    searches[std::uniform_int_distribution<std::size_t>(0, searches.size() - 1)(choose)];
                try {
                    std::shared_ptr<IndexSnapshot> snapshot = CurrentSearcher::acquire();
                    const Answer shared = run(search, snapshot);
                    std::size_t readers = snapshot->readerCount();
                    snapshot.reset();
                    for (std::size_t most = mostReaders.load(); readers > most;) {
                        mostReaders.compare_exchange_weak(most, readers);
                    }
                    const Answer reference = fresh(search);
                    if (search.page.newestFirst && !inNewestFirstOrder(shared.body)) {
                        mismatches.record(search.name + ": out of order", shared.body, reference.body);
                    }
                    if (shared.version != reference.version) {
                        ++otherCommit;
                        continue;
                    }
                    ++compared;
                    if (shared.body != reference.body || shared.total != reference.total) {
                        mismatches.record(search.name + " at version " + std::to_string(shared.version),
                                          shared.body, reference.body);
                    }
                } catch (const VeltaroError& error) {
                    // CLucene 2.3 now and then reads a reader opened during a commit past the
                    // end of a file, a reader opened for one search as well as a shared one;
                    // such a search fails whole and is counted apart. Any other failure counts.
                    if (std::string(error.what()) == "read past EOF") {
                        ++readPastEof;
                    } else {
                        mismatches.record(search.name + ": " + error.what(), "", "");
                    }
                }
            }
        });
    }
    const auto start = std::chrono::steady_clock::now();
    int failed = 0;
    for (int number = 1; number <= events; ++number) {
        const auto [type, message] = frontEnd->next();
        failed += handle(type, message) ? 0 : 1;
    }
    // A quiet moment at the end, so that the last commit is compared too.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    done = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "threaded reference run: seed " << seed << ", " << events << " events (" << failed
              << " failed), " << kThreads << " threads, " << compared.load() << " searches compared, "
              << otherCommit.load() << " skipped (a commit between the two opens), " << mostReaders.load()
              << " readers at most in one shared snapshot, " << readPastEof.load()
              << " failed with \"read past EOF\", " << mismatches.count() << " mismatches, " << seconds
              << " s\n";
    EXPECT_EQ(mismatches.count(), 0);
    EXPECT_GT(compared.load(), 0);
    if (kThreads > 1) {
        EXPECT_GT(mostReaders.load(), 1u);
    }
}

}  // namespace
}  // namespace veltaro
