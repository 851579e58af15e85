// The crash record through the real server (started with VELTARO_TEST_CRASH_EVENTS=1, so that
// the test-only TEST_CRASH rows crash it or hold their row): rows that crash the server twice,
// with or without a GUID, are dropped with an ERROR and the rows behind them handled; signals
// sent from outside charge no row; lines of rows that left the queue are forgotten at start;
// backups leave the record out; and on a full log disk the record still works.
#include "events/CrashedEvents.h"
#include "support/EventQueue.h"
#include "support/LogText.h"
#include "support/ScopedEnvironment.h"
#include "support/ServerAnswers.h"
#include "support/ServerProcess.h"
#include "support/ServerSuite.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"
#include "support/TmpfsMount.h"
#include "support/ZipFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::countOf;
using test::ServerProcess;

using test::kOk;
const std::string kHolds = "INFO  root - TEST_CRASH holds its row on thread [";

std::string hexOf(const std::string& bytes) {
    return CrashedEvents::keyOf(bytes, std::nullopt, std::nullopt, std::nullopt);
}

class CrashRecordTest : public test::ServerSuite<CrashRecordTest> {
  protected:
    static void SetUpTestSuite() {
        environment = std::make_unique<test::ScopedEnvironment>();
        environment->set("VELTARO_TEST_CRASH_EVENTS", "1");
        startServer({.database = "e2e_crashes", .guidPrefix = "crash-"});
    }
    static void TearDownTestSuite() {
        stopServer();
        environment.reset();
    }

    static fs::path recordPath() { return server->logsDir() / "qvserver.crashes"; }
    // The record's lines, padding left out.
    static std::vector<std::string> recorded() {
        std::vector<std::string> lines;
        const std::string text = fs::exists(recordPath()) ? test::readFile(recordPath()) : "";
        std::size_t start = 0;
        for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            if (end > start) {
                lines.push_back(text.substr(start, end - start));
            }
            start = end + 1;
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    // A start whose start-up task may crash the server again before it answers /status.
    static void startMaybeCrashing() {
        try {
            server->start();
        } catch (const std::exception&) {
        }
    }

    // Queues a row without a GUID (entry times before the EventQueue's, so it is taken first).
    static void addWithoutGuid(const std::string& type, const std::string& message, const std::string& time) {
        database->sql().execute(
            "INSERT INTO process_events_queue (GUID, EVENT_TYPE, MESSAGE, ENTRY_DATE_TIME) VALUES (NULL, ?, "
            "?, ?)",
            {type, message, time});
    }
    static std::size_t withoutGuid() {
        return database->sql()
            .executeQuery("SELECT EVENT_TYPE FROM process_events_queue WHERE GUID IS NULL")
            .rowCount();
    }

    // The thread that holds the row, once the log says so.
    static pid_t holdingThread(std::size_t from) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (logFrom(from).find(kHolds) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        const std::string log = logFrom(from);
        const std::size_t at = log.rfind(kHolds);
        if (at == std::string::npos) {
            ADD_FAILURE() << log;
            return -1;
        }
        return static_cast<pid_t>(std::stol(log.substr(at + kHolds.size())));
    }

    // One row that crashes the server (TEST_CRASH with `signal`) and one behind it: two
    // crashes, each recorded, and the third start drops the row with the ERROR and handles the
    // next one. `queue` puts the crashing row into the queue and returns its GUID as the ERROR
    // shows it.
    static void crashesTwiceAndIsDropped(const std::function<std::string()>& queue,
                                         const std::string& signal) {
        const std::size_t from = server->logText().size();
        const std::string guid = queue();
        const std::string next = events->add("LABEL_ADD", "");
        EXPECT_EQ(server->request("GET /index_request HTTP/1.0\r\n\r\n"), kOk);
        EXPECT_EQ(server->waitForExit(60s), -1);  // ended by the signal
        EXPECT_EQ(recorded().size(), 1u);
        startMaybeCrashing();
        if (server->running()) {
            EXPECT_EQ(server->waitForExit(60s), -1);
        }
        EXPECT_EQ(recorded().size(), 2u);
        EXPECT_TRUE(events->contains(next));

        server->start();
        ASSERT_TRUE(events->drain(*server)) << logFrom(from);
        const std::string log = logFrom(from);
        EXPECT_EQ(countOf(log, "ERROR root - The following event made the server crash 2 times:\n\t[GUID: " +
                                   guid + "]\n\t[EventType: TEST_CRASH]"),
                  1u)
            << log;
        EXPECT_EQ(
            countOf(log, "\n\t[Message: signal=" + signal +
                             "]\n\tThis event will not be handled again and is deleted from the database."),
            1u)
            << log;
        EXPECT_EQ(countOf(log, "Event [TEST_CRASH] received and being processed..."), 2u) << log;
        EXPECT_EQ(countOf(log, "Event [LABEL_ADD] received and being processed..."), 1u) << log;
        EXPECT_EQ(events->size(), 0u);
        EXPECT_TRUE(recorded().empty());
        EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kOk);
    }

