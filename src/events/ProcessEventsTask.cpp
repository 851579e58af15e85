#include "events/ProcessEventsTask.h"

#include "db/DBCM.h"
#include "db/SqlQuery.h"
#include "server/ConfigReader.h"
#include "server/HttpClient.h"
#include "server/Interruption.h"
#include "server/Log.h"
#include "server/VeltaroError.h"

#include <charconv>

namespace veltaro {

namespace {

const char* const kConnectionName = "default";
const char* const kNextRow = "SELECT * FROM process_events_queue ORDER BY ENTRY_DATE_TIME LIMIT 1;";
// A NULL GUID matches no "GUID=?"; without this the row would be taken again by every task
// and the queue would never drain past it. The row just read is the oldest of them.
const char* const kDeleteNullGuidRow =
    "DELETE FROM process_events_queue WHERE GUID IS NULL ORDER BY ENTRY_DATE_TIME LIMIT 1;";

long long parseItemId(const std::string& text) {
    long long value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) {
        throw VeltaroError("The item id [" + text + "] is not a number.");
    }
    return value;
}

[[noreturn]] void notBuilt(const char* type) {
    throw VeltaroError("There is no handler for [" + std::string(type) + "] yet.");
}

}  // namespace

const std::vector<ProcessEventsTask::Route>& ProcessEventsTask::dispatchTable() {
    // Compared in this order, exactly and case-sensitively.
    static const std::vector<Route> table = {
        {"LESSON_UPDATE", nullptr},
        {"REBUILD_PROFILE_INDEXES", nullptr},
        {"REBUILD_ALL_INDEXES", nullptr},
        {"DELETE_PROFILE_INDEXES", nullptr},
        {"LESSON_MOVED", nullptr},
        {"LESSON_DELETE", nullptr},
        {"LABEL_ADD", &ProcessEventsTask::labelAdd},
        {"LABEL_RENAME", &ProcessEventsTask::labelRename},
        {"COMMENT_UPDATE", nullptr},
        {"COMMENT_DELETE", nullptr},
        {"ATTACHMENT_DELETE", &ProcessEventsTask::attachmentDelete},
        {"ATTACHMENT_ADD", &ProcessEventsTask::attachmentAdd},
        {"BACKUP_ALL", nullptr},
        {"RESTORE_BACKUP_FILE", nullptr},
        {"UPDATE_ITEM_CATEGORIES", nullptr},
        {"DELETE_LABEL_CATEGORY", nullptr},
    };
    return table;
}

void ProcessEventsTask::run() {
    // Borrowed by this task; an InUseError means an earlier borrowing on this thread owns
    // the name, and that one gives it back.
    bool borrowed = false;
    try {
        try {
            borrowed = true;
            connection = &DBCM::getConnection(kConnectionName);
        } catch (const DBCM::InUseError&) {
            borrowed = false;
            throw;
        }
        Log::info("Querying task queue...");
        ResultSet row = connection->executeQuery(kNextRow);
        if (!row.next()) {
            Log::info("Completed.");
        } else {
            std::optional<std::string> guid = row.get("GUID");
            std::optional<std::string> type = row.get("EVENT_TYPE");
            std::optional<std::string> message = row.get("MESSAGE");
            std::optional<std::string> entryDateTime = row.get("ENTRY_DATE_TIME");
            event.load(std::move(guid), std::move(type), message, std::move(entryDateTime));

            bool keepRow = Interruption::requested();
            if (!keepRow) {
                try {
                    dispatch();
                } catch (const InterruptedError& e) {
                    Log::info("Interrupted exception resulted:\n" + Log::describe(e));
                    keepRow = true;
                } catch (const std::exception& e) {
                    Log::warn("An error occurred while processing the following event:" + event.describe() +
                                  "\n\tThis event will be ignored by QvServer and deleted from the database.",
                              e);
                } catch (...) {
                    Log::warn("An error occurred while processing the following event:" + event.describe() +
                              "\n\tThis event will be ignored by QvServer and deleted from the database.");
                }
            }
            // Stopped before or after the handler: the next start takes the row again.
            if (!keepRow && !Interruption::requested()) {
                deleteRow();
                requestNextTask();
            }
        }
    } catch (const std::exception& e) {
        Log::error("The following error took place in ProcessEventTask:", e);
    } catch (...) {
        Log::error("The following error took place in ProcessEventTask:");
    }
    connection = nullptr;
    if (borrowed) {
        try {
            DBCM::thanksConnection(kConnectionName);
        } catch (const std::exception& e) {
            Log::warn("Failed in thanksConnection(...) :", e);
        }
    }
}

