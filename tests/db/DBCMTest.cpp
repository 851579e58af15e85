/*
 * Checks the lending of database connections by DBCM and the queries run on them through SqlQuery,
 * against a real test database. A connection is borrowed by name, either with getConnection and
 * thanksConnection or with the scoped BorrowedConnection, and is kept for the same thread's next
 * borrowing. The server's connection id tells a kept link from a new one, and KILL sent over the
 * separate connection database->sql() breaks a link on purpose. The settings are configured once
 * for the suite, so a test that changes one has to put it back.
 */
#include "base/ConfigReader.h"
#include "base/ThreadPool.h"
#include "base/VeltaroError.h"
#include "db/BorrowedConnection.h"
#include "db/DBCM.h"
#include "db/ProfileRoles.h"
#include "support/Failure.h"
#include "support/LogCapture.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace veltaro {
namespace {

class DBCMTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        database = new test::TestDatabase("dbcm");
        // Done before the first borrowing, as DBCM connects with the settings held by
        // ConfigReader.
        database->configure();
    }
    static void TearDownTestSuite() {
        delete database;
        database = nullptr;
    }
    static test::TestDatabase* database;
};
test::TestDatabase* DBCMTest::database = nullptr;

TEST_F(DBCMTest, SecondBorrowingReturnsTheSameConnection) {
    SqlQuery* first = &DBCM::getConnection("search");
    // The address shows that the object is the same, the server's id that its link was not made
    // anew; either could hold without the other.
    unsigned long id = first->threadId();
    // Gives the connection back; without it the second getConnection would be refused, as the same
    // name may be lent once at a time in a thread.
    DBCM::thanksConnection("search");
    SqlQuery* second = &DBCM::getConnection("search");
    EXPECT_EQ(first, second);
    EXPECT_EQ(id, second->threadId());
    DBCM::thanksConnection("search");
}

TEST_F(DBCMTest, SameNameTwiceInOneThreadIsRefused) {
    // Stays borrowed to the end of the test, so both attempts below meet a connection in use.
    BorrowedConnection held("search");
    unsigned long id = held->threadId();
    try {
        DBCM::getConnection("search");
        FAIL() << "second borrowing was lent";
    } catch (const VeltaroError& e) {
        EXPECT_EQ(std::string(e.what()), "This connection [" + DBCM::connectionKey("search") +
                                             "] is currently being used in this thread.");
    }
    // The refusal leaves the first borrowing intact, also through the scoped form.
    EXPECT_THROW(BorrowedConnection again("search"), DBCM::InUseError);
    EXPECT_EQ(id, held->threadId());
    EXPECT_NO_THROW(held->executeQuery("SELECT 1"));
}

TEST_F(DBCMTest, TwoThreadsGetTwoConnections) {
    unsigned long here = 0;
    unsigned long there = 0;
    {
        // Still held while the other thread borrows the same name, so the two links exist side by
        // side and their ids must differ.
        BorrowedConnection mine("default");
        here = mine->threadId();
        std::thread other([&] {
            BorrowedConnection theirs("default");
            there = theirs->threadId();
        });
        // Joining before the check makes the id written by the other thread visible here.
        other.join();
    }
    EXPECT_NE(here, 0u);
    EXPECT_NE(there, 0u);
    EXPECT_NE(here, there);
}

TEST_F(DBCMTest, KilledConnectionIsReconnectedAtTheNextBorrowing) {
    unsigned long before = 0;
    {
        // The inner block gives the connection back before the KILL, because a lost link is
        // noticed when the connection is lent, not while it is held.
        BorrowedConnection connection("category");
        before = connection->threadId();
    }
    database->sql().execute("KILL " + std::to_string(before));
    // Starts before the borrowing, which is the moment the reconnection is logged.
    test::LogCapture log;
    BorrowedConnection connection("category");
    EXPECT_NE(before, connection->threadId());
    EXPECT_TRUE(log.contains("INFO", "Reconnecting, setting bConnected to false."));
    // A new link must also have selected the test database again, not merely be open.
    ResultSet rows = connection->executeQuery("SELECT DATABASE() AS D");
    ASSERT_TRUE(rows.next());
    EXPECT_EQ(rows.get("D"), database->name());
}

