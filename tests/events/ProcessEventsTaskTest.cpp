/*
 * Runs the event task against a test database and a local listener that records requests, and
 * judges it by what is left in the queue, which request paths arrived and which lines were logged.
 * A run takes at most one row: it handles the oldest, deletes it and then asks for the next run
 * with one request. The listener does not act on that request, so a test that needs a second row
 * handled starts the next run itself. The database and listener live for the whole suite, while
 * configuration, queue, worker pool and log capture are renewed before each test. Some tests wait
 * for the run to end, others stop it halfway and check that its row survived.
 */
#include "base/ConfigReader.h"
#include "base/IndexUnwritableError.h"
#include "base/Interruption.h"
#include "base/Metrics.h"
#include "base/ThreadPool.h"
#include "base/VeltaroError.h"
#include "db/BorrowedConnection.h"
#include "events/ProcessEventsTask.h"
#include "support/IndexRequestListener.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

using Guids = std::vector<std::optional<std::string>>;
using test::IndexRequestListener;

// The server's routes with the LABEL_ADD handler replaced by `labelAddAction`.
ProcessEventsTask::Routes withLabelAdd(std::function<void()> labelAddAction) {
    ProcessEventsTask::Routes routes = ProcessEventsTask::dispatchTable();
    for (ProcessEventsTask::Route& route : routes) {
        if (route.eventType == "LABEL_ADD") {
            // The handler holds its own copy of the action, so it stays callable after this
            // function has returned. It ignores the event and the connection; a test that needs
            // the connection builds its table by hand.
            route.handler = [labelAddAction](Event&, SqlQuery&) { labelAddAction(); };
        }
    }
    return routes;
}

// A task whose LABEL_ADD handler is replaced by `action`.
class ScriptedTask : public ProcessEventsTask {
  public:
    explicit ScriptedTask(std::function<void()> action)
        : ProcessEventsTask(withLabelAdd(std::move(action))) {}
};

