#include "events/ProcessEventsTask.h"

#include "backup/BackupManager.h"
#include "base/ConfigReader.h"
#include "base/DecimalNumber.h"
#include "base/HttpClient.h"
#include "base/IndexUnwritableError.h"
#include "base/Interruption.h"
#include "base/Log.h"
#include "base/MemoryRelease.h"
#include "base/Metrics.h"
#include "base/PortNumber.h"
#include "base/Settings.h"
#include "base/VeltaroError.h"
#include "db/BorrowedConnection.h"
#include "db/SqlQuery.h"
#include "events/CrashedEvents.h"
#include "events/IndexEventHandlers.h"
#include "index/IndexBuilder.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/statvfs.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace veltaro {

namespace {

const char* const kConnectionName = "default";
const char* const kNextRow = "SELECT * FROM process_events_queue ORDER BY ENTRY_DATE_TIME LIMIT 1;";
// A NULL GUID matches no "GUID=?"; without this the row would be taken again by every task
// and the queue would never drain past it. The row just read is the oldest of them.
const char* const kDeleteNullGuidRow =
    "DELETE FROM process_events_queue WHERE GUID IS NULL ORDER BY ENTRY_DATE_TIME LIMIT 1;";

// "item_id=120 profile_id=3": the message fields that name ids, in name order.
std::string idFieldsOf(const Event& event) {
    std::string ids;
    for (const auto& [name, value] : event.fields()) {
        if (name.size() > 3 && name.compare(name.size() - 3, 3, "_id") == 0) {
            ids += (ids.empty() ? "" : " ") + name + "=" + value;
        }
    }
    return ids;
}

long long parseItemId(const std::string& text) {
    try {
        return DecimalNumber::parse("item_id", text, std::numeric_limits<long long>::min(),
                                    std::numeric_limits<long long>::max(), DecimalNumber::Sign::MinusOnly);
    } catch (const DecimalNumber::Error&) {
        throw VeltaroError("The item id [" + text + "] is not a number.");
    }
}

// Tests only: with VELTARO_TEST_CRASH_EVENTS=1 in the server's environment, an event of type
// TEST_CRASH ends the process with the signal named by its field `signal` (SEGV, BUS, ABRT,
// FPE or ILL, raised; FAULT, a write to a page that may not be written), as a row whose
// handling crashes the server would; HOLD logs the worker's thread id and holds the row until
// the server stops. Without it the type is unknown like any other.
ProcessEventsTask::Routes withCrashTestRoute(ProcessEventsTask::Routes routes) {
    const char* enabled = std::getenv("VELTARO_TEST_CRASH_EVENTS");
    if (enabled == nullptr || std::string(enabled) != "1") {
        return routes;
    }
    routes.push_back(
        {"TEST_CRASH", {}, {}, [](Event& e, SqlQuery&) {
             const std::string name = e.getField("signal");
             if (name == "FAULT") {
                 void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                 *static_cast<volatile char*>(page) = 1;
             }
             if (name == "HOLD") {
                 Log::info("TEST_CRASH holds its row on thread [" + std::to_string(::syscall(SYS_gettid)) +
                           "].");
                 Interruption::sleepFor(std::chrono::hours(1));
             }
             const std::pair<const char*, int> signals[] = {
                 {"SEGV", SIGSEGV}, {"BUS", SIGBUS}, {"ABRT", SIGABRT}, {"FPE", SIGFPE}, {"ILL", SIGILL}};
             for (const auto& [text, number] : signals) {
                 if (name == text) {
                     std::raise(number);
                 }
             }
             throw VeltaroError("No such signal [" + name + "].");
         }});
    return routes;
}

void reconnect(std::optional<BorrowedConnection>& connection) {
    // Given back and borrowed again: the borrowing finds the link dead and reconnects as
    // every borrowing of the indexing worker does, retrying every 20 seconds until the
    // database answers (or the worker is stopped).
    connection.reset();
    connection.emplace(kConnectionName);
}

// Runs `step` on the task's connection; when the connection is lost, reconnects and runs it
// again, until it is done.
template <class Step>
auto repeatedOnLostConnection(std::optional<BorrowedConnection>& connection, const char* what, Step step) {
    for (;;) {
        try {
            return step(**connection);
        } catch (const SqlQuery::ConnectionLost& e) {
            Log::warn(std::string("The connection to the database was lost while ") + what +
                          "; the event task reconnects and repeats it.",
                      e);
            reconnect(connection);
        }
    }
}

// "The index folder [/x] has 131072 bytes free." (free for the server's user, in whole blocks).
std::string freeSpaceOf(const std::string& folder) {
    struct statvfs facts {};
    if (::statvfs(folder.c_str(), &facts) != 0) {
        return "The free space of the index folder [" + Log::printable(folder) + "] cannot be read.";
    }
    return "The index folder [" + Log::printable(folder) + "] has " +
           std::to_string(static_cast<unsigned long long>(facts.f_bavail) * facts.f_frsize) + " bytes free.";
}

// Label and attachment changes need nothing from the index: labels reach it through
// UPDATE_ITEM_CATEGORIES and DELETE_LABEL_CATEGORY, attachments are not indexed.
void nothing(Event&, SqlQuery&) {}

// The archive and the restore do their own logging; a failure is the event's failure.
void backupAll(Event& event, SqlQuery&) {
    BackupManager::backupAll(event.guid());
}

void restoreBackupFile(Event& event, SqlQuery&) {
    BackupManager::handleRestoreEvent([&event](const std::string& key) { return event.getField(key); });
}

// Lessons below 100 are not indexed by a single-lesson update.
void itemIdFrom100(const Event& event) {
    if (parseItemId(event.getField("item_id")) < 100) {
        throw VeltaroError("Item ID less than 100. Ignoring.");
    }
}

// One handler signature for every route: the table names each handler as it is.
using HandlerFunction = void (*)(Event&, SqlQuery&);

}  // namespace

