#pragma once

#include "events/Event.h"

#include <chrono>
#include <vector>

namespace veltaro {

class SqlQuery;

// One event-queue task: takes the oldest row of process_events_queue, handles it, deletes
// it and asks its own server (qvserver.host:qvserver.port) for the next task with
// /index_request. Runs on the single IndexPool worker, so tasks never overlap; the
// worker's interruption (the pool's stop-now) keeps the row queued.
//
// Every type of dispatchTable() (ProcessEventsTask.cpp) has its handler below; a type that
// matches none takes the unknown-type path. Handlers read their fields from `event`
// (getIdField for every id that reaches SQL) and may use `connection`, the thread's
// "default" connection.
class ProcessEventsTask {
  public:
    using Handler = void (ProcessEventsTask::*)();
    struct Route {
        const char* eventType;
        Handler handler;
    };

    // After a handled event, before its row is deleted.
    static constexpr std::chrono::milliseconds kPause{500};

    ProcessEventsTask() = default;
    virtual ~ProcessEventsTask() = default;
    ProcessEventsTask(const ProcessEventsTask&) = delete;
    ProcessEventsTask& operator=(const ProcessEventsTask&) = delete;

    // The task body; never throws (every failure ends in a log line).
    virtual void run();

    // The event types in the order dispatch compares them, each with its handler.
    static const std::vector<Route>& dispatchTable();

  protected:
    virtual void labelAdd();
    virtual void attachmentAdd();
    virtual void attachmentDelete();
    virtual void backupAll();
    virtual void commentDelete();
    virtual void commentUpdate();
    virtual void deleteLabelCategory();
    virtual void deleteProfileIndexes();
    // Handles the loaded event: returns normally when it was handled, throws when it failed
    // (InterruptedError when the worker was asked to stop while it waited).
    virtual void dispatch();
    virtual void labelRename();
    virtual void lessonDelete();
    virtual void lessonMoved();
    virtual void lessonUpdate();
    virtual void rebuildAllIndexes();
    virtual void rebuildProfileIndexes();
    virtual void restoreBackupFile();
    virtual void updateItemCategories();

    Event event;
    // The thread's "default" connection while run() holds it, else nullptr.
    SqlQuery* connection = nullptr;

  private:
    void deleteRow();
    void requestNextTask();
};

}  // namespace veltaro
