/*
 * Runs a MariaDB server of a test's own by calling tests/mariadb.sh with "start" or "stop", and
 * publishes its address through environment variables. The constructor chooses a port, starts the
 * server and sets the variables; the destructor resumes and stops the server before the
 * environment member puts the old values back. Pausing works by signals to the process named in
 * the pid file, and paused_ remembers that a SIGCONT is still owed. Statements run as root over a
 * new connection for each call.
 */
#include "support/PrivateDatabaseServer.h"

#include "db/SqlQuery.h"
#include "support/ServerProcess.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace veltaro::test {

PrivateDatabaseServer::PrivateDatabaseServer(const std::filesystem::path& directory,
                                             const std::string& osUser, const std::string& groups)
    : directory_(directory), osUser_(osUser), groups_(groups), port_(ServerProcess::freePort()) {
    std::filesystem::create_directories(directory_);
    // On a busy machine a first start can fail for reasons of the moment (a fork refused, a
    // port taken between its choice and the bind): start afresh, on a new port, a few times.
    for (int attempt = 1;; ++attempt) {
        if (script("start")) {
            break;
        }
        if (attempt == 3) {
            throw std::runtime_error("the private MariaDB in " + directory_.string() + " did not start");
        }
        // The result is ignored, since after a failed start there may be nothing to stop. The data
        // directory goes so that the next attempt does not begin on half-written files; the error
        // code keeps a failed removal from throwing.
        script("stop");
        std::error_code ignored;
        std::filesystem::remove_all(directory_ / "data", ignored);
        port_ = ServerProcess::freePort();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Set only once the server runs, so a constructor that throws leaves the variables as they
    // were.
    environment_.set("VELTARO_TEST_DB_HOST", "127.0.0.1");
    environment_.set("VELTARO_TEST_DB_PORT", std::to_string(port_));
    environment_.set("VELTARO_TEST_DB_USER", "root");
    environment_.set("VELTARO_TEST_DB_PASSWORD", "");
    environment_.set("VELTARO_TEST_DB_SOCKET", (directory_ / "sock").string());
    environment_.set("VELTARO_TEST_DB_DIR", directory_.string());
}

PrivateDatabaseServer::~PrivateDatabaseServer() {
    // resume() can throw when the pid file is gone, and an exception leaving a destructor would
    // end the test program.
    try {
        resume();
        script("stop");
    } catch (...) {
    }
}

// Builds one shell line and reports whether it exited with 0. For port 3307, "start" gives: bash
// '<source>/tests/mariadb.sh' start '<directory>' 3307. The port is passed for "start" alone.
// Paths and user names stand in single quotes, so they must not contain one. Standard error still
// reaches the test's output.
bool PrivateDatabaseServer::script(const std::string& command) const {
    const std::string user = osUser_.empty()
                                 ? std::string()
                                 : "MARIADB_OS_USER='" + osUser_ + "' MARIADB_OS_GROUPS='" + groups_ + "' ";
    const std::string line = user + "bash '" + std::string(VELTARO_SOURCE_DIR) + "/tests/mariadb.sh' " +
                             command + " '" + directory_.string() + "'" +
                             (command == "start" ? " " + std::to_string(port_) : std::string()) +
                             " >/dev/null";
    return std::system(line.c_str()) == 0;
}

void PrivateDatabaseServer::start() {
    if (!script("start")) {
        throw std::runtime_error("the private MariaDB in " + directory_.string() + " did not start");
    }
}

void PrivateDatabaseServer::stop() {
    // A process held by SIGSTOP cannot act on a request to shut down, so it has to run again
    // first.
    resume();
    if (!script("stop")) {
        throw std::runtime_error("the private MariaDB in " + directory_.string() + " did not stop");
    }
}

pid_t PrivateDatabaseServer::pid() const {
    std::ifstream in(directory_ / "pid");
    long value = -1;
    // kill() takes zero or a negative number as a group of processes, so such a value must never
    // be returned as a pid.
    if (!(in >> value) || value <= 0) {
        throw std::runtime_error("no pid file in " + directory_.string());
    }
    return static_cast<pid_t>(value);
}

void PrivateDatabaseServer::pause() {
    const pid_t server = pid();
    if (::kill(server, SIGSTOP) != 0) {
        throw std::runtime_error("cannot pause the private MariaDB");
    }
    // Set as soon as the signal is sent, so that an exception during the wait below still leaves
    // resume() a SIGCONT to send.
    paused_ = true;
    // The signal is taken by each thread when it next enters the kernel: until every thread
    // shows as stopped, a thread that was running may still answer a statement or two.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        bool allStopped = true;
        std::error_code error;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(server) + "/task", error)) {
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // The command name stands in parentheses and may itself contain spaces or ")", so the
            // state is found from the last one: in "812 (mariadbd) T 1" it is two characters
            // further on. T means stopped, t stopped by a tracer. A line that cannot be read, as
            // of a thread just ended, does not hold up the wait.
            const std::size_t close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'T' &&
                line[close + 2] != 't') {
                allStopped = false;
                break;
            }
        }
        if (allStopped) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void PrivateDatabaseServer::resume() {
    if (paused_) {
        ::kill(pid(), SIGCONT);
        paused_ = false;
    }
}

void PrivateDatabaseServer::execute(const std::string& sql) const {
    SqlQuery query;
    query.connect(host(), "", "root", "");
    query.execute(sql);
}

std::string PrivateDatabaseServer::queryValue(const std::string& sql) const {
    SqlQuery query;
    query.connect(host(), "", "root", "");
    ResultSet result = query.executeQuery(sql);
    if (!result.next()) {
        return "";
    }
    // The typed zero selects the column by position; a bare 0 is also a null pointer constant and
    // could match a lookup by name.
    return result.get(std::size_t{0}).value_or("NULL");
}

}  // namespace veltaro::test
