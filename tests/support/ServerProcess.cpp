/*
 * Runs qvserver as a child process in a directory laid out for it and talks to it over loopback.
 * The constructor prepares folders, configuration and settings rows; start() forks the server and
 * polls /status until it answers; stop() runs the program a second time with "stop" and waits for
 * the first process to end. pid_ is positive only while a child from start() is still to be
 * reaped. A method that reaps it must set pid_ to -1, or a later kill() could hit another process
 * that got the same number.
 */
#include "support/ServerProcess.h"

#include "db/SqlQuery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace veltaro::test {

namespace {

using Clock = std::chrono::steady_clock;

// A process ended by a signal has no exit status and yields -1.
int exitStatusOf(int raw) {
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Waits for `pid` until `deadline`; false on time-out, else true with the raw status in `raw`.
bool waitUntil(pid_t pid, Clock::time_point deadline, int& raw) {
    for (;;) {
        pid_t done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid) {
            return true;
        }
        // waitpid() fails when there is no such child to wait for, so waiting on would be
        // pointless; the raw value -1 tells the callers that no status is known.
        if (done < 0) {
            raw = -1;
            return true;
        }
        // Checked after waitpid(), so even a timeout of zero looks at the process once.
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string readIfExists(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return "";
    }
    return readFile(path);
}

}  // namespace

ServerProcess::ServerProcess(TestDatabase& database)
    : database_(database), dir_("veltaro-server"), port_(freePort()) {
    for (const char* sub : {"bin", "conf", "logs", "search_index", "backups", "attachments"}) {
        std::filesystem::create_directories(dir_ / sub);
    }
    writeConfig(defaultConfig());
    // The configuration file holds just the connection and the port; the directories are passed
    // through the settings table, where REPLACE overrides a row of the same name.
    const std::pair<const char*, std::filesystem::path> rows[] = {
        {"directory.logs", logsDir()},
        {"directory.search_index", indexDir()},
        {"directory.backups", backupsDir()},
        {"directory.attachments", attachmentsDir()}};
    for (const auto& [name, path] : rows) {
        database_.sql().execute("REPLACE INTO settings (NAME, VALUE) VALUES (?, ?)", {name, path.string()});
    }
}

ServerProcess::~ServerProcess() {
    kill();
}

std::string ServerProcess::defaultConfig() const {
    const DatabaseServer& server = database_.server();
    return "db.host=" + server.host + "\ndb.user=" + server.user + "\ndb.password=" + server.password +
           "\ndb.name=" + database_.name() +
           "\nqvserver.host=127.0.0.1\nqvserver.port=" + std::to_string(port_) + "\n";
}

void ServerProcess::writeConfig(const std::string& text) const {
    writeFile(dir_ / "conf" / "veltaro.conf", text);
}

int ServerProcess::freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel choose an unused port, which getsockname() reads back. The port is
    // not reserved once the socket is closed, so another process may take it before the caller
    // binds it.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("could not find a free port");
    }
    int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

pid_t ServerProcess::spawn(const std::vector<std::string>& arguments, const std::filesystem::path& out,
                           const std::filesystem::path& err) const {
    std::vector<std::string> argv{VELTARO_QVSERVER_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // raw points into the strings of argv, so argv must not change from here until execv().
    std::vector<char*> raw;
    for (auto& argument : argv)
        raw.push_back(argument.data());
    raw.push_back(nullptr);
    // These strings are made before fork(), because the child of a process with threads may call
    // only async-signal-safe functions until execv(), and allocating memory is not one of them.
    const std::string bin = (dir_ / "bin").string();
    const std::string outPath = out.string();
    const std::string errPath = err.string();
    pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int nullFd = ::open("/dev/null", O_RDONLY);
        if (outFd < 0 || errFd < 0 || nullFd < 0 || ::chdir(bin.c_str()) != 0) {
            // _exit() skips the exit handlers and stdio buffers copied from the test program,
            // which would otherwise run or be written twice.
            _exit(127);
        }
        ::dup2(nullFd, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        ::execv(raw[0], raw.data());
        _exit(127);
    }
    return pid;
}

void ServerProcess::start(const std::string& argument, std::chrono::seconds timeout) {
    if (pid_ > 0) {
        throw std::runtime_error("the server is already started");
    }
    pid_ = spawn({argument}, dir_ / "server.out", dir_ / "server.err");
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int raw = 0;
        // Looking for an early end before each request reports a server that fails at startup at
        // once, with its error output, instead of after the full timeout.
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("qvserver ended before answering (status " +
                                     std::to_string(exitStatusOf(raw)) + "): " + serverErr());
        }
        const std::string answer = request("GET /status HTTP/1.0\r\n\r\n");
        // The answer starts with headers, so only its end is compared. While nothing listens yet,
        // request() returns "" and the loop tries again.
        if (answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "OK") == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Also reaps the child and resets pid_, so that start() may be called again.
    kill();
    throw std::runtime_error("qvserver did not answer /status in time: " + serverErr());
}