    static std::unique_ptr<test::ScopedEnvironment> environment;
};

std::unique_ptr<test::ScopedEnvironment> CrashRecordTest::environment;

// A real fault (a write to a page that may not be written) of a row with a GUID, and an abort
// of a row without one: the row without a GUID is recorded by its entry time, type and
// message, and dropped like any other.
TEST_F(CrashRecordTest, RowsThatCrashTheServerTwiceAreDroppedWithAnErrorWithOrWithoutAGuid) {
    {
        SCOPED_TRACE("a fault, a row with a GUID");
        crashesTwiceAndIsDropped([] { return events->add("TEST_CRASH", "signal=FAULT"); }, "FAULT");
    }
    {
        SCOPED_TRACE("an abort, a row without a GUID");
        crashesTwiceAndIsDropped(
            [] {
                addWithoutGuid("TEST_CRASH", "signal=ABRT", "2025-06-01 00:00:00");
                return std::string("null");
            },
            "ABRT");
        EXPECT_EQ(withoutGuid(), 0u);
    }
}

// SIGSEGV and SIGABRT sent from outside, to the process and to the thread that holds the row,
// end the process as they always did, but charge the row nothing: after three of them it is
// taken a fourth time.
TEST_F(CrashRecordTest, SignalsSentFromOutsideChargeNoRow) {
    const std::string held = events->add("TEST_CRASH", "signal=HOLD");
    const std::vector<std::pair<std::string, std::function<void(pid_t process, pid_t thread)>>> sends = {
        {"kill -SEGV of the process", [](pid_t process, pid_t) { ::kill(process, SIGSEGV); }},
        {"kill -SEGV of the thread", [](pid_t, pid_t thread) { ::kill(thread, SIGSEGV); }},
        {"tgkill SIGABRT",
         [](pid_t process, pid_t thread) { ::syscall(SYS_tgkill, process, thread, SIGABRT); }},
    };
    for (const auto& [name, send] : sends) {
        SCOPED_TRACE(name);
        const std::size_t from = server->logText().size();
        if (!server->running()) {
            server->start();
        }
        EXPECT_EQ(server->request("GET /index_request HTTP/1.0\r\n\r\n"), kOk);
        const pid_t thread = holdingThread(from);
        ASSERT_GT(thread, 0);
        send(server->pid(), thread);
        EXPECT_EQ(server->waitForExit(60s), -1);
        EXPECT_TRUE(recorded().empty());
        EXPECT_TRUE(events->contains(held));
    }
    const std::size_t from = server->logText().size();
    server->start();
    EXPECT_GT(holdingThread(from), 0);
    EXPECT_EQ(countOf(logFrom(from), "made the server crash"), 0u);
    // Stopped while it holds the row, which stays queued.
    EXPECT_EQ(server->stop(), 0);
    EXPECT_TRUE(events->contains(held));
    database->sql().execute("DELETE FROM process_events_queue");
    server->start();
}