// Raw static pointers hold what the suite shares, because gtest creates a new fixture object for
// each test. The pool and the log belong to that object and are replaced or reset per test.
class ProcessEventsTaskTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        database = new test::TestDatabase("events");
        listener = new IndexRequestListener();
    }
    static void TearDownTestSuite() {
        // Torn down in the reverse order of creation.
        delete listener;
        listener = nullptr;
        delete database;
        database = nullptr;
    }

    void SetUp() override {
        // Clearing must come first, since it would also wipe the database settings that
        // configure() puts in and the host and port that follow.
        ConfigReader::clear();
        database->configure();
        ConfigReader::put("qvserver.host", "127.0.0.1");
        ConfigReader::put("qvserver.port", std::to_string(listener->port()));
        // Several tests end with rows still queued, and the table is shared, so leftovers would be
        // taken as the oldest row of the next test.
        database->sql().execute("DELETE FROM process_events_queue");
        listener->clear();
        // One worker means that tasks handed to the pool run one after the other, never side by
        // side.
        pool = std::make_unique<ThreadPool>("IndexPool", 1);
        log = std::make_unique<test::LogCapture>();
    }
    void TearDown() override {
        log.reset();
        pool.reset();
    }

    // Adds one row. A nullopt becomes SQL NULL and an empty string stays an empty string, a
    // difference the task reacts to for the event type. The entry time decides which row is taken
    // first, whatever the order of insertion.
    static void insert(const std::optional<std::string>& guid, const std::optional<std::string>& type,
                       const std::optional<std::string>& message, const std::string& entryDateTime) {
        auto value = [](const std::optional<std::string>& text) {
            return text ? SqlQuery::literal(*text) : std::string("NULL");
        };
        database->sql().execute(
            "INSERT INTO process_events_queue (GUID, EVENT_TYPE, MESSAGE, ENTRY_DATE_TIME) VALUES (" +
            value(guid) + ", " + value(type) + ", " + value(message) + ", " +
            SqlQuery::literal(entryDateTime) + ")");
    }
    static Guids queued() {
        Guids guids;
        // Sorted by entry time, so the first element is the row the next run would take; the GUID
        // settles equal times. A NULL GUID comes back as nullopt.
        ResultSet rows = database->sql().executeQuery(
            "SELECT GUID FROM process_events_queue ORDER BY ENTRY_DATE_TIME, GUID");
        while (rows.next()) {
            guids.push_back(rows.get("GUID"));
        }
        return guids;
    }

    // Runs one task on the IndexPool worker and checks that it gave "default" back.
    void runOnPool(std::shared_ptr<ProcessEventsTask> task = std::make_shared<ProcessEventsTask>()) {
        std::promise<bool> released;
        auto done = released.get_future();
        pool->execute([task, &released] {
            task->run();
            // Borrowing is tried on the worker after run() has returned, because a connection
            // still held by the task is what this check is meant to reveal.
            released.set_value(givesDefaultBack());
        });
        // Waiting on the future blocks until the run is over, so callers can check queue, requests
        // and log right after this helper. It also keeps the promise, captured by reference, alive
        // while the worker needs it.
        EXPECT_TRUE(done.get()) << "the \"default\" connection was not given back";
    }
    // Runs one task on a thread of the test's own whose stop the test controls.
    static void runOnOwnThread(std::shared_ptr<ProcessEventsTask> task,
                               std::shared_ptr<Interruption::StopState> stop) {
        // A plain bool is enough: it is read after join(), which orders the thread's write before
        // the read.
        bool released = false;
        std::thread thread([&] {
            // Bound before run(), so that a stop requested even before the thread started is
            // already visible to the task.
            Interruption::bindCurrentThread(stop);
            task->run();
            released = givesDefaultBack();
            Interruption::bindCurrentThread(nullptr);
        });
        thread.join();
        EXPECT_TRUE(released) << "the \"default\" connection was not given back";
    }
    static bool givesDefaultBack() {
        try {
            // Borrows the connection for the length of this block. A failure to borrow arrives as
            // an exception and becomes false, so the caller can report it as a test failure on its
            // own thread.
            BorrowedConnection again("default");
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    void waitForLog(const std::string& level, const std::string& text) const {
        // Polls up to 3000 times with 10 ms between, about 30 seconds in all, and leaves as soon
        // as the line appears.
        for (int i = 0; i < 3000 && !log->contains(level, text); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A fatal assertion in a helper leaves only the helper; the calling test goes on with its
        // next statement.
        ASSERT_TRUE(log->contains(level, text)) << text;
    }
    // Builds the whole expected entry in the form lines() returns, with the level and a space in
    // front. For contains(), which takes the level separately, the caller has to cut those five
    // characters off.
    static std::string failedEventWarning(const std::string& describe, const std::string& error) {
        return "WARN An error occurred while processing the following event:" + describe +
               "\n\tThis event will be ignored by QvServer and deleted from the database.\n" + error;
    }

    static test::TestDatabase* database;
    static IndexRequestListener* listener;
    // A test that shuts the pool down puts a new one here before it runs another task.
    std::unique_ptr<ThreadPool> pool;
    std::unique_ptr<test::LogCapture> log;
};
test::TestDatabase* ProcessEventsTaskTest::database = nullptr;
IndexRequestListener* ProcessEventsTaskTest::listener = nullptr;

const std::vector<std::string> kOneRequest = {"/index_request"};

TEST_F(ProcessEventsTaskTest, EmptyQueueCompletesWithoutRequest) {
    // Finding no row is what ends the chain of runs: the task logs "Completed." and asks for no
    // further run.
    runOnPool();
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"INFO Querying task queue...", "INFO Completed."}));
    EXPECT_TRUE(listener->paths().empty());
}

TEST_F(ProcessEventsTaskTest, RowsAreHandledOldestFirstOneRequestEach) {
    // The later row goes in first, so a task that followed insertion order would fail here.
    insert("late", "LABEL_RENAME", "item_id=1", "2007-05-01 10:00:05");
    insert("early", "LABEL_ADD", std::nullopt, "2007-05-01 10:00:00");

    runOnPool();
    EXPECT_EQ(queued(), Guids{"late"});
    EXPECT_EQ(listener->paths(), kOneRequest);
    EXPECT_EQ(log->lines(),
              (std::vector<std::string>{"INFO Querying task queue...",
                                        "INFO Event [LABEL_ADD] received and being processed..."}));

    // The second run has to be started by hand. The listener was not cleared, so the paths add up
    // to two.
    runOnPool();
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(listener->paths(), (std::vector<std::string>{"/index_request", "/index_request"}));
    EXPECT_TRUE(log->contains("INFO", "Event [LABEL_RENAME] received and being processed..."));

    log->clear();
    runOnPool();
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"INFO Querying task queue...", "INFO Completed."}));
    // Still two from the earlier runs: the run on the empty queue added none.
    EXPECT_EQ(listener->paths().size(), 2u);
}