const ProcessEventsTask::Routes& ProcessEventsTask::dispatchTable() {
    using H = IndexEventHandlers;
    const std::vector<std::string> profile = {"profile_id"};
    const std::vector<std::string> profileItem = {"profile_id", "item_id"};
    // Compared in this order, exactly and case-sensitively.
    static const Routes table = withCrashTestRoute({
        {"LESSON_UPDATE", profileItem, itemIdFrom100, H::lessonUpdate},
        {"REBUILD_PROFILE_INDEXES", profile, {}, H::rebuildProfileIndexes},
        {"REBUILD_ALL_INDEXES", {}, {}, static_cast<HandlerFunction>(H::rebuildAllIndexes)},
        {"DELETE_PROFILE_INDEXES", profile, {}, H::deleteProfileIndexes},
        {"LESSON_MOVED", profileItem, {}, H::lessonMoved},
        {"LESSON_DELETE", profileItem, {}, H::lessonDelete},
        {"LABEL_ADD", {}, {}, nothing},
        {"LABEL_RENAME", {}, {}, nothing},
        {"COMMENT_UPDATE", {"profile_id", "comment_id"}, {}, H::commentUpdate},
        {"COMMENT_DELETE", {"profile_id", "item_id", "comment_id"}, {}, H::commentDelete},
        {"ATTACHMENT_DELETE", {}, {}, nothing},
        {"ATTACHMENT_ADD", {}, {}, nothing},
        {"BACKUP_ALL", {}, {}, backupAll},
        {"RESTORE_BACKUP_FILE", {}, {}, restoreBackupFile},
        {"UPDATE_ITEM_CATEGORIES", profileItem, {}, H::updateItemCategories},
        {"DELETE_LABEL_CATEGORY", {"category_id"}, {}, H::deleteLabelCategory},
    });
    return table;
}

ProcessEventsTask::ProcessEventsTask(Routes routes) : routes_(std::move(routes)) {}

