#pragma once

#include "support/EventQueue.h"
#include "support/LogText.h"
#include "support/RunningServer.h"
#include "support/ServerProcess.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace veltaro::test {

// The base of an end-to-end fixture that shares one running server among the cases of its
// file. `Self` is the fixture, so that each file has pieces of its own.
//
//   class HostileInputTest : public test::ServerSuite<HostileInputTest> {
//     protected:
//       static void SetUpTestSuite() { startServer({.database = "e2e_hostile", ...}); }
//       static void TearDownTestSuite() { stopServer(); }
//   };
//
// The cases reach the pieces as `database`, `events` and `server` (null before the start and
// after the stop), and the log written since a size as logFrom(size).
template <class Self>
class ServerSuite : public ::testing::Test {
  protected:
    // Lays out database, queue and server without starting anything (the file's own steps
    // before the start follow; then running->start()).
    static void layOutServer(RunningServer::Setup setup) {
        running = std::make_unique<RunningServer>(std::move(setup));
        database = &running->database();
        events = &running->events();
        server = &running->server();
    }
    // Lays out and starts the server (RunningServer::start); a failure is fatal to the set-up.
    static void startServer(RunningServer::Setup setup) {
        layOutServer(std::move(setup));
        running->start();
    }
    // Stops a server that still runs and drops database, queue and server.
    static void stopServer() {
        server = nullptr;
        events = nullptr;
        database = nullptr;
        running.reset();
    }

    static std::string logFrom(std::size_t from) { return textFrom(server->logText(), from); }

    static inline std::unique_ptr<RunningServer> running;
    static inline TestDatabase* database = nullptr;
    static inline EventQueue* events = nullptr;
    static inline ServerProcess* server = nullptr;
};

}  // namespace veltaro::test