void ProcessEventsTask::dispatch() {
    const std::optional<std::string>& type = event.eventType();
    Log::info("Event [" + (type ? *type : std::string("null")) + "] received and being processed...");
    if (!type) {
        throw VeltaroError("The event has no type.");
    }
    if (*type == "LESSON_UPDATE" && parseItemId(event.getField("item_id")) < 100) {
        throw VeltaroError("Item ID less than 100. Ignoring.");
    }
    Handler handler = nullptr;
    for (const Route& route : dispatchTable()) {
        if (*type == route.eventType) {
            handler = route.handler;
            break;
        }
    }
    if (handler != nullptr) {
        (this->*handler)();
    } else {
        Log::warn("Unknown event type [" + *type + "].");
    }
    if (!Interruption::requested()) {
        Interruption::sleepFor(kPause);
    }
}

void ProcessEventsTask::deleteRow() {
    if (event.guid()) {
        connection->execute("DELETE FROM process_events_queue WHERE GUID=?;", {*event.guid()});
    } else {
        connection->execute(kDeleteNullGuidRow);
    }
}

void ProcessEventsTask::requestNextTask() {
    const std::string url = "http://" + ConfigReader::get("qvserver.host") + ":" +
                            ConfigReader::get("qvserver.port") + "/index_request";
    try {
        HttpClient::get(url);
    } catch (const HttpClient::InvalidAddressError& e) {
        Log::warn("Failed to post another index_request to the server:", e);
    }
}

// Label and attachment changes need nothing from the index: labels reach it through
// UPDATE_ITEM_CATEGORIES and DELETE_LABEL_CATEGORY, attachments are not indexed.
void ProcessEventsTask::labelAdd() {}
void ProcessEventsTask::labelRename() {}
void ProcessEventsTask::attachmentAdd() {}
void ProcessEventsTask::attachmentDelete() {}

// Not reachable from dispatch while their table entries are nullptr.
void ProcessEventsTask::backupAll() {
    notBuilt("BACKUP_ALL");
}
void ProcessEventsTask::commentDelete() {
    notBuilt("COMMENT_DELETE");
}
void ProcessEventsTask::commentUpdate() {
    notBuilt("COMMENT_UPDATE");
}
void ProcessEventsTask::deleteLabelCategory() {
    notBuilt("DELETE_LABEL_CATEGORY");
}
void ProcessEventsTask::deleteProfileIndexes() {
    notBuilt("DELETE_PROFILE_INDEXES");
}
void ProcessEventsTask::lessonDelete() {
    notBuilt("LESSON_DELETE");
}
void ProcessEventsTask::lessonMoved() {
    notBuilt("LESSON_MOVED");
}
void ProcessEventsTask::lessonUpdate() {
    notBuilt("LESSON_UPDATE");
}
void ProcessEventsTask::rebuildAllIndexes() {
    notBuilt("REBUILD_ALL_INDEXES");
}
void ProcessEventsTask::rebuildProfileIndexes() {
    notBuilt("REBUILD_PROFILE_INDEXES");
}
void ProcessEventsTask::restoreBackupFile() {
    notBuilt("RESTORE_BACKUP_FILE");
}
void ProcessEventsTask::updateItemCategories() {
    notBuilt("UPDATE_ITEM_CATEGORIES");
}

}  // namespace veltaro