void ProcessEventsTask::run() {
    try {
        // An InUseError means an earlier borrowing on this thread owns the name, and that one
        // gives it back.
        std::optional<BorrowedConnection> connection;
        connection.emplace(kConnectionName);
        Log::info("Querying task queue...");
        ResultSet row = repeatedOnLostConnection(connection, "reading the queue", [](SqlQuery& c) {
            CrashedEvents::forgetRowsNotQueued(c);
            return c.executeQuery(kNextRow);
        });
        if (!row.next()) {
            optimizeWhenQuiet();
            Log::info("Completed.");
            return;
        }
        std::optional<std::string> guid = row.get("GUID");
        std::optional<std::string> type = row.get("EVENT_TYPE");
        std::optional<std::string> message = row.get("MESSAGE");
        std::optional<std::string> entryDateTime = row.get("ENTRY_DATE_TIME");
        const std::string crashKey = CrashedEvents::keyOf(guid, type, message, entryDateTime);
        event_.load(std::move(guid), std::move(type), message, std::move(entryDateTime));

        // As queued: some handlers add fields to the event as they go.
        eventIds_ = idFieldsOf(event_);
        // A row whose handling has crashed the server twice is not handled a third time.
        const int crashes = CrashedEvents::crashesOf(crashKey);
        if (crashes >= CrashedEvents::kCrashesToDrop) {
            Log::error("The following event made the server crash " + std::to_string(crashes) + " times:" +
                       event_.describe() + "\n\t[Message: " + Log::printable(message.value_or("null")) +
                       "]\n\tThis event will not be handled again and is deleted from the database.");
            recordOutcome(Metrics::Outcome::Failed, "The event made the server crash.");
            deleteRow(connection);
            CrashedEvents::forget(crashKey);
            requestNextTask();
            return;
        }

        bool keepRow = Interruption::requested();
        bool retry = false;
        while (!keepRow) {
            try {
                CrashedEvents::InHand inHand(crashKey);
                dispatch(**connection);
                recordOutcome(Metrics::Outcome::Handled, "");
                break;
            } catch (const SqlQuery::ConnectionLost& e) {
                // Not a fault of the event: it is handled again, whole, once the database
                // answers (its steps are repeatable: a lesson is indexed afresh, a move reads
                // the stored location anew).
                Log::warn("The connection to the database was lost while the following event was handled:" +
                              event_.describe() + "\n\tThe event is handled again once the database answers.",
                          e);
                try {
                    reconnect(connection);
                } catch (const InterruptedError& stop) {
                    Log::info("Interrupted exception resulted:\n" + Log::describe(stop));
                    keepRow = true;
                    recordOutcome(Metrics::Outcome::Interrupted, "");
                }
            } catch (const InterruptedError& e) {
                Log::info("Interrupted exception resulted:\n" + Log::describe(e));
                keepRow = true;
                recordOutcome(Metrics::Outcome::Interrupted, "");
            } catch (const IndexUnwritableError& e) {
                // A fault of the machine, not of the event: the row stays first in the queue,
                // and the rows behind it wait.
                Log::warn(
                    "The search index could not be written, so the following event stays in the queue "
                    "and is tried again in " +
                        std::to_string(kRetryInterval.count()) + " seconds:" + event_.describe() + "\n\t" +
                        freeSpaceOf(e.folder()),
                    e);
                keepRow = true;
                retry = true;
                recordOutcome(Metrics::Outcome::Kept, e.what());
            } catch (const std::exception& e) {
                Log::warn("An error occurred while processing the following event:" + event_.describe() +
                              "\n\tThis event will be ignored by QvServer and deleted from the database.",
                          e);
                recordOutcome(Metrics::Outcome::Failed, e.what());
                break;
            } catch (...) {
                Log::warn("An error occurred while processing the following event:" + event_.describe() +
                          "\n\tThis event will be ignored by QvServer and deleted from the database.");
                recordOutcome(Metrics::Outcome::Failed, "Unknown error");
                break;
            }
        }
        // A very large lesson leaves the allocator holding what its parse and analysis took.
        MemoryRelease::afterWork();
        // Stopped before or after the handler: the next start takes the row again.
        if (!keepRow && !Interruption::requested()) {
            deleteRow(connection);
            if (crashes > 0) {
                CrashedEvents::forget(crashKey);
            }
            requestNextTask();
        }
        if (retry && !Interruption::requested()) {
            retryLater();
        }
    } catch (const std::exception& e) {
        Log::error("The following error took place in ProcessEventTask:", e);
    } catch (...) {
        Log::error("The following error took place in ProcessEventTask:");
    }
}

