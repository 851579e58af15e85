#include "events/ProcessEventsTask.h"

#include "backup/BackupManager.h"
#include "base/ConfigReader.h"
#include "base/HttpClient.h"
#include "base/Interruption.h"
#include "base/Log.h"
#include "base/VeltaroError.h"
#include "db/DBCM.h"
#include "db/SqlQuery.h"
#include "events/IndexEventHandlers.h"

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

}  // namespace

const std::vector<ProcessEventsTask::Route>& ProcessEventsTask::dispatchTable() {
    // Compared in this order, exactly and case-sensitively.
    static const std::vector<Route> table = {
        {"LESSON_UPDATE", &ProcessEventsTask::lessonUpdate},
        {"REBUILD_PROFILE_INDEXES", &ProcessEventsTask::rebuildProfileIndexes},
        {"REBUILD_ALL_INDEXES", &ProcessEventsTask::rebuildAllIndexes},
        {"DELETE_PROFILE_INDEXES", &ProcessEventsTask::deleteProfileIndexes},
        {"LESSON_MOVED", &ProcessEventsTask::lessonMoved},
        {"LESSON_DELETE", &ProcessEventsTask::lessonDelete},
        {"LABEL_ADD", &ProcessEventsTask::labelAdd},
        {"LABEL_RENAME", &ProcessEventsTask::labelRename},
        {"COMMENT_UPDATE", &ProcessEventsTask::commentUpdate},
        {"COMMENT_DELETE", &ProcessEventsTask::commentDelete},
        {"ATTACHMENT_DELETE", &ProcessEventsTask::attachmentDelete},
        {"ATTACHMENT_ADD", &ProcessEventsTask::attachmentAdd},
        {"BACKUP_ALL", &ProcessEventsTask::backupAll},
        {"RESTORE_BACKUP_FILE", &ProcessEventsTask::restoreBackupFile},
        {"UPDATE_ITEM_CATEGORIES", &ProcessEventsTask::updateItemCategories},
        {"DELETE_LABEL_CATEGORY", &ProcessEventsTask::deleteLabelCategory},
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

// The archive and the restore do their own logging; a failure is the event's failure.
void ProcessEventsTask::backupAll() {
    BackupManager::backupAll();
}

void ProcessEventsTask::restoreBackupFile() {
    BackupManager::handleRestoreEvent([this](const std::string& key) { return event.getField(key); });
}

// The index handlers; their bodies are in IndexEventHandlers.
void ProcessEventsTask::commentDelete() {
    IndexEventHandlers::commentDelete(event);
}
void ProcessEventsTask::commentUpdate() {
    IndexEventHandlers::commentUpdate(event);
}
void ProcessEventsTask::deleteLabelCategory() {
    IndexEventHandlers::deleteLabelCategory(event, *connection);
}
void ProcessEventsTask::deleteProfileIndexes() {
    IndexEventHandlers::deleteProfileIndexes(event);
}
void ProcessEventsTask::lessonDelete() {
    IndexEventHandlers::lessonDelete(event);
}
void ProcessEventsTask::lessonMoved() {
    IndexEventHandlers::lessonMoved(event, *connection);
}
void ProcessEventsTask::lessonUpdate() {
    IndexEventHandlers::lessonUpdate(event);
}
void ProcessEventsTask::rebuildAllIndexes() {
    IndexEventHandlers::rebuildAllIndexes(event, *connection, [this] { rebuildProfileIndexes(); });
}
void ProcessEventsTask::rebuildProfileIndexes() {
    IndexEventHandlers::rebuildProfileIndexes(event);
}
void ProcessEventsTask::updateItemCategories() {
    IndexEventHandlers::updateItemCategories(event);
}

}  // namespace veltaro
