/*
 * Runs a program with posix_spawnp and gathers what it prints through one pipe. The parent loops
 * over poll and read until the pipe reports its end, and in the same loop checks the stop flag and
 * the deadline and sends the signals. Only after the loop is the child waited for and its status
 * put into the Result. The parent's write end has to be closed before the loop, or the end of the
 * pipe would never be seen.
 */
#include "base/ChildProcess.h"

#include "base/VeltaroError.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace veltaro {

namespace {

// A descriptor closed when it goes out of scope.
class Descriptor {
  public:
    // A negative number means that no descriptor is held.
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            // Forgetting the number keeps the destructor from closing it again, when it might
            // already belong to another file opened by the server.
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

// posix_spawn's attribute and file-action objects, destroyed with the scope.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

ChildProcess::Result ChildProcess::run(const std::vector<std::string>& arguments,
                                       const std::atomic<bool>& stop, std::chrono::seconds limit) {
    if (arguments.empty()) {
        throw VeltaroError("No program to run.");
    }
    int ends[2];
    // O_CLOEXEC keeps both ends out of programs that other threads start meanwhile. The copies
    // made by dup2 for the child do not carry the flag, so its descriptors 1 and 2 survive the
    // exec.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw VeltaroError(std::string("A pipe for ") + arguments[0] +
                           " could not be made: " + std::strerror(errno));
    }
    Descriptor readEnd(ends[0]);
    Descriptor writeEnd(ends[1]);

    SpawnSetup setup;
    // File actions run in the child in the order they are added: the dup2 calls must come before
    // closing everything from 3 up, which includes the original write end.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 2);
    // Nothing else of the server reaches the child: not the listener, not a client's socket (which
    // would stay open until the child ends), not an index file.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // The child starts with the default signal dispositions and none blocked (the server blocks
    // SIGHUP and ignores SIGPIPE for itself).
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    // The mask and the default dispositions set above take effect only with these flags.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        // posix_spawnp wants char* but does not change the text. The pointers stay valid because
        // `arguments` outlives the call.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Searches PATH when the name has no slash, and hands the server's environment to the child.
    // The error comes back as the return value, not in errno.
    const int spawned =
        ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
    if (spawned != 0) {
        throw VeltaroError(arguments[0] + " could not be started: " + std::strerror(spawned));
    }
    writeEnd.reset();

    Result result;
    // The steady clock keeps the limit right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int termSent = 0;  // 0 none, 1 SIGTERM, 2 SIGKILL
    auto lastSignal = std::chrono::steady_clock::now();
    bool open = true;
    while (open) {
        // The first pass after `stop` or the deadline sends SIGTERM, and SIGKILL follows if the
        // pipe is still open more than 5 seconds later. With a limit of 60 seconds that means
        // SIGTERM just after 60, SIGKILL just after 65, and the loop given up just after 70.
        if ((stop.load() || std::chrono::steady_clock::now() > deadline) && termSent < 2) {
            const auto now = std::chrono::steady_clock::now();
            if (termSent == 0 || now - lastSignal > std::chrono::seconds(5)) {
                ::kill(pid, termSent == 0 ? SIGTERM : SIGKILL);
                ++termSent;
                lastSignal = now;
                result.stopped = true;
            }
        }
        if (termSent == 2 && std::chrono::steady_clock::now() - lastSignal > std::chrono::seconds(5)) {
            break;  // a grandchild holds the pipe; the child itself is gone
        }
        pollfd entry{readEnd.get(), POLLIN, 0};
        // The 200 ms timeout lets a silent child still be checked for `stop` and the deadline
        // about five times a second.
        const int ready = ::poll(&entry, 1, 200);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready > 0) {
            char buffer[8192];
            const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
            if (got > 0) {
                // Reading goes on after the limit and the bytes are dropped; otherwise the pipe
                // would fill up and the child would block in its write.
                if (result.output.size() < kMaxOutput) {
                    result.output.append(buffer, static_cast<std::size_t>(got));
                }
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                open = false;
            }
        }
    }
    int status = 0;
    // Collects the status so that no zombie stays behind; a signal that interrupts the wait only
    // repeats it.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw VeltaroError(arguments[0] + " could not be waited for: " + std::strerror(errno));
        }
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace veltaro