TEST_F(ProcessEventsTaskTest, NoActionTypesAreHandledAndDeleted) {
    // A malformed message does not stop an event whose handler needs no field.
    const char* types[] = {"LABEL_ADD", "LABEL_RENAME", "ATTACHMENT_ADD", "ATTACHMENT_DELETE"};
    for (const char* type : types) {
        SCOPED_TRACE(type);
        log->clear();
        listener->clear();
        insert("g", type, "a=\\u12", "2007-05-01 10:00:00");
        // A second, younger row shows that a run deletes the row it handled and nothing else.
        insert("other", "LABEL_ADD", "", "2007-05-01 10:00:01");
        runOnPool();
        EXPECT_EQ(queued(), Guids{"other"});
        EXPECT_EQ(listener->paths(), kOneRequest);
        // An empty text matches any line of the level, so this counts all warnings.
        EXPECT_EQ(log->count("WARN", ""), 1u);
        EXPECT_TRUE(log->contains("WARN", "Malformed Message passed to process_events_queue."));
        EXPECT_TRUE(
            log->contains("INFO", "Event [" + std::string(type) + "] received and being processed..."));
        // Removes "other", which would otherwise still be queued beside the new one in the next
        // round and break the comparison.
        database->sql().execute("DELETE FROM process_events_queue");
    }
}

TEST_F(ProcessEventsTaskTest, UnknownTypesAreWarnedAboutAndDeleted) {
    // Types are matched exactly: lower case or a trailing space is enough to make a type unknown.
    // The empty string is also merely unknown, whereas a NULL type is an error of its own.
    const char* types[] = {"lesson_update", "LABEL_ADD ", "NO_SUCH_EVENT", ""};
    for (const char* type : types) {
        SCOPED_TRACE(type);
        log->clear();
        listener->clear();
        insert("g", type, "profile_id=7\nitem_id=123", "2007-05-01 10:00:00");
        runOnPool();
        EXPECT_TRUE(queued().empty());
        EXPECT_EQ(listener->paths(), kOneRequest);
        EXPECT_EQ(log->lines(), (std::vector<std::string>{
                                    "INFO Querying task queue...",
                                    "INFO Event [" + std::string(type) + "] received and being processed...",
                                    "WARN Unknown event type [" + std::string(type) + "]."}));
    }
}

TEST_F(ProcessEventsTaskTest, FailedEventsAreWarnedAboutAndDeleted) {
    struct FailureCase {
        std::optional<std::string> type;
        std::string message;
        std::string error;
    };
    // The limit is 100, so 99 is the highest id refused. An item_id that is present but empty
    // fails as "not a number", while an absent one fails as a missing field. The last case has a
    // valid id, so the NULL type alone causes its failure.
    const FailureCase cases[] = {
        {"LESSON_UPDATE", "profile_id=7\nitem_id=42",
         "veltaro::VeltaroError: Item ID less than 100. Ignoring."},
        {"LESSON_UPDATE", "profile_id=7\nitem_id=99",
         "veltaro::VeltaroError: Item ID less than 100. Ignoring."},
        {"LESSON_UPDATE", "profile_id=7\nitem_id=-5",
         "veltaro::VeltaroError: Item ID less than 100. Ignoring."},
        {"LESSON_UPDATE", "profile_id=7\nitem_id=abc",
         "veltaro::VeltaroError: The item id [abc] is not a number."},
        {"LESSON_UPDATE", "profile_id=7\nitem_id=", "veltaro::VeltaroError: The item id [] is not a number."},
        {"LESSON_UPDATE", "profile_id=7",
         "veltaro::VeltaroError: The field [item_id] does not exist in the message."},
        {std::nullopt, "item_id=123", "veltaro::VeltaroError: The event has no type."},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.message);
        log->clear();
        listener->clear();
        // The quote in the GUID has to survive both the delete and the log text, where it appears
        // unescaped.
        insert("it's", c.type, c.message, "2007-05-01 10:00:00");
        runOnPool();
        EXPECT_TRUE(queued().empty());
        // A failed event does not break the chain: its row goes and the next run is still
        // requested.
        EXPECT_EQ(listener->paths(), kOneRequest);
        const std::string describe = "\n\t[GUID: it's]\n\t[EventType: " + c.type.value_or("null") +
                                     "]\n\t[EntryDateTime: 2007-05-01 10:00:00]";
        EXPECT_EQ(log->lines(), (std::vector<std::string>{"INFO Querying task queue...",
                                                          "INFO Event [" + c.type.value_or("null") +
                                                              "] received and being processed...",
                                                          failedEventWarning(describe, c.error)}));
    }
}

