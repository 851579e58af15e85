#pragma once

#include "support/ServerProcess.h"
#include "support/TestDatabase.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace veltaro::test {

// The front end's side of process_events_queue for end-to-end tests: rows queued as the
// front end queues them (each after every row queued before it), and the wait until the
// server has drained them.
//
//   EventQueue events(database);
//   events.add("LESSON_UPDATE", "profile_id=3\nitem_id=120");
//   ASSERT_TRUE(events.drain(server));
class EventQueue {
  public:
    explicit EventQueue(TestDatabase& database, std::string guidPrefix = "event-");

    // Inserts one row with a GUID of its own; returns the GUID.
    std::string add(const std::string& type, const std::string& message);
    // Rows still in the queue.
    std::size_t size();
    bool contains(const std::string& guid);

    // Sends /index_request (so that a chain runs even when none is running) and waits until
    // the queue is empty and a task has logged "Completed." after that. False on time-out.
    bool drain(const ServerProcess& server, std::chrono::seconds timeout = std::chrono::seconds(120));

  private:
    TestDatabase& database_;
    std::string guidPrefix_;
    int sequence_ = 0;
};

}  // namespace veltaro::test
