/*
 * Joins a test database, an event queue and a server process into one object: the constructor lays
 * them out, start() fills and runs them. The queue and the server are built on the database, so it
 * is made first and dropped last.
 */
#include "support/RunningServer.h"

#include "support/ProfileIndex.h"

#include <gtest/gtest.h>

namespace veltaro::test {

RunningServer::RunningServer(Setup setup) : setup_(std::move(setup)) {
    database_ = std::make_unique<TestDatabase>(setup_.database, setup_.profiles);
    events_ = std::make_unique<EventQueue>(*database_, setup_.guidPrefix);
    server_ = std::make_unique<ServerProcess>(*database_);
}

RunningServer::~RunningServer() {
    if (server_) {
        server_->stopIfRunning();
    }
    server_.reset();
    events_.reset();
    database_.reset();
}

void RunningServer::start() {
    if (setup_.rows) {
        setup_.rows(database_->sql());
    }
    for (const auto& [type, message] : setup_.queued) {
        events_->add(type, message);
    }
    if (setup_.beforeStart) {
        setup_.beforeStart(*server_);
    }
    server_->start();
    if (setup_.drain) {
        // On failure ASSERT_TRUE returns from start(), so the index is not opened.
        ASSERT_TRUE(events_->drain(*server_, setup_.drainTimeout)) << server_->logText();
    }
    if (setup_.openIndex) {
        openIndexAt(server_->indexDir());
    }
}

}  // namespace veltaro::test
