#pragma once

#include "base/Metrics.h"
#include "base/Settings.h"
#include "events/Event.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltaro {

class BorrowedConnection;
class SqlQuery;

// One event-queue task: takes the oldest row of process_events_queue, handles it, deletes
// it and asks its own server (qvserver.host:qvserver.port) for the next task with
// /index_request. A row whose handler failed because the index could not be written is not
// deleted: the task asks for the next task only after kRetryInterval, and that one takes the
// same row again. Runs on the single IndexPool worker, so tasks never overlap; the
// worker's interruption (the pool's stop-now) keeps the row queued. A task that finds the
// queue empty optimizes the index when it is due (IndexBuilder::optimizeIfDue).
//
// A statement whose connection is lost (the database stopped or restarted) does not end the
// task: it reconnects as every borrowing of the indexing worker does (retrying every 20
// seconds) and repeats its step: the read of the queue, the handling of the event (whole),
// the delete of a handled row. So no event is lost or handled twice, and the chain goes on.
//
// The handler is looked up by event type in the task's routes (by default dispatchTable());
// a type that matches none takes the unknown-type path. Handlers read their fields from the
// event (getIdField for every id that reaches SQL) and may use the connection they are
// given, the thread's "default" connection, borrowed for the task.
//
// Adding an event type is one route in dispatchTable(): its type, the id fields its handler
// reads, its own rule if it has one, and the handler. The hostile-input tests send every
// route's id fields carrying SQL, so a new route is tested there without further lists.
class ProcessEventsTask {
  public:
    using Handler = std::function<void(Event& event, SqlQuery& connection)>;
    // A check of one event type, made before its handler: throws to refuse the event.
    using Rule = std::function<void(const Event& event)>;
    struct Route {
        std::string eventType;
        // The message fields naming ids that the handler reads, in the order it reads them.
        std::vector<std::string> idFields;
        // Empty for a type without a rule of its own.
        Rule rule;
        Handler handler;
    };
    using Routes = std::vector<Route>;

    // After a handled event, before its row is deleted: `queue.pause_ms`, by default 500.
    static constexpr const char* kPauseKey = "queue.pause_ms";
    static constexpr std::chrono::milliseconds kDefaultPause{Settings::declared(kPauseKey).fallback};
    static std::chrono::milliseconds pause();
    // After an event that failed because the index could not be written (IndexUnwritableError:
    // a full, read-only or failing disk), before the next task takes the same row again: the
    // rhythm of the database reconnect.
    static constexpr std::chrono::seconds kRetryInterval{20};

    // The server's task; tests may hand over routes of their own.
    explicit ProcessEventsTask(Routes routes = dispatchTable());
    ProcessEventsTask(const ProcessEventsTask&) = delete;
    ProcessEventsTask& operator=(const ProcessEventsTask&) = delete;

    // The task body; never throws (every failure ends in a log line).
    void run();

    // Every event type the server handles, in the order dispatch compares them, with the id
    // fields it reads, its rule and its handler.
    static const Routes& dispatchTable();

  private:
    // Handles the loaded event: returns normally when it was handled, throws when it failed
    // (InterruptedError when the worker was asked to stop while it waited).
    void dispatch(SqlQuery& connection);
    // The queue is empty: the index is optimized once enough changes have been counted
    // (IndexBuilder::optimizeIfDue); a failure is a WARN and the index stays at its last commit.
    void optimizeWhenQuiet();
    // The event's outcome for /health and /metrics.
    void recordOutcome(Metrics::Outcome outcome, const std::string& failure) const;
    // Deletes the event's row, reconnecting as often as the connection is lost.
    void deleteRow(std::optional<BorrowedConnection>& connection);
    // Waits kRetryInterval (ended early by the worker's stop) and asks for the next task,
    // which takes the kept row again.
    void retryLater();
    void requestNextTask();

    Routes routes_;
    Event event_;
    std::string eventIds_;
};

}  // namespace veltaro
