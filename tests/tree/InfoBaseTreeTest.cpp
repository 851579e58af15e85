#include "db/BorrowedConnection.h"
#include "support/Failure.h"
#include "support/TestDatabase.h"
#include "tree/InfoBaseTree.h"
#include "tree/LocationUtility.h"
#include "tree/NodeValueCollector.h"

#include <gtest/gtest.h>

#include <functional>

namespace veltaro {
namespace {

using test::failureOf;

// Profile 3, a sound tree under both roots:
//   1 ── 5 ── 17 ── 21
//   │    └─── 18 (C_C 0, yet 19 hangs below it)
//   └─── 6
//   2 ── 40 ── 41
// and broken nodes: 90 whose parent 91 is missing, 70 its own parent, 71 <-> 72, 80 without
// a parent, 95 with a negative parent id.
// Profile 4: a cycle through root 1 (1 -> 11 -> 12 -> 1), root 2 its own parent, node 17
// directly under root 1. Profile 5: a negative id below root 1.
const char* const kTree3 =
    "INSERT INTO infobase_3 (ID, PID, C_C) VALUES "
    "(1, 0, 1), (2, 0, 1), (5, 1, 1), (6, 1, 0), (17, 5, 1), (18, 5, 0), (19, 18, 0), (21, 17, 0), "
    "(40, 2, 1), (41, 40, 0), (90, 91, 0), (70, 70, 1), (71, 72, 0), (72, 71, 0), (80, NULL, 0), "
    "(95, -3, 0)";
const char* const kTree4 =
    "INSERT INTO infobase_4 (ID, PID, C_C) VALUES (1, 12, 1), (11, 1, 1), (12, 11, 1), (2, 2, 1), (17, 1, 0)";
const char* const kTree5 = "INSERT INTO infobase_5 (ID, PID, C_C) VALUES (1, 0, 1), (-7, 1, 1)";

test::TestDatabase* database = nullptr;

// One database for the whole file: the connection manager keeps its connections (and their
// database) for the life of the process, so every suite of this file must share it.
class TreeDatabase : public ::testing::Environment {
  public:
    void SetUp() override {
        database = new test::TestDatabase("tree", {3, 4, 5});
        database->configure();
        database->sql().execute(kTree3);
        database->sql().execute(kTree4);
        database->sql().execute(kTree5);
    }
    void TearDown() override {
        delete database;
        database = nullptr;
    }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new TreeDatabase);

class InfoBaseTreeTest : public ::testing::Test {
  protected:
    // The server's count of SELECT statements run on this thread's connection `name`.
    static long long selects(const std::string& name) {
        BorrowedConnection connection(name);
        ResultSet rows = connection->executeQuery("SHOW SESSION STATUS LIKE 'Com_select'");
        rows.next();
        return std::stoll(rows.getText("Value"));
    }

    // Runs `action`, returning the number of SELECTs it sent over `name`.
    static long long selectsDuring(const std::string& name, const std::function<void()>& action) {
        long long before = selects(name);
        action();
        return selects(name) - before;
    }