ServerProcess::CommandResult ServerProcess::run(const std::vector<std::string>& arguments,
                                                std::chrono::seconds timeout) const {
    // Shared by all instances and atomic, so that calls, even from several threads, write to
    // separate files: run0.out, run1.out and so on.
    static std::atomic<int> counter{0};
    const int n = counter++;
    const auto out = dir_ / ("run" + std::to_string(n) + ".out");
    const auto err = dir_ / ("run" + std::to_string(n) + ".err");
    pid_t pid = spawn(arguments, out, err);
    CommandResult result;
    int raw = 0;
    if (waitUntil(pid, Clock::now() + timeout, raw)) {
        result.status = raw == -1 ? -1 : exitStatusOf(raw);
    } else {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &raw, 0);
    }
    result.out = readIfExists(out);
    result.err = readIfExists(err);
    return result;
}

// Sends the bytes as given and collects the answer until the server closes the connection.
// Failures do not throw but give an empty or partial answer, which start() relies on while it
// polls.
std::string ServerProcess::request(const std::string& raw, bool endInput) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return "";
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    std::string received;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::size_t sent = 0;
        while (sent < raw.size()) {
            // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error return; a SIGPIPE would end the test program.
            ssize_t count = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
            if (count <= 0)
                break;
            sent += static_cast<std::size_t>(count);
        }
        // Closes the sending direction alone: the server sees the end of the input and can still
        // answer.
        if (endInput) {
            ::shutdown(fd, SHUT_WR);
        }
        char buffer[8192];
        for (;;) {
            pollfd descriptor{fd, POLLIN, 0};
            // The 30 seconds apply to each wait for data, not to the answer as a whole.
            if (::poll(&descriptor, 1, 30000) <= 0)
                break;  // a server that never closes
            ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(count));
        }
    }
    ::close(fd);
    return received;
}

std::string ServerProcess::logText() const {
    return readIfExists(logsDir() / "qvserver");
}

bool ServerProcess::waitForLog(const std::string& part, std::chrono::seconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The whole log is read again in each round, so text written before the call matches too.
        if (logText().find(part) != std::string::npos) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int ServerProcess::stop(std::chrono::seconds timeout) {
    // The result of the command is dropped; what counts is how the server itself ends. The timeout
    // applies to each of the two waits, so the call can take about twice as long.
    run({"stop"}, timeout);
    return waitForExit(timeout);
}

int ServerProcess::waitForExit(std::chrono::seconds timeout) {
    if (pid_ <= 0) {
        return -1;
    }
    int raw = 0;
    // A server that outlasts the timeout is killed, so after this method no child is left either
    // way.
    if (!waitUntil(pid_, Clock::now() + timeout, raw)) {
        kill();
        return -1;
    }
    pid_ = -1;
    return raw == -1 ? -1 : exitStatusOf(raw);
}

// Looks once without waiting. A true result has reaped the child, so a second call returns false
// and waitForExit() then returns -1.
bool ServerProcess::endedByItself() {
    int raw = 0;
    if (pid_ > 0 && ::waitpid(pid_, &raw, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
    }
    return false;
}

// SIGKILL cannot be caught, so the wait has no deadline; it removes the zombie before pid_ is
// given up. The leading :: reaches the system call instead of this method.
void ServerProcess::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        pid_ = -1;
    }
}

// Leaves pid_ as it is: a child that the signal ends still has to be reaped, for instance by
// waitForExit().
void ServerProcess::sendSignal(int signal) const {
    if (pid_ > 0) {
        ::kill(pid_, signal);
    }
}

std::string ServerProcess::serverOut() const {
    return readIfExists(dir_ / "server.out");
}
std::string ServerProcess::serverErr() const {
    return readIfExists(dir_ / "server.err");
}

}  // namespace veltaro::test