TEST_F(ProcessEventsTaskTest, HandlerErrorTakesTheWarningPath) {
    insert("g1", "LABEL_ADD", "", "2007-05-01 10:00:00");
    // An error thrown by the handler itself ends like an unusable message: warned about, deleted,
    // and followed by the next request.
    runOnPool(std::make_shared<ScriptedTask>([] { throw VeltaroError("the handler broke"); }));
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(listener->paths(), kOneRequest);
    EXPECT_TRUE(log->contains(
        "WARN", failedEventWarning("\n\t[GUID: g1]\n\t[EventType: LABEL_ADD]\n\t[EntryDateTime: "
                                   "2007-05-01 10:00:00]",
                                   "veltaro::VeltaroError: the handler broke")
                    .substr(5)));
}

TEST_F(ProcessEventsTaskTest, GuidWithQuotesDeletesExactlyItsRow) {
    // Put into the delete without escaping, this GUID would give the condition GUID='x' OR
    // '1'='1', which is true for all four rows.
    insert("x' OR '1'='1", "LABEL_ADD", "", "2007-05-01 10:00:00");
    insert("x", "LABEL_ADD", "", "2007-05-01 10:00:01");
    // In the table this is a\'b, with a real backslash, and must stay distinct from a'b in the
    // next row.
    insert("a\\'b", "LABEL_ADD", "", "2007-05-01 10:00:02");
    insert("a'b", "LABEL_ADD", "", "2007-05-01 10:00:03");
    runOnPool();
    EXPECT_EQ(queued(), (Guids{"x", "a\\'b", "a'b"}));
    runOnPool();
    runOnPool();
    // The second and third runs took "x" and a\'b. Had the backslash been lost in the delete, the
    // wrong one of the last two rows would have gone.
    EXPECT_EQ(queued(), Guids{"a'b"});
    EXPECT_EQ(listener->paths().size(), 3u);
}

TEST_F(ProcessEventsTaskTest, RowsWithoutGuidLeaveTheQueue) {
    // In SQL, GUID = NULL matches no row, so a plain comparison would leave this row in place, and
    // as the oldest it would be taken again by each later run.
    insert(std::nullopt, "NO_SUCH_EVENT", "", "2007-05-01 10:00:00");
    insert(std::nullopt, "LABEL_ADD", "", "2007-05-01 10:00:01");
    insert("g", "LABEL_ADD", "", "2007-05-01 10:00:02");
    runOnPool();
    EXPECT_TRUE(log->contains("WARN", "Unknown event type [NO_SUCH_EVENT]."));
    // One of the two rows without a GUID is left: the delete must not sweep up every NULL at once.
    EXPECT_EQ(queued(), (Guids{std::nullopt, "g"}));
    runOnPool();
    EXPECT_EQ(queued(), Guids{"g"});
    EXPECT_EQ(listener->paths().size(), 2u);
}

TEST_F(ProcessEventsTaskTest, InterruptionDuringTheHandlerKeepsTheRow) {
    insert("g", "LABEL_ADD", "", "2007-05-01 10:00:00");
    std::promise<void> entered;
    auto task = std::make_shared<ScriptedTask>([&entered] {
        entered.set_value();
        Interruption::sleepFor(std::chrono::minutes(5));
    });
    // Handed to the pool directly, because runOnPool() would block until the end of a run that
    // this test has to interrupt.
    pool->execute([task] { task->run(); });
    // Ensures the stop comes once the handler has been entered, not before the row was taken.
    entered.get_future().wait();
    pool->shutdownNow();
    // The handler would sleep for five minutes, so ending within 60 seconds shows that the stop
    // cut the sleep short.
    ASSERT_TRUE(pool->awaitTermination(std::chrono::seconds(60)));
    EXPECT_EQ(queued(), Guids{"g"});
    EXPECT_TRUE(listener->paths().empty());
    // An interruption is logged as information; the two counts below make sure it is not also
    // reported as a failed event.
    EXPECT_TRUE(log->contains("INFO", "Interrupted exception resulted:\nveltaro::InterruptedError: "));
    EXPECT_EQ(log->count("WARN", ""), 0u);
    EXPECT_EQ(log->count("ERROR", ""), 0u);

    // The next task takes the same row again.
    pool = std::make_unique<ThreadPool>("IndexPool", 1);
    runOnPool();
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(listener->paths(), kOneRequest);
}