// Lines of rows that have left the queue (deleted from outside while the server was down) are
// dropped by the first task after a start; those of rows still queued, with a GUID or
// without, stay.
TEST_F(CrashRecordTest, LinesOfRowsNoLongerQueuedAreForgottenAtStart) {
    ASSERT_EQ(server->stop(), 0);
    const std::string held = events->add("TEST_CRASH", "signal=HOLD");
    addWithoutGuid("LABEL_ADD", "waits", "2026-06-01 00:00:00");
    using Text = std::optional<std::string>;
    const std::string queuedWithoutGuid =
        CrashedEvents::keyOf(std::nullopt, Text("LABEL_ADD"), Text("waits"), Text("2026-06-01 00:00:00"));
    const std::vector<std::string> gone = {
        hexOf("gone-1"),
        hexOf("gone-1"),
        hexOf("gone-2"),
        CrashedEvents::keyOf(std::nullopt, Text("LABEL_ADD"), Text("gone"), Text("2026-06-01 00:00:00")),
        CrashedEvents::keyOf(std::nullopt, Text("LABEL_ADD"), Text("waits"), Text("2026-06-01 00:00:01")),
        "not a key",
    };
    std::string lines = hexOf(held) + "\n" + queuedWithoutGuid + "\n";
    for (const std::string& line : gone) {
        lines += line + "\n";
    }
    test::writeFile(recordPath(), lines);

    const std::size_t from = server->logText().size();
    server->start();
    EXPECT_GT(holdingThread(from), 0);
    std::vector<std::string> expected = {hexOf(held), queuedWithoutGuid};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recorded(), expected);
    EXPECT_EQ(server->stop(), 0);
    database->sql().execute("DELETE FROM process_events_queue");
    server->start();
    ASSERT_TRUE(events->drain(*server));
    EXPECT_TRUE(recorded().empty());
    EXPECT_EQ(countOf(logFrom(from), "WARN  root"), 0u) << logFrom(from);
}

// The record belongs to this installation: the backup's log folder holds the log, not the
// record, so a restored copy does not inherit the crashes of this one.
TEST_F(CrashRecordTest, BackupsLeaveTheRecordOut) {
    const std::size_t from = server->logText().size();
    events->add("BACKUP_ALL", "");
    ASSERT_TRUE(events->drain(*server)) << logFrom(from);
    ASSERT_TRUE(fs::exists(recordPath()));
    std::vector<fs::path> archives;
    for (const auto& entry : fs::directory_iterator(server->backupsDir())) {
        archives.push_back(entry.path());
    }
    ASSERT_EQ(archives.size(), 1u) << logFrom(from);
    test::TempDir scratch("veltaro-crash-backup");
    const fs::path inner = scratch / "allfiles.zip";
    test::writeFile(inner, test::entryText(archives[0], "/files/allfiles.zip"));
    const std::vector<std::string> names = test::entryNames(inner);
    EXPECT_NE(std::find(names.begin(), names.end(), "log/qvserver"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "log/qvserver.crashes"), names.end());
    fs::remove(archives[0]);
}

// The log folder on a file system of its own (a tmpfs mounted by the test) filled to the last
// byte: a row that crashes the server twice is still recorded twice and dropped. The log file
// is given room beyond its end first, so that this case does not depend on how logging copes
// with a full disk.
TEST_F(CrashRecordTest, OnAFullLogDiskARowThatCrashesTwiceIsStillDropped) {
    const fs::path logs = server->logsDir();
    ASSERT_EQ(server->stop(), 0);
    test::TmpfsMount disk(logs, 4 * 1024 * 1024);
    if (!disk.mounted()) {
        server->start();
        GTEST_SKIP() << "a tmpfs cannot be mounted here; the full log disk is not tested";
    }
    server->start();
    {
        const int log = ::open((logs / "qvserver").c_str(), O_WRONLY);
        ASSERT_GE(log, 0);
        EXPECT_EQ(::fallocate(log, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(fs::file_size(logs / "qvserver")),
                              1024 * 1024),
                  0);
        ::close(log);
    }
    disk.leaveFree(0);
    ASSERT_EQ(disk.freeBytes(), 0u);

    crashesTwiceAndIsDropped([] { return events->add("TEST_CRASH", "signal=SEGV"); }, "SEGV");
    EXPECT_EQ(disk.freeBytes(), 0u);

    ASSERT_EQ(server->stop(), 0);
    EXPECT_TRUE(disk.unmount());
    server->start();
}

}  // namespace
}  // namespace veltaro
