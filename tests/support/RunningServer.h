#pragma once

#include "support/EventQueue.h"
#include "support/ServerProcess.h"
#include "support/TestDatabase.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veltaro {
class SqlQuery;
}

namespace veltaro::test {

// The running server of one end-to-end test file, in the order every such file needs:
// the database, the event queue and the server laid out; then the file's own rows, the events
// queued before the start, the start, the drain of the queue and the index opened in this
// process on the server's index directory. The destructor stops a server that still
// runs and drops the pieces in the reverse order.
//
//   RunningServer running({.database = "e2e_hostile", .profiles = {3},
//                          .rows = [](SqlQuery& sql) { loadHostileFixture(sql); },
//                          .queued = {{"REBUILD_ALL_INDEXES", ""}}, .openIndex = true});
//   running.start();  // ASSERTs the drain; check HasFatalFailure() when more follows
class RunningServer {
  public:
    struct Setup {
        std::string database{};                                     // the prefix of the test database's name
        std::vector<int> profiles{};                                // the profiles whose tables it holds
        std::function<void(SqlQuery&)> rows{};                      // the file's own rows, written by start()
        std::string guidPrefix = "event-";                          // of the rows the file queues
        std::vector<std::pair<std::string, std::string>> queued{};  // (type, message) before start
        std::function<void(ServerProcess&)> beforeStart{};          // after the layout, before start
        bool drain = true;  // wait until the queue is drained after the start
        std::chrono::seconds drainTimeout = std::chrono::seconds(120);
        bool openIndex = false;  // open the server's index in this process
    };

    explicit RunningServer(Setup setup);
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    // Writes the setup's rows, queues its events, starts the server and drains the queue (a
    // failed drain is a fatal test failure with the log), then opens the index when asked.
    void start();

    TestDatabase& database() { return *database_; }
    EventQueue& events() { return *events_; }
    ServerProcess& server() { return *server_; }

  private:
    Setup setup_;
    std::unique_ptr<TestDatabase> database_;
    std::unique_ptr<EventQueue> events_;
    std::unique_ptr<ServerProcess> server_;
};

}  // namespace veltaro::test
