// The index steps of single events against the real binary when the machine fails them: the
// server killed with SIGKILL at random moments of a move of some hundred lessons, and the index
// on a small file system of its own (a tmpfs mounted by the test) with a few KB to tens of KB
// left while a lesson is updated or a section moves from the public into the private part.
// After each fault every stored document is compared, field by field, with what the database
// says: nothing lost, nothing doubled, every location the tree's.
#include "db/SqlQuery.h"
#include "index/FoundDocuments.h"
#include "index/IndexBuilder.h"
#include "support/EventQueue.h"
#include "support/LogText.h"
#include "support/ProfileIndex.h"
#include "support/ServerAnswers.h"
#include "support/ServerProcess.h"
#include "support/ServerSuite.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::countOf;
using test::Fields;
using test::ServerProcess;

using test::kXmlHeader;
// A full disk is a fault of the machine: the event fails and stays queued, to be tried again.
const std::string kEventFailed =
    "WARN  root - The search index could not be written, so the following event stays in the queue";

// Profile 5: section 10 below root 1 holds 20 sections (100-119) of 14 lessons each (1000-1279),
// the first 60 of them with a comment; section 220 below root 1 holds the five "wanderer"
// lessons 500-504 with a comment on 500; lesson 600 lies below root 1; section 11 lies below root 2 (the
// private part).
constexpr int kProfile = 5;
constexpr int kSubsections = 20;
constexpr int kPerSubsection = 14;
constexpr int kComments = 60;
constexpr int kMoved = 1 + kSubsections + kSubsections * kPerSubsection;  // nodes of section 10

std::string search(const std::string& text, int user) {
    return "GET /search?qll=" + text + "&srt=0&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=" + std::to_string(user) +
           "&tf=0 HTTP/1.0\r\n\r\n";
}

// "total:N" of an answer, or -1.
long totalOf(const std::string& answer) {
    const std::string marker = kXmlHeader + "total:";
    if (answer.rfind(marker, 0) != 0) {
        return -1;
    }
    return std::strtol(answer.c_str() + marker.size(), nullptr, 10);
}

class IndexStepTest : public test::ServerSuite<IndexStepTest> {
  protected:
    static void SetUpTestSuite() {
        layOutServer({.database = "e2e_indexstep",
                      .profiles = {kProfile},
                      .rows = [](SqlQuery&) { loadFixture(); },
                      .guidPrefix = "indexstep-",
                      .queued = {{"REBUILD_PROFILE_INDEXES", "profile_id=5"}},
                      .drainTimeout = 300s,
                      .openIndex = true});
        // The index on a tmpfs of its own where that can be mounted (the full-disk cases need
        // it; the kill rounds run either way).
        const std::string mount =
            "mount -t tmpfs -o size=32m tmpfs '" + server->indexDir().string() + "' 2>/dev/null";
        mounted = std::system(mount.c_str()) == 0;
        running->start();
        if (HasFatalFailure()) {
            return;
        }
        baseline = storedDocuments();
        // Section 10's nodes, 11, 220 and its five lessons, lesson 600, and the comments.
        ASSERT_EQ(baseline.size(), static_cast<std::size_t>(kMoved + 1 + 6 + 1 + kComments + 1));
    }
    static void TearDownTestSuite() {
        if (server) {
            server->stopIfRunning();
            if (mounted) {
                [[maybe_unused]] int status =
                    std::system(("umount -l '" + server->indexDir().string() + "'").c_str());
            }
        }
        stopServer();
    }