void ProcessEventsTask::optimizeWhenQuiet() {
    if (!IndexBuilder::initialised() || Interruption::requested()) {
        return;
    }
    try {
        IndexBuilder::optimizeIfDue();
    } catch (const std::exception& e) {
        Log::warn("The search indexes could not be optimized; they stay as they were:", e);
    }
}

void ProcessEventsTask::recordOutcome(Metrics::Outcome outcome, const std::string& failure) const {
    Metrics::LastEvent last;
    last.type = event_.eventType().value_or("null");
    last.ids = eventIds_;
    last.outcome = outcome;
    last.failure = failure;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char time[16];
    std::strftime(time, sizeof time, "%Y%m%d%H%M%S", &local);
    last.time = time;
    // Counted by type only for the types a handler takes: the queue's text must not grow
    // the list of series without bound.
    bool known = false;
    for (const Route& route : routes_) {
        known = known || (event_.eventType() && *event_.eventType() == route.eventType);
    }
    const std::string counted = known ? last.type : "unknown";
    Metrics::recordEvent(counted, std::move(last));
}

void ProcessEventsTask::dispatch(SqlQuery& connection) {
    const std::optional<std::string>& type = event_.eventType();
    Log::info("Event [" + (type ? Log::printable(*type) : std::string("null")) +
              "] received and being processed...");
    if (!type) {
        throw VeltaroError("The event has no type.");
    }
    const Route* route = nullptr;
    for (const Route& candidate : routes_) {
        if (*type == candidate.eventType) {
            route = &candidate;
            break;
        }
    }
    if (route != nullptr) {
        if (route->rule) {
            route->rule(event_);
        }
        route->handler(event_, connection);
    } else {
        Log::warn("Unknown event type [" + Log::printable(*type) + "].");
    }
    if (!Interruption::requested()) {
        Interruption::sleepFor(pause());
    }
}

std::chrono::milliseconds ProcessEventsTask::pause() {
    return Settings::milliseconds(kPauseKey);
}

void ProcessEventsTask::deleteRow(std::optional<BorrowedConnection>& connection) {
    // Repeating the delete is safe: a delete that took effect before its answer was lost
    // finds no row the second time. The row of a handled event must go, or the next task
    // would handle it again.
    repeatedOnLostConnection(connection, "deleting the row of a handled event", [this](SqlQuery& c) {
        if (event_.guid()) {
            c.execute("DELETE FROM process_events_queue WHERE GUID=?;", {*event_.guid()});
        } else {
            c.execute(kDeleteNullGuidRow);
        }
        return 0;
    });
}

void ProcessEventsTask::retryLater() {
    try {
        Interruption::sleepFor(kRetryInterval);
    } catch (const InterruptedError&) {
        return;  // stopped: the next start takes the row again
    }
    requestNextTask();
}

void ProcessEventsTask::requestNextTask() {
    const std::string host = ConfigReader::get("qvserver.host");
    const std::string port = ConfigReader::get("qvserver.port");
    try {
        // The port as the server read it when it started listening ("+28917" is 28917).
        int number = 0;
        try {
            number = PortNumber::parse(port);
        } catch (const VeltaroError&) {
            throw HttpClient::InvalidAddressError("Invalid URL [http://" + host + ":" + port +
                                                  "/index_request].");
        }
        // The answer is "OK"; the server closes the connection only after its linger, which
        // the queue need not wait for.
        HttpClient::get("http://" + host + ":" + std::to_string(number) + "/index_request", 512, "OK");
    } catch (const HttpClient::InvalidAddressError& e) {
        Log::warn("Failed to post another index_request to the server:", e);
    }
}

}  // namespace veltaro