// A connection of searches sends the check of its next lending as it is given back; that
// lending reads the answer instead of waiting for one. A link the server closed in between is
// found at the lending and made again, so a user's roles are read after a KILL.
TEST_F(DBCMTest, ACheckSentAheadIsReadAtTheNextLending) {
    // Returns the id after the connection has been given back, so by then the check for the next
    // lending is on its way.
    auto lend = [] {
        BorrowedConnection connection("search", BorrowedConnection::Check::Ahead);
        return connection->threadId();
    };
    // KILL may return before the connection is gone, so the process list is polled until the id
    // vanishes: at most 500 rounds with 10 ms between them, about five seconds. Going on earlier
    // could let the next lending still find a live link.
    auto killAndWait = [](unsigned long id) {
        database->sql().execute("KILL " + std::to_string(id));
        for (int i = 0; i < 500; ++i) {
            ResultSet rows = database->sql().executeQuery(
                "SELECT COUNT(*) AS N FROM information_schema.PROCESSLIST WHERE ID=" + std::to_string(id));
            if (rows.next() && rows.getText("N") == "0") {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "connection " << id << " was not killed";
    };
    const unsigned long first = lend();
    test::LogCapture log;
    // Two lendings in a row read an answer that was sent ahead. The unchanged id and the missing
    // log line show that reading it does not upset the link.
    EXPECT_EQ(lend(), first);
    EXPECT_EQ(lend(), first);
    EXPECT_FALSE(log.contains("INFO", "Reconnecting, setting bConnected to false."));

    killAndWait(first);
    const unsigned long second = lend();
    EXPECT_NE(second, first);
    EXPECT_TRUE(log.contains("INFO", "Reconnecting, setting bConnected to false."));

    database->sql().execute(
        "INSERT INTO roles (ID, NAME, PRIVATE_SECTION_ACCESS) VALUES (41, 'editor', 'T')");
    database->sql().execute(
        "INSERT INTO profile_user_role (USER_ID, PROFILE_ID, ROLE_ID) VALUES (4141, 3, 41)");
    // In each round the link dies after its check was sent, and the roles must be read all the
    // same. Repeating it shows that a remade connection can be lost and mended again.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        killAndWait(lend());
        const std::vector<ProfileRoles::Role> roles = ProfileRoles::ofUser("4141", "0");
        ASSERT_EQ(roles.size(), 1u);
        EXPECT_EQ(roles[0].profileId, "3");
        EXPECT_TRUE(roles[0].privateSection);
    }
    // The suite shares one database, so the rows are removed again.
    database->sql().execute("DELETE FROM profile_user_role WHERE USER_ID = 4141");
    database->sql().execute("DELETE FROM roles WHERE ID = 41");
}

TEST_F(DBCMTest, FourByteCharactersSurviveTheRoundTrip) {
    // "Fire 🔥 and 𠜎": characters outside the Basic Multilingual Plane.
    const std::string text = "Fire \xF0\x9F\x94\xA5 and \xF0\xA0\x9C\x8E";
    BorrowedConnection connection("default");
    // The text travels inside the statement here, so SqlQuery::literal is tested along with the
    // connection's character set.
    connection->execute("INSERT INTO settings (NAME, VALUE) VALUES ('four.byte', " + SqlQuery::literal(text) +
                        ")");
    ResultSet rows = connection->executeQuery("SELECT VALUE FROM settings WHERE NAME='four.byte'");
    ASSERT_TRUE(rows.next());
    EXPECT_EQ(rows.get("VALUE"), text);
}

TEST_F(DBCMTest, BoundParametersAreData) {
    BorrowedConnection connection("default");
    // The quote in the name would end a string literal if the text were pasted into the statement.
    // Bound, it is stored as it stands and found again by the same text.
    connection->execute("INSERT INTO settings (NAME, VALUE) VALUES (?, ?)",
                        {"x'; DROP TABLE settings; --", "v"});
    ResultSet rows = connection->executeQuery("SELECT VALUE FROM settings WHERE NAME = ?",
                                              {"x'; DROP TABLE settings; --"});
    ASSERT_TRUE(rows.next());
    EXPECT_EQ(rows.get("VALUE"), "v");
    // The same name written by SqlQuery::literal has to match the row inserted by binding, so the
    // two ways of passing text agree.
    ResultSet literal = connection->executeQuery("SELECT VALUE FROM settings WHERE NAME = " +
                                                 SqlQuery::literal("x'; DROP TABLE settings; --"));
    EXPECT_EQ(literal.rowCount(), 1u);
}

TEST_F(DBCMTest, BoundQueryReadsEveryColumnTypeAsText) {
    BorrowedConnection connection("default");
    // Numbers, dates and decimals have to arrive as the text the server would write: -1234.5 in a
    // DECIMAL(10,2) column reads "-1234.50". The first bound value is the lowest 32-bit integer.
    ResultSet rows = connection->executeQuery(
        "SELECT CAST(? AS SIGNED) AS I, 12345678901234 AS B, CAST('2026-12-21 01:02:03' AS DATETIME) AS T, "
        "CAST(-1234.5 AS DECIMAL(10,2)) AS D, ? AS S, NULL AS N",
        {"-2147483648", "text"});
    ASSERT_TRUE(rows.next());
    EXPECT_EQ(rows.get("I"), "-2147483648");
    EXPECT_EQ(rows.get("B"), "12345678901234");
    EXPECT_EQ(rows.get("T"), "2026-12-21 01:02:03");
    EXPECT_EQ(rows.get("D"), "-1234.50");
    EXPECT_EQ(rows.get("S"), "text");
    // NULL arrives as std::nullopt, distinct from an empty text.
    EXPECT_EQ(rows.get("N"), std::nullopt);
}

// A bound query keeps its statement on the connection; its next run reads what the table
// holds then, also after the table was dropped and made again with other columns, and a run
// on a dropped table fails as a fresh statement would.
TEST_F(DBCMTest, KeptQueryFollowsItsTable) {
    BorrowedConnection connection("default");
    connection->execute("CREATE TABLE kept_query (NAME VARCHAR(20), VALUE VARCHAR(20))");
    connection->execute("INSERT INTO kept_query VALUES ('a', 'first')");
    // The same text is used for every run below, so the later ones can meet the statement that was
    // kept from the first.
    const std::string query = "SELECT * FROM kept_query WHERE NAME = ?";
    ResultSet first = connection->executeQuery(query, {"a"});
    ASSERT_TRUE(first.next());
    EXPECT_EQ(first.get("VALUE"), "first");

    connection->execute("INSERT INTO kept_query VALUES ('a', 'second')");
    // The second run sees the row added since the first, and the third sees its own parameter:
    // neither the old rows nor the old value may linger in the kept statement.
    EXPECT_EQ(connection->executeQuery(query, {"a"}).rowCount(), 2u);
    EXPECT_EQ(connection->executeQuery(query, {"b"}).rowCount(), 0u);

    connection->execute("DROP TABLE kept_query");
    try {
        connection->executeQuery(query, {"a"});
        ADD_FAILURE() << "a query of a dropped table succeeded";
    } catch (const VeltaroError& error) {
        // The server's own message must come through, naming the missing table.
        EXPECT_NE(std::string(error.what()).find("kept_query' doesn't exist"), std::string::npos)
            << error.what();
    }
    // OTHER is placed before VALUE, so VALUE moves from the second column to the third. A
    // statement that kept its old column layout would return "x" for it.
    connection->execute("CREATE TABLE kept_query (NAME VARCHAR(20), OTHER VARCHAR(20), VALUE VARCHAR(20))");
    connection->execute("INSERT INTO kept_query VALUES ('a', 'x', 'third')");
    ResultSet third = connection->executeQuery(query, {"a"});
    ASSERT_TRUE(third.next());
    EXPECT_EQ(third.get("OTHER"), "x");
    EXPECT_EQ(third.get("VALUE"), "third");
    connection->execute("DROP TABLE kept_query");
}

// A query started and read later answers as the same query run at once; one left unread
// takes its link with it: the next lending makes the connection afresh, which then works.
TEST_F(DBCMTest, AStartedQueryIsReadLaterOrItsLinkIsMadeAfresh) {
    database->sql().execute("CREATE TABLE started_query (NAME VARCHAR(20), VALUE VARCHAR(20))");
    database->sql().execute("INSERT INTO started_query VALUES ('a', 'first'), ('a', NULL), ('b', 'other')");
    // MySQL sorts NULL first in ascending order, so for 'a' the rows are NULL and then "first",
    // which is the order checked below.
    const std::string query = "SELECT VALUE FROM started_query WHERE NAME = ? ORDER BY VALUE";
    unsigned long id = 0;
    {
        BorrowedConnection connection("search", BorrowedConnection::Check::Ahead);
        id = connection->threadId();
        // Serves as the yardstick for the row count of the rounds that start the query and read it
        // later.
        const ResultSet atOnce = connection->executeQuery(query, {"a"});
        // Several rounds on one connection show that reading the answer leaves the link ready for
        // the next start.
        for (int round = 0; round < 3; ++round) {
            connection->startQuery(query, {"a"});
            ResultSet later = connection->finishQuery();
            ASSERT_EQ(later.rowCount(), atOnce.rowCount());
            ASSERT_TRUE(later.next());
            EXPECT_EQ(later.get("VALUE"), std::nullopt);
            ASSERT_TRUE(later.next());
            EXPECT_EQ(later.get("VALUE"), "first");
        }
        // The last round has read its answer, so nothing is pending and a further read is refused.
        EXPECT_EQ(test::failureOf([&] { connection->finishQuery(); }),
                  "No query was started on this connection.");
        // Left unread on purpose. A second start is refused while it is pending, and the end of
        // the block gives the connection back with the answer still waiting.
        connection->startQuery(query, {"b"});
        EXPECT_EQ(test::failureOf([&] { connection->startQuery(query, {"a"}); }),
                  "A query started on this connection has not been read.");
    }
    {
        BorrowedConnection connection("search", BorrowedConnection::Check::Ahead);
        // A new id proves that the old link was dropped. Had it been kept, the pending answer
        // could be taken for that of the next query.
        EXPECT_NE(connection->threadId(), id);
        ResultSet rows = connection->executeQuery(query, {"b"});
        ASSERT_TRUE(rows.next());
        EXPECT_EQ(rows.get("VALUE"), "other");
        connection->startQuery(query, {"b"});
        EXPECT_EQ(connection->finishQuery().rowCount(), 1u);
    }
    database->sql().execute("DROP TABLE started_query");
}

// "localhost" with a port is that port over TCP, not the client library's default socket.
TEST_F(DBCMTest, LocalhostWithAPortReachesThatPort) {
    const std::string& host = database->server().host;
    // Takes what follows the last colon, so the test server's address is expected in the form
    // host:port.
    const std::string port = host.substr(host.rfind(':') + 1);
    SqlQuery query;
    bool connected = false;
    // connect retries until it is interrupted, so it runs on a pool thread that can be
    // interrupted; called directly, a wrong port would hang the test.
    ThreadPool pool("connect", 1);
    pool.execute([&] {
        try {
            query.connect("localhost:" + port, database->name(), database->server().user,
                          database->server().password);
            connected = true;
        } catch (const InterruptedError&) {
            // the retry wait was cut short below
        }
    });
    // Takes no further tasks but lets connect finish. After 15 seconds shutdownNow cuts the retry
    // short and connected stays false, which the assertion below reports. The flag and the query
    // are read here after the pool has terminated, so the two threads never use them at once.
    pool.shutdown();
    if (!pool.awaitTermination(std::chrono::seconds(15))) {
        pool.shutdownNow();
        ASSERT_TRUE(pool.awaitTermination(std::chrono::seconds(30)));
    }
    ASSERT_TRUE(connected);
    ResultSet rows = query.executeQuery("SELECT DATABASE() AS D");
    ASSERT_TRUE(rows.next());
    EXPECT_EQ(rows.get("D"), database->name());
}

// A limited thread gives up on a database that takes the connection and never answers (a
// listener of the test's own), and the next limited borrowing does not wait at all; a
// restart of the database within the limit costs nothing (the borrowing reconnects); once
// the database answers again, one limited borrowing finds it and the others follow.
TEST_F(DBCMTest, LimitedWaitsGiveUpOnASilentDatabase) {
    // The kernel completes TCP connections for a listening socket even though accept is never
    // called. A client therefore connects at once and then waits for a greeting that does not
    // come.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    // The port stays 0, so the system picks a free one; getsockname below tells which, for use in
    // db.host.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string realHost = database->server().host;

    // Filled by the limited thread and compared after the join, so the checks run on the test's
    // own thread.
    std::string first, second, afterwards, restarted;
    // The limit applies to the thread that sets it, so a thread of its own keeps it away from the
    // other tests.
    std::thread limited([&] {
        DBCM::limitWaits(std::chrono::milliseconds(1000));
        {
            // Connected before the outage: the restart is noticed and mended within the limit.
            BorrowedConnection connection("limited");
            database->sql().execute("KILL " + std::to_string(connection->threadId()));
        }
        restarted = test::failureOf([] { BorrowedConnection connection("limited"); });
        // A setting changed here affects links made from now on. The names limited_2 and limited_3
        // have no link yet and must connect to the silent listener, while "limited" already has
        // one to the real server.
        ConfigReader::put("db.host", "127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
        first = test::failureOf([] { BorrowedConnection connection("limited_2"); });
        // Uses a third name to show that the memory of the silent database is not tied to the
        // connection that met it.
        second = test::failureOf([] { BorrowedConnection connection("limited_3"); });
        ConfigReader::put("db.host", realHost);
        // Slightly longer than the limit of 1000 ms, after which a borrowing is expected to try
        // the database again.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // Borrows the name that failed before and runs a query on it, so its failed attempt must
        // not have left it unusable.
        afterwards = test::failureOf([] {
            BorrowedConnection connection("limited_2");
            connection->executeQuery("SELECT 1");
        });
        DBCM::limitWaits(std::nullopt);
    });
    limited.join();
    ::close(silent);
    EXPECT_EQ(restarted, "(no failure)");
    // Finding the text at position 0 makes this a test of the beginning; the rest of the message
    // is left open.
    EXPECT_EQ(first.rfind("The database did not answer within [1000] ms", 0), 0u) << first;
    EXPECT_EQ(second, "The database did not answer a moment ago; this request does not wait for it.");
    EXPECT_EQ(afterwards, "(no failure)");
}

// db.request_timeout_ms that is not a whole number of milliseconds from 1 to 600000 is a WARN
// and the default, so the request workers go on answering (it used to fail every search
// before a byte of its answer).
TEST_F(DBCMTest, BadRequestTimeoutIsAWarningAndTheDefault) {
    // Words, values just outside both limits, a negative number, an empty text and a leading
    // blank: " 2000" is refused although its digits are in range.
    for (const std::string text : {"abc", "0", "600001", "-5", "", " 2000"}) {
        SCOPED_TRACE("[" + text + "]");
        ConfigReader::put("db.request_timeout_ms", text);
        test::LogCapture log;
        std::chrono::milliseconds limit{};
        std::string answered;
        // Goes through the steps of a request in a thread of its own: read the limit, apply it,
        // borrow and query. A bad setting must not make one of them fail.
        std::thread worker([&] {
            limit = DBCM::requestWaitLimit();
            DBCM::limitWaits(limit);
            answered = test::failureOf([] {
                BorrowedConnection connection("search");
                ResultSet rows = connection->executeQuery("SELECT 1 AS ONE");
                rows.next();
            });
            DBCM::limitWaits(std::nullopt);
        });
        worker.join();
        EXPECT_EQ(limit, DBCM::kDefaultRequestWaitLimit);
        EXPECT_EQ(answered, "(no failure)");
        // Exactly one WARN is expected for the whole request, so the setting may not be reported
        // again by the borrowing.
        EXPECT_EQ(
            log.count("WARN", "The setting [db.request_timeout_ms] holds [" + text +
                                  "], which is not a number of milliseconds from 1 to 600000; 3000 is used."),
            1u);
    }
    // A value in range is used as it is. The key is then set to NULL, so tests that run later get
    // the default again.
    ConfigReader::put("db.request_timeout_ms", "2500");
    EXPECT_EQ(DBCM::requestWaitLimit(), std::chrono::milliseconds(2500));
    ConfigReader::put("db.request_timeout_ms", std::nullopt);
}

TEST(SqlQueryTest, HostWithAMalformedPortFails) {
    // The port must be plain digits: a letter, nothing at all, a sign or a blank is refused, and
    // 70000 is above the highest TCP port, 65535.
    for (const std::string host :
         {"127.0.0.1:33o6", "127.0.0.1:", "127.0.0.1:-1", "127.0.0.1:+1", "127.0.0.1:70000", "h: 3306"}) {
        SqlQuery query;
        try {
            // Fails on the text of the host, so no database is needed, and an unusable port does
            // not end in the endless retry of a server that is down.
            query.connect(host, "db", "user", "");
            ADD_FAILURE() << host;
        } catch (const VeltaroError& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid database port in [" + host + "].");
        }
        EXPECT_FALSE(query.isConnected()) << host;
    }
    EXPECT_EQ(SqlQuery::splitHost("db.example:3306"),
              (std::pair<std::string, unsigned int>{"db.example", 3306}));
    // Port 0 stands for a host without a port; the MySQL client library takes it as its default.
    EXPECT_EQ(SqlQuery::splitHost("db.example"), (std::pair<std::string, unsigned int>{"db.example", 0}));
}

// A query before connect must fail with a clear message, since there is no link yet to send it
// over.
TEST(SqlQueryTest, UnconnectedQueryFails) {
    SqlQuery query;
    try {
        query.execute("SELECT 1");
        FAIL();
    } catch (const VeltaroError& e) {
        EXPECT_STREQ(e.what(), "Use connect() first to connect to the database.");
    }
}

}  // namespace
}  // namespace veltaro