    static void loadFixture() {
        SqlQuery& sql = database->sql();
        sql.execute("INSERT INTO profiles (ID, NAME, STATUS) VALUES (5, 'Moves', 'ACTIVE')");
        sql.execute(
            "INSERT INTO roles (ID, NAME, PRIVATE_SECTION_ACCESS) VALUES (1, 'editor', 'T'), (2, 'reader', "
            "'F')");
        sql.execute(
            "INSERT INTO profile_user_role (USER_ID, PROFILE_ID, ROLE_ID) VALUES (7, 5, 1), (8, 5, 2)");
        std::string rows;
        auto add = [&](int id, int parent, int children, const std::string& word) {
            rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(id) + "," +
                    std::to_string(parent) + "," + std::to_string(children) + ",'Lesson " +
                    std::to_string(id) + "','<p>A " + word + " lesson, number " + std::to_string(id) +
                    ".</p>','1001','1002','2024-01-01 10:00:00','2024-01-02 10:00:00')";
        };
        add(10, 1, kSubsections, "moving");
        add(11, 2, 0, "private");
        add(220, 1, 5, "section");
        int next = 1000;
        for (int s = 0; s < kSubsections; ++s) {
            add(100 + s, 10, kPerSubsection, "moving");
            for (int k = 0; k < kPerSubsection; ++k) {
                add(next++, 100 + s, 0, "moving");
            }
        }
        for (int id = 500; id <= 504; ++id) {
            add(id, 220, 0, "wanderer");
        }
        add(600, 1, 0, "updated");
        sql.execute(
            "INSERT INTO infobase_5 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, "
            "CREATED_ON, "
            "LAST_UPDATE_ON) VALUES " +
            rows);
        rows.clear();
        auto comment = [&](int id, int lesson) {
            rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(id) + "," +
                    std::to_string(lesson) + ",'1003','<p>a comment on " + std::to_string(lesson) +
                    "</p>','2024-02-01 10:00:00','2024-02-01 10:00:00')";
        };
        for (int c = 0; c < kComments; ++c) {
            comment(9000 + c, 1000 + c);
        }
        comment(9500, 500);
        sql.execute(
            "INSERT INTO comments_5 (ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, POSTED_DATE_TIME, "
            "MODIFIED_DATE_TIME) VALUES " +
            rows);
        sql.execute(
            "INSERT INTO infobase_labels_5 (LESSON_ID, LABEL_ID) VALUES (500, 45), (501, 45), (501, 46)");
    }

    // Every stored document of the profile by "L<item>" / "C<item>/<comment>", all fields; a
    // key met twice gets "#2".
    static std::map<std::string, Fields> storedDocuments() {
        std::map<std::string, Fields> all;
        FoundDocuments found = IndexBuilder::findDocuments({{"profile_id", std::to_string(kProfile)}});
        for (std::size_t i = 0; i < found.size(); ++i) {
            Fields fields = test::fieldsOf(found.document(i));
            std::string key = fields["item_type"] == "1"
                                  ? "L" + fields["item_id"]
                                  : "C" + fields["item_id"] + "/" + fields["comment_id"];
            while (all.count(key)) {
                key += "#2";
            }
            all.emplace(key, std::move(fields));
        }
        return all;
    }

    // The location of every node as the tree table says (parent's location + "." + id).
    static std::map<std::string, std::string> treeLocations() {
        std::map<std::string, std::string> parents;
        ResultSet rows = database->sql().executeQuery("SELECT ID, PID FROM infobase_5");
        while (rows.next()) {
            parents[rows.getText("ID")] = rows.getText("PID");
        }
        std::map<std::string, std::string> locations;
        for (const auto& [id, parent] : parents) {
            std::string location = "." + id;
            std::string up = parent;
            while (up != "1" && up != "2") {
                location = "." + up + location;
                up = parents.at(up);
            }
            locations[id] = "." + up + location;
        }
        return locations;
    }

    // The baseline documents with each node_location the tree's.
    static std::map<std::string, Fields> expectedDocuments() {
        const std::map<std::string, std::string> locations = treeLocations();
        std::map<std::string, Fields> expected = baseline;
        for (auto& [key, fields] : expected) {
            fields["node_location"] = locations.at(fields["item_id"]);
        }
        return expected;
    }

    // What differs between the index and the expectation: lost, doubled or unknown keys and
    // documents with other fields.
    struct Difference {
        std::size_t lost = 0, doubled = 0, wrong = 0;
        std::string first;
        std::set<std::string> keys;  // of every document that differs
        bool none() const { return lost == 0 && doubled == 0 && wrong == 0; }
    };
    static Difference compare(const std::map<std::string, Fields>& expected) {
        const std::map<std::string, Fields> stored = storedDocuments();
        Difference difference;
        for (const auto& [key, fields] : expected) {
            auto found = stored.find(key);
            if (found == stored.end()) {
                ++difference.lost;
                difference.keys.insert(key);
                difference.first = difference.first.empty() ? "lost " + key : difference.first;
            } else if (found->second != fields) {
                ++difference.wrong;
                difference.keys.insert(key);
                difference.first = difference.first.empty() ? key + " at " + found->second.at("node_location")
                                                            : difference.first;
            }
        }
        for (const auto& [key, fields] : stored) {
            if (expected.count(key) == 0) {
                ++difference.doubled;
                difference.keys.insert(key);
                difference.first = difference.first.empty() ? "more " + key : difference.first;
            }
        }
        return difference;
    }