TEST_F(ProcessEventsTaskTest, StopDuringThePauseKeepsTheRow) {
    insert("g", "LABEL_ADD", "", "2007-05-01 10:00:00");
    pool->execute([] { ProcessEventsTask().run(); });
    // This line shows that the row has been taken. A stop from here on must still leave it in the
    // table and send no request.
    waitForLog("INFO", "Event [LABEL_ADD] received and being processed...");
    pool->shutdownNow();
    ASSERT_TRUE(pool->awaitTermination(std::chrono::seconds(60)));
    EXPECT_EQ(queued(), Guids{"g"});
    EXPECT_TRUE(listener->paths().empty());
    EXPECT_EQ(log->count("WARN", ""), 0u);
    EXPECT_EQ(log->count("ERROR", ""), 0u);
}

TEST_F(ProcessEventsTaskTest, StopBeforeOrAfterTheHandlerKeepsTheRow) {
    insert("g", "LABEL_ADD", "", "2007-05-01 10:00:00");

    // Asked to stop before the row was loaded: the handler does not run.
    auto stopped = std::make_shared<Interruption::StopState>();
    Interruption::requestStop(*stopped);
    bool handled = false;
    runOnOwnThread(std::make_shared<ScriptedTask>([&handled] { handled = true; }), stopped);
    EXPECT_FALSE(handled);
    // Neither "received" nor "Completed." follows: the run ends right after the query line,
    // without claiming that the queue was empty.
    EXPECT_EQ(log->lines(), std::vector<std::string>{"INFO Querying task queue..."});

    // Asked to stop while the handler ran: it returns normally, the row stays all the same.
    auto running = std::make_shared<Interruption::StopState>();
    // The handler requests the stop on its own thread and returns without waiting on anything, so
    // no InterruptedError arises. The row survives only if the task looks at the stop state again
    // before the delete.
    runOnOwnThread(std::make_shared<ScriptedTask>([running] { Interruption::requestStop(*running); }),
                   running);
    EXPECT_EQ(queued(), Guids{"g"});
    EXPECT_TRUE(listener->paths().empty());
    // The log covers both runs, and neither stop came through an exception.
    EXPECT_FALSE(log->contains("INFO", "Interrupted exception resulted:"));
}

// A handler that cannot write the index (a full disk, say) keeps its row first in the queue with
// the rows behind it, and the task waits before it asks for the next try; a stop ends the wait
// at once, with the rows kept and no request sent. The next task takes the same row again.
TEST_F(ProcessEventsTaskTest, AnUnwritableIndexKeepsTheRowsAndAStopEndsTheWaitForTheRetry) {
    test::TempDir folder("veltaro-index");
    insert("g1", "LABEL_ADD", "", "2007-05-01 10:00:00");
    insert("g2", "LABEL_ADD", "", "2007-05-01 10:00:01");
    const std::string failure =
        "Could not write the index file [" + folder.str() + "/_0.fdt]: No space left on device";
    auto task =
        std::make_shared<ScriptedTask>([&] { throw IndexUnwritableError(failure, folder.str(), ENOSPC); });
    pool->execute([task] { task->run(); });
    // The warning is written when the try has failed, so from here the task is in its wait for the
    // next one.
    waitForLog("WARN", "The search index could not be written");
    // The expected text breaks off before the number of free bytes, which depends on the machine;
    // the next check picks up behind it.
    EXPECT_TRUE(log->contains(
        "WARN",
        "The search index could not be written, so the following event stays in the queue and is tried "
        "again in 20 seconds:\n\t[GUID: g1]\n\t[EventType: LABEL_ADD]\n\t[EntryDateTime: 2007-05-01 "
        "10:00:00]\n\tThe index folder [" +
            folder.str() + "] has "));
    EXPECT_TRUE(log->contains("WARN", " bytes free.\nveltaro::IndexUnwritableError: " + failure));
    EXPECT_EQ(queued(), (Guids{"g1", "g2"}));
    // The failure stays in the metrics until an event is handled again, which the last line of
    // this test confirms.
    EXPECT_EQ(Metrics::snapshot().indexUnwritable, failure);
    EXPECT_EQ(Metrics::snapshot().lastEvent->outcome, Metrics::Outcome::Kept);

    pool->shutdownNow();
    // Generous: only a wait for the whole retry interval would fail.
    EXPECT_TRUE(pool->awaitTermination(std::chrono::seconds(10)));
    EXPECT_EQ(queued(), (Guids{"g1", "g2"}));
    EXPECT_TRUE(listener->paths().empty());
    EXPECT_EQ(log->count("ERROR", ""), 0u);
    // The warning for ordinary failures would mean that the event was dropped, which must not
    // happen for a fault of the disk.
    EXPECT_FALSE(log->contains("WARN", "An error occurred while processing the following event:"));

    pool = std::make_unique<ThreadPool>("IndexPool", 1);
    runOnPool();
    EXPECT_EQ(queued(), Guids{"g2"});
    EXPECT_EQ(listener->paths(), kOneRequest);
    EXPECT_FALSE(Metrics::snapshot().indexUnwritable);
}

