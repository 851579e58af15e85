#pragma once

#include "support/TempDir.h"
#include "support/TestDatabase.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace veltaro::test {

// The real qvserver binary in a directory of its own, for end-to-end tests.
//
// The constructor lays out <temp>/conf/veltaro.conf (db.* of `database`, qvserver.host
// 127.0.0.1, a free port), <temp>/bin (the working directory of every run) and
// <temp>/{logs,search_index,backups,attachments}, and writes the four directory.* rows into
// the database's `settings` table. Nothing runs until start() or run().
//
//   ServerProcess server(database);
//   server.start();                                 // returns once /status answers "OK"
//   std::string bytes = server.request("GET /status HTTP/1.0\r\n\r\n");
//   CommandResult result = server.run({"status"});  // the command line, to completion
//   server.stop();                                  // `qvserver stop`, waits for the exit
//
// One instance per test file; it shares the file's TestDatabase. A further instance on the
// same database (for command-line cases against its own configuration) rewrites the four
// directory rows, which a server that is already running has read at its start.
class ServerProcess {
  public:
    struct CommandResult {
        int status = -1;  // exit status; -1 when killed by a signal or timed out
        std::string out;
        std::string err;
    };

    explicit ServerProcess(TestDatabase& database);
    ~ServerProcess();  // kills a server that still runs
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts `qvserver <argument>` in the background and waits until /status answers "OK".
    // Throws when the process ends first or does not answer within `timeout`.
    void start(const std::string& argument = "start",
               std::chrono::seconds timeout = std::chrono::seconds(60));
    // Runs qvserver with `arguments` in bin/ to completion (killed after `timeout`).
    CommandResult run(const std::vector<std::string>& arguments,
                      std::chrono::seconds timeout = std::chrono::seconds(60)) const;

    // Sends `raw` to the port over TCP and returns every byte received until the server
    // closes the connection ("" for a close without answer, also after a reset). With
    // `endInput` the sending side is shut after the bytes, so the server sees the input end.
    std::string request(const std::string& raw, bool endInput = false) const;
    // The text of <logs>/qvserver ("" before it exists).
    std::string logText() const;
    // Waits until the log holds `part` (true) or `timeout` passes (false).
    bool waitForLog(const std::string& part, std::chrono::seconds timeout = std::chrono::seconds(10)) const;

    // `qvserver stop`, then waits for the server process to end; returns its exit status.
    int stop(std::chrono::seconds timeout = std::chrono::seconds(60));
    // stop() when the server runs, nothing otherwise (for the fixtures' tear-down).
    void stopIfRunning() {
        if (running()) {
            stop();
        }
    }
    // Waits for the server process to end; returns its exit status (-1 on time-out/signal).
    int waitForExit(std::chrono::seconds timeout = std::chrono::seconds(60));
    // SIGKILL and reap.
    void kill();
    // Sends `signal` (for example SIGTERM) to the server process; does not wait.
    void sendSignal(int signal) const;
    bool running() const { return pid_ > 0; }
    // True when the started server process has ended without being stopped or killed from
    // here (it is reaped then, and running() is false).
    bool endedByItself();
    // The server process while it runs (-1 otherwise).
    pid_t pid() const { return pid_; }

    // Replaces conf/veltaro.conf (for start-failure tests).
    void writeConfig(const std::string& text) const;
    // The configuration text the constructor wrote.
    std::string defaultConfig() const;

    int port() const { return port_; }
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path logsDir() const { return dir_ / "logs"; }
    std::filesystem::path indexDir() const { return dir_ / "search_index"; }
    std::filesystem::path backupsDir() const { return dir_ / "backups"; }
    std::filesystem::path attachmentsDir() const { return dir_ / "attachments"; }
    // Standard output and error of the background server.
    std::string serverOut() const;
    std::string serverErr() const;

    // A TCP port that nothing listens on at the moment of the call.
    static int freePort();

  private:
    pid_t spawn(const std::vector<std::string>& arguments, const std::filesystem::path& out,
                const std::filesystem::path& err) const;

    TestDatabase& database_;
    TempDir dir_;
    int port_;
    pid_t pid_ = -1;
};

}  // namespace veltaro::test