    // Both walk connections are free again: a borrowing in this thread succeeds.
    static void expectConnectionsGivenBack() {
        EXPECT_NO_THROW(BorrowedConnection("parentsbranch"));
        EXPECT_NO_THROW(BorrowedConnection("infobase"));
    }
};

DecimalId nodeId(const std::string& text) {
    return DecimalId(text, "node id");
}

DecimalId profileId(const std::string& text) {
    return DecimalId(text, "profile id");
}

// A processor that offers no columns, whatever is added.
class ColumnlessProcessor : public NodeProcessor {
  public:
    std::vector<std::string> getDbFieldNames() const override { return {}; }
    std::string getProfileID() const override { return "3"; }
    void addDbFieldName(const std::string&) override {}
    void processNode(const ResultSet&) override { ++handed; }
    void setProfileID(const std::string&) override {}
    int handed = 0;
};

struct LocationCase {
    std::string node;
    std::string profile;
    std::string location;
    long long queries;  // one per node below the root
};
void PrintTo(const LocationCase& c, std::ostream* out) {
    *out << c.profile << "#" << c.node;
}

class LocationTest : public InfoBaseTreeTest, public ::testing::WithParamInterface<LocationCase> {};

TEST_P(LocationTest, ComputesThePathFromTheRootWithOneQueryPerNodeBelowIt) {
    const LocationCase& c = GetParam();
    std::string location;
    long long queries = selectsDuring("parentsbranch", [&] {
        location = LocationUtility::computeLocation(nodeId(c.node), profileId(c.profile));
    });
    EXPECT_EQ(location, c.location);
    EXPECT_EQ(queries, c.queries);
}

INSTANTIATE_TEST_SUITE_P(
    Tree, LocationTest,
    ::testing::Values(LocationCase{"1", "3", ".1", 0}, LocationCase{"2", "3", ".2", 0},
                      LocationCase{"40", "3", ".2.40", 1}, LocationCase{"5", "3", ".1.5", 1},
                      LocationCase{"17", "3", ".1.5.17", 2}, LocationCase{"21", "3", ".1.5.17.21", 3},
                      LocationCase{"19", "3", ".1.5.18.19", 3}, LocationCase{"17", "4", ".1.17", 1}));

TEST_F(InfoBaseTreeTest, WalkUpHandsTheStartNodeFirstAndNeverTheRoot) {
    NodeValueCollector ids("ID");
    ids.addDbFieldName("C_C");
    InfoBaseTree::walkUpToRoot(ids, nodeId("21"), profileId("3"));
    EXPECT_EQ(ids.getValues(), (std::vector<std::string>{"21", "17", "5"}));
    // The walk added the column it follows.
    EXPECT_EQ(ids.getDbFieldNames(), (std::vector<std::string>{"C_C", "ID", "PID"}));

    EXPECT_EQ(InfoBaseTree::getParentIds(nodeId("21"), profileId("3")),
              (std::vector<std::string>{"17", "5", "1"}));
    EXPECT_EQ(InfoBaseTree::getParentIds(nodeId("6"), profileId("3")), (std::vector<std::string>{"1"}));
    EXPECT_TRUE(InfoBaseTree::getParentIds(nodeId("2"), profileId("3")).empty());
    // Only the exact texts "1" and "2" are roots; "01" is looked up as a node (and found as 1,
    // whose parent 0 does not exist).
    EXPECT_EQ(failureOf([] { InfoBaseTree::getParentIds(nodeId("01"), profileId("3")); }),
              "Was not able to reach the parent id of 1 or 2.");
}

TEST_F(InfoBaseTreeTest, WalkUpFailures) {
    struct Case {
        std::string node;
        std::string message;
        std::vector<std::string> collected;  // values handed over before the failure stay
        long long queries;
    };
    const Case cases[] = {
        {"999", "Was not able to reach the parent id of 1 or 2.", {}, 1},
        {"90", "Was not able to reach the parent id of 1 or 2.", {"91"}, 2},
        {"70",
         "Reached an infinite loop state when findind upper root node for [70], problem occurred at node "
         "[70] "
         "with the set containing [70].",
         {"70"},
         2},
        {"71",
         "Reached an infinite loop state when findind upper root node for [71], problem occurred at node "
         "[71] "
         "with the set containing [71, 72].",
         {"72", "71"},
         3},
        {"80", "The parent id of node [80] in infobase_3 is empty.", {}, 1},
        {"95", "The node id [-3] is not a decimal id.", {"-3"}, 1},
        {"5 OR 1=1", "The node id [5 OR 1=1] is not a decimal id.", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        NodeValueCollector parents("PID");
        std::string message;
        long long queries = selectsDuring("parentsbranch", [&] {
            message = failureOf([&] { InfoBaseTree::walkUpToRoot(parents, nodeId(c.node), profileId("3")); });
        });
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(parents.getValues(), c.collected);
        EXPECT_EQ(queries, c.queries);
        expectConnectionsGivenBack();
    }
    NodeValueCollector parents("PID");
    EXPECT_EQ(failureOf([&] {
                  InfoBaseTree::walkUpToRoot(parents, nodeId("5"), profileId("3; DROP TABLE settings"));
              }),
              "The profile id [3; DROP TABLE settings] is not a decimal id.");
    expectConnectionsGivenBack();
}

TEST_F(InfoBaseTreeTest, WalkDownGoesLevelByLevelWithOneQueryPerLevel) {
    std::vector<std::string> ids;
    long long queries =
        selectsDuring("infobase", [&] { ids = InfoBaseTree::getDescendantIds(nodeId("1"), profileId("3")); });
    // 18 has C_C 0: it is handed over, 19 below it is not visited. Levels {1}, {5}, {17}.
    EXPECT_EQ(ids, (std::vector<std::string>{"5", "6", "17", "18", "21"}));
    EXPECT_EQ(queries, 3);

    queries =
        selectsDuring("infobase", [&] { ids = InfoBaseTree::getDescendantIds(nodeId("2"), profileId("3")); });
    EXPECT_EQ(ids, (std::vector<std::string>{"40", "41"}));
    EXPECT_EQ(queries, 2);

    // A leaf costs one query that finds nothing.
    queries = selectsDuring("infobase",
                            [&] { ids = InfoBaseTree::getDescendantIds(nodeId("41"), profileId("3")); });
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(queries, 1);
    // A node whose C_C is 0 is still walked from when it is the start.
    EXPECT_EQ(InfoBaseTree::getDescendantIds(nodeId("18"), profileId("3")), (std::vector<std::string>{"19"}));
}

TEST_F(InfoBaseTreeTest, WalkDownSelectsTheProcessorsColumnsAndTheChildCount) {
    NodeValueCollector parents("PID");
    InfoBaseTree::walkDownFrom(parents, nodeId("5"), profileId("3"));
    EXPECT_EQ(parents.getValues(), (std::vector<std::string>{"5", "5", "17"}));
    EXPECT_EQ(parents.getDbFieldNames(), (std::vector<std::string>{"C_C", "PID"}));
}

TEST_F(InfoBaseTreeTest, WalkDownStopsAtACycleNamingTheNode) {
    struct Case {
        std::string profile;
        std::string start;
        std::string message;
        std::vector<std::string> handed;
    };
    const Case cases[] = {
        {"4",
         "1",
         "Reached an infinite loop state when walking down from [1], node [1] was reached a second time.",
         {"11", "17", "12"}},
        {"4",
         "2",
         "Reached an infinite loop state when walking down from [2], node [2] was reached a second time.",
         {}},
        {"3",
         "70",
         "Reached an infinite loop state when walking down from [70], node [70] was reached a second time.",
         {}},
        {"5", "1", "The node id [-7] is not a decimal id.", {"-7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile + "#" + c.start);
        NodeValueCollector ids("ID");
        EXPECT_EQ(failureOf([&] { InfoBaseTree::walkDownFrom(ids, nodeId(c.start), profileId(c.profile)); }),
                  c.message);
        EXPECT_EQ(ids.getValues(), c.handed);
        expectConnectionsGivenBack();
    }
}

TEST_F(InfoBaseTreeTest, ProcessorWithoutColumnsIsRefused) {
    ColumnlessProcessor processor;
    EXPECT_EQ(failureOf([&] { InfoBaseTree::walkUpToRoot(processor, nodeId("17"), profileId("3")); }),
              "getDbFieldNames returns an empty array!");
    EXPECT_EQ(failureOf([&] { InfoBaseTree::walkDownFrom(processor, nodeId("1"), profileId("3")); }),
              "getDbFieldNames returns an empty array!");
    EXPECT_EQ(processor.handed, 0);
    expectConnectionsGivenBack();
}

TEST_F(InfoBaseTreeTest, WalkUpInsideAWalkDownUsesItsOwnConnection) {
    // A processor that computes each node's location while the walk down is running.
    class Locating : public NodeValueCollector {
      public:
        Locating() : NodeValueCollector("ID") {}
        void processNode(const ResultSet& row) override {
            locations.push_back(LocationUtility::computeLocation(nodeId(row.getText("ID")), profileId("3")));
        }
        std::vector<std::string> locations;
    };
    Locating processor;
    InfoBaseTree::walkDownFrom(processor, nodeId("2"), profileId("3"));
    EXPECT_EQ(processor.locations, (std::vector<std::string>{".2.40", ".2.40.41"}));
    // The same kind of walk from inside a walk is refused by the connection manager.
    class Nested : public NodeValueCollector {
      public:
        Nested() : NodeValueCollector("ID") {}
        void processNode(const ResultSet& row) override {
            InfoBaseTree::getDescendantIds(nodeId(row.getText("ID")), profileId("3"));
        }
    };
    Nested nested;
    EXPECT_EQ(
        failureOf([&] { InfoBaseTree::walkDownFrom(nested, nodeId("2"), profileId("3")); }),
        "This connection [" + DBCM::connectionKey("infobase") + "] is currently being used in this thread.");
    expectConnectionsGivenBack();
}

TEST_F(InfoBaseTreeTest, MemoAnswersRepeatsWithoutAQueryAndRecomputesOnAMiss) {
    LocationUtility::clearMemo();
    std::string location;
    auto get = [&](const std::string& node, const std::string& profile) {
        return selectsDuring("parentsbranch", [&] {
            location = LocationUtility::getLocation(nodeId(node), profileId(profile));
        });
    };
    EXPECT_EQ(get("17", "3"), 2);
    EXPECT_EQ(location, ".1.5.17");
    EXPECT_EQ(get("17", "3"), 0);
    EXPECT_EQ(location, ".1.5.17");
    EXPECT_EQ(get("17", "3"), 0);

    // The same node id in another profile is another node.
    EXPECT_EQ(get("17", "4"), 1);
    EXPECT_EQ(location, ".1.17");
    EXPECT_EQ(get("17", "3"), 2);
    EXPECT_EQ(location, ".1.5.17");

    // A failed computation leaves the memo as it was.
    EXPECT_EQ(failureOf([] { LocationUtility::getLocation(nodeId("999"), profileId("3")); }),
              "Was not able to reach the parent id of 1 or 2.");
    EXPECT_EQ(get("17", "3"), 0);

    // Cleared (as after a move), the next request reads the tree again.
    LocationUtility::clearMemo();
    EXPECT_EQ(get("17", "3"), 2);
    EXPECT_EQ(location, ".1.5.17");
}

}  // namespace
}  // namespace veltaro