// The port read as the server reads it when it listens: a sign is no obstacle.
TEST_F(ProcessEventsTaskTest, PortWrittenWithASignReachesTheServer) {
    ConfigReader::put("qvserver.port", "+" + std::to_string(listener->port()));
    insert("g", "LABEL_ADD", "", "2007-05-01 10:00:00");
    runOnPool();
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(listener->paths(), kOneRequest);
    EXPECT_EQ(log->count("WARN", ""), 0u);
}

TEST_F(ProcessEventsTaskTest, FailedNextRequest) {
    int closedPort = 0;
    {
        // The inner block closes this listener before its port number is used, so connecting to it
        // is refused.
        IndexRequestListener gone;  // a port nobody listens on once it has gone
        closedPort = gone.port();
    }
    struct RequestCase {
        std::optional<std::string> port;  // nullopt: the key is missing
        std::string expected;
    };
    // The cases differ in level: an address that cannot be built is a warning, while a missing
    // setting and a refused connection are errors.
    const RequestCase cases[] = {
        {"not-a-port",
         "WARN Failed to post another index_request to the "
         "server:\nveltaro::HttpClient::InvalidAddressError: "},
        {std::nullopt,
         "ERROR The following error took place in ProcessEventTask:\nveltaro::VeltaroError: [qvserver.port] "
         ": No "
         "such configuration variable."},
        {std::to_string(closedPort),
         "ERROR The following error took place in ProcessEventTask:\nveltaro::VeltaroError: "},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.expected);
        log->clear();
        ConfigReader::clear();
        // clear() removed the database settings too, so they have to be put back before the task
        // can reach its queue.
        database->configure();
        ConfigReader::put("qvserver.host", "127.0.0.1");
        if (c.port) {
            ConfigReader::put("qvserver.port", *c.port);
        }
        insert("g", "LABEL_ADD", "", "2007-05-01 10:00:00");
        runOnPool();
        // The row is deleted before the request is made, so a failed request does not bring the
        // event back.
        EXPECT_TRUE(queued().empty());
        std::vector<std::string> lines = log->lines();
        // Fatal on purpose, as lines[2] below needs three entries: the query, the event and the
        // failure.
        ASSERT_EQ(lines.size(), 3u);
        // rfind() with start position 0 can match only at the beginning, which makes this a prefix
        // test; the rest of the message is left open.
        EXPECT_EQ(lines[2].rfind(c.expected, 0), 0u) << lines[2];
    }
    EXPECT_TRUE(listener->paths().empty());
}

