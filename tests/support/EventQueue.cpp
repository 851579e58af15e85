/*
 * Writes rows straight into process_events_queue and prompts a running server over HTTP until they
 * are gone. The server's log shows when a chain has ended and the table shows whether rows are
 * left; drain consults both.
 */
#include "support/EventQueue.h"

#include "support/LogText.h"

#include <thread>

namespace veltaro::test {

EventQueue::EventQueue(TestDatabase& database, std::string guidPrefix)
    : database_(database), guidPrefix_(std::move(guidPrefix)) {}

std::string EventQueue::add(const std::string& type, const std::string& message) {
    // The number rises before use, so the first default GUID is "event-1", dated 00:00:01. Numbers
    // are unique within one object only: two queues on one database need different prefixes.
    const std::string guid = guidPrefix_ + std::to_string(++sequence_);
    // Entry times one second apart keep the rows in the order they were queued.
    database_.sql().execute(
        "INSERT INTO process_events_queue (GUID, EVENT_TYPE, MESSAGE, ENTRY_DATE_TIME) VALUES (?, ?, ?, "
        "DATE_ADD('2026-01-01 00:00:00', INTERVAL ? SECOND))",
        {guid, type, message, std::to_string(sequence_)});
    return guid;
}

std::size_t EventQueue::size() {
    return database_.sql().executeQuery("SELECT GUID FROM process_events_queue").rowCount();
}

bool EventQueue::contains(const std::string& guid) {
    return database_.sql()
               .executeQuery("SELECT GUID FROM process_events_queue WHERE GUID=?", {guid})
               .rowCount() > 0;
}

bool EventQueue::drain(const ServerProcess& server, std::chrono::seconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        // Counted before the request goes out: a chain that finished before a later count would go
        // unnoticed, and the wait would last until the deadline.
        const std::size_t completed = countOf(server.logText(), "INFO  root - Completed.");
        server.request("GET /index_request HTTP/1.0\r\n\r\n");
        // The chain started here ends with "Completed." once it finds the queue empty.
        while (Clock::now() < deadline && countOf(server.logText(), "INFO  root - Completed.") <= completed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A chain already under way can also log the awaited line, so rows that remain lead to
        // another request.
        if (size() == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace veltaro::test
