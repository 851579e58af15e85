#pragma once

#include "support/ScopedEnvironment.h"

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace veltaro::test {

// A MariaDB server of one test file's own (tests/mariadb.sh on a directory and a port of its
// own), for tests that stop, pause or reconfigure the database server without disturbing the
// other tests, which share the suite's server. While it lives, the VELTARO_TEST_DB_*
// variables point at it, so that TestDatabase and ServerProcess made afterwards use it.
//
//   PrivateDatabaseServer databaseServer(root / "mariadb");   // started
//   TestDatabase database("e2e_outage");                      // on the private server
//   databaseServer.pause();                                   // connections now hang
//   databaseServer.resume();
class PrivateDatabaseServer {
  public:
    // Starts the server (a fresh data directory below `directory`); throws when it does not.
    // With an `osUser` the server runs as that user (as Debian's runs as mysql), with
    // `groups` (comma-separated ids or names) as its supplementary groups; `directory` is
    // handed to that user, and the path to it must be one the user may enter.
    explicit PrivateDatabaseServer(const std::filesystem::path& directory, const std::string& osUser = "",
                                   const std::string& groups = "");
    // Resumes a paused server, stops it and puts the environment back.
    ~PrivateDatabaseServer();
    PrivateDatabaseServer(const PrivateDatabaseServer&) = delete;
    PrivateDatabaseServer& operator=(const PrivateDatabaseServer&) = delete;

    // Stops the server and starts it again on the same port and data.
    void stop();
    void start();
    // SIGSTOP / SIGCONT: while paused, the port still accepts TCP connections but nothing
    // answers, the way an unreachable database behaves.
    void pause();
    void resume();

    // Runs one statement as root on a connection of its own (for SET GLOBAL and the like).
    void execute(const std::string& sql) const;
    // The first column of the first row of `sql` ("" when there is none, "NULL" for NULL).
    std::string queryValue(const std::string& sql) const;

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    bool script(const std::string& command) const;
    pid_t pid() const;

    std::filesystem::path directory_;
    std::string osUser_;
    std::string groups_;
    int port_;
    bool paused_ = false;
    ScopedEnvironment environment_;
};

}  // namespace veltaro::test