TEST_F(ProcessEventsTaskTest, DatabaseFailuresKeepTheRow) {
    insert("g", "LABEL_ADD", "", "2007-05-01 10:00:00");
    // The trigger makes the server reject each delete with an error, so the event is handled but
    // its row cannot be removed.
    database->sql().execute(
        "CREATE TRIGGER keep_rows BEFORE DELETE ON process_events_queue FOR EACH ROW "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'rows stay'");
    runOnPool();
    // Must go before the next test, whose SetUp() empties this table with a DELETE.
    database->sql().execute("DROP TRIGGER keep_rows");
    EXPECT_EQ(queued(), Guids{"g"});
    EXPECT_TRUE(listener->paths().empty());
    EXPECT_TRUE(log->contains("ERROR", "The following error took place in ProcessEventTask:\n"));
    EXPECT_NE(log->lines().back().find("rows stay"), std::string::npos) << log->lines().back();

    log->clear();
    // With the table gone by that name, the query itself fails. The log then has two lines, the
    // query and the error, and none about an event.
    database->sql().execute("RENAME TABLE process_events_queue TO queue_away");
    runOnPool();
    database->sql().execute("RENAME TABLE queue_away TO process_events_queue");
    EXPECT_EQ(log->lines().size(), 2u);
    EXPECT_TRUE(log->contains("ERROR", "The following error took place in ProcessEventTask:\n"));
    EXPECT_EQ(queued(), Guids{"g"});
}

// The database cuts the task's connection (KILL, as a stop or restart of the server does):
// in the handler, the event is handled again once the task has reconnected; after the
// handler, the delete is repeated. Either way the row goes, the event counts once as handled
// and the next task is asked for, without anything from outside.
TEST_F(ProcessEventsTaskTest, ALostConnectionIsWaitedOutAndTheStepRepeated) {
    // Kills `connection` from the test's own and waits until the server has let it go.
    auto kill = [](SqlQuery& connection) {
        const std::string id = std::to_string(connection.threadId());
        // Runs on the pool's worker, from inside the handler. The test thread is blocked in
        // runOnPool() meanwhile, so the test's own connection is not used by two threads at once.
        database->sql().execute("KILL CONNECTION " + id);
        // KILL returns before the server has finished closing the connection, so the process list
        // is polled, 500 times at 10 ms or about 5 seconds at most.
        for (int i = 0; i < 500; ++i) {
            ResultSet rows = database->sql().executeQuery(
                "SELECT COUNT(*) AS N FROM information_schema.PROCESSLIST WHERE ID=" + id);
            if (rows.next() && rows.getText("N") == "0") {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "connection " << id << " was not killed";
    };
    struct LostCase {
        const char* where;
        bool statementAfterKill;  // the handler goes on on its dead connection
        int handlerRuns;
        std::string warning;
    };
    // In the first case the handler's own SELECT fails on the dead connection, so the whole event
    // is repeated and the handler runs twice. In the second the handler returns normally and the
    // delete is the first to notice, so only the delete is repeated.
    const LostCase cases[] = {
        {"in the handler", true, 2,
         "The connection to the database was lost while the following event was handled:"},
        {"before the delete", false, 1,
         "The connection to the database was lost while deleting the row of a handled event; the event "
         "task reconnects and repeats it."},
    };
    for (const LostCase& c : cases) {
        SCOPED_TRACE(c.where);
        log->clear();
        listener->clear();
        // The counters are shared by the whole process; without this the second case would find
        // the first one's event counted as well.
        Metrics::reset();
        int runs = 0;
        ProcessEventsTask::Routes routes = ProcessEventsTask::dispatchTable();
        for (ProcessEventsTask::Route& route : routes) {
            if (route.eventType == "LABEL_ADD") {
                route.handler = [&](Event&, SqlQuery& connection) {
                    // Only the first run kills the connection; otherwise the repeated handler
                    // would lose its new connection too.
                    if (++runs == 1) {
                        kill(connection);
                        if (c.statementAfterKill) {
                            connection.execute("SELECT 1");
                        }
                    }
                };
            }
        }
        insert("g", "LABEL_ADD", "", "2007-05-01 10:00:00");
        insert("next", "LABEL_ADD", "", "2007-05-01 10:00:01");
        runOnPool(std::make_shared<ProcessEventsTask>(std::move(routes)));
        EXPECT_EQ(runs, c.handlerRuns);
        // The younger row shows that repeating a step neither removes a second row nor moves on to
        // another event.
        EXPECT_EQ(queued(), Guids{"next"});
        EXPECT_EQ(listener->paths(), kOneRequest);
        EXPECT_EQ(log->count("WARN", c.warning), 1u);
        EXPECT_TRUE(log->contains("INFO", "Reconnecting, setting bConnected to false."));
        EXPECT_EQ(log->count("ERROR", ""), 0u);
        EXPECT_EQ(log->count("WARN", "An error occurred while processing the following event:"), 0u);
        const Metrics::Snapshot metrics = Metrics::snapshot();
        // Counted once even in the case where the handler ran twice: the count follows events, not
        // attempts.
        EXPECT_EQ(metrics.events.at("LABEL_ADD").handled, 1u);
        EXPECT_EQ(metrics.events.at("LABEL_ADD").failed, 0u);
        database->sql().execute("DELETE FROM process_events_queue");
    }
}

}  // namespace
}  // namespace veltaro