    static bool waitForLog(std::size_t from, const std::string& part, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (countOf(logFrom(from), part) > 0) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Fills the index's file system, then gives back `free` bytes (rounded to its blocks).
    static void fillLeaving(std::size_t free) {
        const fs::path filler = server->indexDir() / "filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(65536, 'x');
        off_t size = 0;
        for (;;) {
            const ssize_t written = ::write(fd, block.data(), block.size());
            if (written <= 0) {
                break;
            }
            size += written;
        }
        ASSERT_EQ(::ftruncate(fd, size - static_cast<off_t>(free)), 0);
        ::close(fd);
    }
    static void freeDisk() { fs::remove(server->indexDir() / "filler"); }
    static std::size_t freeBytes() {
        struct statvfs facts {};
        ::statvfs(server->indexDir().c_str(), &facts);
        return facts.f_bavail * facts.f_bsize;
    }

    static inline bool mounted = false;
    static inline std::map<std::string, Fields> baseline;
};

// Section 10 (281 nodes, 60 comments) moves between root 1 and the private section 11, and the
// server is killed with SIGKILL at a random moment of the move's work (its 2 s pause, the
// documents, the stored locations), then started again to finish the queue. Rounds:
// VELTARO_MOVE_KILL_ROUNDS (4 by default).
TEST_F(IndexStepTest, MovesKilledAtAnyMomentLoseNothing) {
    const char* setting = std::getenv("VELTARO_MOVE_KILL_ROUNDS");
    const int rounds = setting != nullptr ? std::atoi(setting) : 4;
    const char* seedSetting = std::getenv("VELTARO_MOVE_KILL_SEED");
    const unsigned seed =
        seedSetting != nullptr ? static_cast<unsigned>(std::atol(seedSetting)) : std::random_device{}();
    std::cout << "kill rounds: " << rounds << ", seed " << seed << "\n";
    std::mt19937 random(seed);

    // One move without a kill, to learn how long it takes.
    int parent = 11;
    database->sql().execute("UPDATE infobase_5 SET PID=11 WHERE ID=10");
    const auto began = std::chrono::steady_clock::now();
    events->add("LESSON_MOVED", "profile_id=5\nitem_id=10");
    ASSERT_TRUE(events->drain(*server)) << server->logText();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    Difference first = compare(expectedDocuments());
    ASSERT_TRUE(first.none()) << first.first;
    std::cout << "one move of " << kMoved << " nodes: " << took.count() << " ms\n";

    // A document lost in one round stays lost in the next: each round counts what it adds.
    std::set<std::string> differing;
    std::size_t roundsWithLoss = 0;
    for (int round = 0; round < rounds; ++round) {
        parent = parent == 11 ? 1 : 11;
        database->sql().execute("UPDATE infobase_5 SET PID=" + std::to_string(parent) + " WHERE ID=10");
        events->add("LESSON_MOVED", "profile_id=5\nitem_id=10");
        const std::size_t from = server->logText().size();
        server->request("GET /index_request HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(waitForLog(from, "Event [LESSON_MOVED] received", 30s)) << logFrom(from);
        std::uniform_int_distribution<long> moment(1500, took.count() + 200);
        const long at = moment(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(at));
        server->kill();
        server->start();
        ASSERT_TRUE(events->drain(*server)) << logFrom(from);
        const Difference difference = compare(expectedDocuments());
        std::size_t added = 0;
        for (const std::string& key : difference.keys) {
            added += differing.insert(key).second ? 1 : 0;
        }
        if (added > 0) {
            ++roundsWithLoss;
            std::cout << "round " << round << ", killed " << at << " ms after the event began: " << added
                      << " more documents differ (" << difference.lost << " lost, " << difference.doubled
                      << " doubled, " << difference.wrong << " elsewhere in all; " << difference.first
                      << ")\n";
        }
    }
    std::cout << rounds << " kill rounds: " << roundsWithLoss << " of them lost or changed documents, "
              << differing.size() << " documents in all\n";
    EXPECT_EQ(roundsWithLoss, 0u);
    // Back below root 1 for the cases below.
    if (parent != 1) {
        database->sql().execute("UPDATE infobase_5 SET PID=1 WHERE ID=10");
        events->add("LESSON_MOVED", "profile_id=5\nitem_id=10");
        ASSERT_TRUE(events->drain(*server));
    }
    EXPECT_TRUE(compare(expectedDocuments()).none());
}

// A lesson update that the disk cannot take (16, 24 and 32 KB left, a body of some 60 KB)
// fails its event and leaves the committed document as it was, or, when the failure comes
// after the commit, the new one: never none, never two. Once space returns the update works.
TEST_F(IndexStepTest, AnUpdateOnAFullDiskKeepsTheCommittedDocument) {
    if (!mounted) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here; the full disk is not tested";
    }
    int round = 0;
    for (std::size_t free : {16u * 1024, 24u * 1024, 32u * 1024}) {
        SCOPED_TRACE(free);
        ++round;
        std::string body = "<p>";
        for (int word = 0; word < 6000; ++word) {
            body += "w" + std::to_string(round) + "x" + std::to_string(word) + " ";
        }
        body += "</p>";
        const std::string label = "Updated " + std::to_string(round);
        database->sql().execute("UPDATE infobase_5 SET LABEL=?, LESSON_BODY=? WHERE ID=600", {label, body});
        fillLeaving(free);
        std::cout << "free before the update: " << freeBytes() << " bytes\n";
        const std::size_t from = server->logText().size();
        events->add("LESSON_UPDATE", "profile_id=5\nitem_id=600");
        server->request("GET /index_request HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(waitForLog(from, kEventFailed, 60s)) << logFrom(from);
        EXPECT_EQ(countOf(logFrom(from), "ERROR root"), 0u) << logFrom(from);

        std::map<std::string, Fields> stored = storedDocuments();
        ASSERT_EQ(stored.count("L600"), 1u);
        EXPECT_EQ(stored.count("L600#2"), 0u);
        if (stored.at("L600").at("body_label") != label) {
            EXPECT_EQ(stored.at("L600"), baseline.at("L600"));
        } else {
            std::cout << "at " << free << " bytes free the update failed after its commit\n";
        }
        stored.erase("L600");
        std::map<std::string, Fields> others = expectedDocuments();
        others.erase("L600");
        EXPECT_EQ(stored, others);

        freeDisk();
        events->add("LESSON_UPDATE", "profile_id=5\nitem_id=600");
        ASSERT_TRUE(events->drain(*server)) << logFrom(from);
        stored = storedDocuments();
        ASSERT_EQ(stored.count("L600"), 1u);
        EXPECT_EQ(stored.at("L600").at("body_label"), label) << logFrom(from);
        baseline["L600"] = stored.at("L600");
        EXPECT_TRUE(compare(expectedDocuments()).none());
    }
}

// Section 220 (five lessons, one comment) moves from root 1 into the private section 11 while
// the disk is full (0 and 16 KB left): the event fails, and index and tree table keep the old
// state together — a user without private access still finds the lessons, as the table says
// they are public. Once space returns and the move runs again, only users with private access
// find them.
TEST_F(IndexStepTest, AMoveIntoThePrivatePartOnAFullDiskKeepsTheOldStateWhole) {
    if (!mounted) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here; the full disk is not tested";
    }
    ASSERT_EQ(totalOf(server->request(search("wanderer", 8))), 5);
    for (std::size_t free : {0u, 16u * 1024}) {
        SCOPED_TRACE(free);
        database->sql().execute("UPDATE infobase_5 SET PID=11 WHERE ID=220");
        fillLeaving(free);
        const std::size_t from = server->logText().size();
        events->add("LESSON_MOVED", "profile_id=5\nitem_id=220");
        server->request("GET /index_request HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(waitForLog(from, kEventFailed, 60s)) << logFrom(from);
        EXPECT_EQ(countOf(logFrom(from), "ERROR root"), 0u) << logFrom(from);
        // The documents did not move, nor did the stored locations.
        std::map<std::string, std::string> loc;
        ResultSet rows =
            database->sql().executeQuery("SELECT ID, LOC FROM infobase_5 WHERE ID IN (220, 500, 504)");
        while (rows.next()) {
            loc[rows.getText("ID")] = rows.getText("LOC");
        }
        EXPECT_EQ(loc["220"], ".1.220");
        EXPECT_EQ(loc["504"], ".1.220.504");
        const std::map<std::string, Fields> stored = storedDocuments();
        for (const char* key : {"L220", "L500", "L504", "C500/9500"}) {
            EXPECT_EQ(stored.at(key), baseline.at(key)) << key;
        }
        EXPECT_EQ(totalOf(server->request(search("wanderer", 8))), 5);

        freeDisk();
        database->sql().execute("UPDATE infobase_5 SET PID=1 WHERE ID=220");
        // The queue may still hold the failed row (a full disk keeps it); it is a no-op now.
        ASSERT_TRUE(events->drain(*server)) << logFrom(from);
    }

    database->sql().execute("UPDATE infobase_5 SET PID=11 WHERE ID=220");
    events->add("LESSON_MOVED", "profile_id=5\nitem_id=220");
    ASSERT_TRUE(events->drain(*server));
    EXPECT_TRUE(compare(expectedDocuments()).none());
    EXPECT_EQ(totalOf(server->request(search("wanderer", 8))), 0);
    EXPECT_EQ(totalOf(server->request(search("wanderer", 7))), 5);
}

// The label events on a full disk (0 and 16 KB left): UPDATE_ITEM_CATEGORIES and
// DELETE_LABEL_CATEGORY fail their event and leave the documents as they were; once space
// returns and the events run again, the documents carry the labels the database names, also
// where the first run had already deleted the label's rows.
TEST_F(IndexStepTest, LabelChangesOnAFullDiskFailTheirEventAndFinishWhenRunAgain) {
    if (!mounted) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here; the full disk is not tested";
    }
    auto categories = [](const std::string& key) { return storedDocuments().at(key).at("category_ids"); };
    ASSERT_EQ(categories("L500"), "45");
    ASSERT_EQ(categories("C500/9500"), "45");
    ASSERT_EQ(categories("L501"), "45 46");
    database->sql().execute("INSERT INTO infobase_labels_5 (LESSON_ID, LABEL_ID) VALUES (600, 44)");
    struct Case {
        std::string type, message;
    };
    const Case cases[] = {{"UPDATE_ITEM_CATEGORIES", "profile_id=5\nitem_id=600"},
                          {"DELETE_LABEL_CATEGORY", "category_id=45"}};
    for (std::size_t free : {0u, 16u * 1024}) {
        // A full disk keeps the event, and it is done once space returns: each round puts label
        // 45 back on its lessons first, so that the removal has documents to rewrite.
        database->sql().execute("DELETE FROM infobase_labels_5 WHERE LABEL_ID=45");
        database->sql().execute(
            "INSERT INTO infobase_labels_5 (LESSON_ID, LABEL_ID) VALUES (500, 45), (501, 45)");
        for (const char* item : {"500", "501"}) {
            events->add("UPDATE_ITEM_CATEGORIES", std::string("profile_id=5\nitem_id=") + item);
        }
        ASSERT_TRUE(events->drain(*server));
        ASSERT_EQ(categories("L501"), "45 46");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.type + " with " + std::to_string(free) + " bytes free");
            const std::map<std::string, Fields> before = storedDocuments();
            fillLeaving(free);
            const std::size_t from = server->logText().size();
            events->add(c.type, c.message);
            server->request("GET /index_request HTTP/1.0\r\n\r\n");
            ASSERT_TRUE(waitForLog(from, kEventFailed, 60s)) << logFrom(from);
            EXPECT_EQ(countOf(logFrom(from), "ERROR root"), 0u) << logFrom(from);
            EXPECT_EQ(storedDocuments(), before);
            freeDisk();
            ASSERT_TRUE(events->drain(*server)) << logFrom(from);
        }
    }
    for (const Case& c : cases) {
        events->add(c.type, c.message);
    }
    ASSERT_TRUE(events->drain(*server));
    EXPECT_EQ(categories("L600"), "44");
    EXPECT_EQ(categories("L500"), "0");
    EXPECT_EQ(categories("C500/9500"), "0");
    EXPECT_EQ(categories("L501"), "46");
}

}  // namespace
}  // namespace veltaro
