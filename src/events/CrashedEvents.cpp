#include "events/CrashedEvents.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/VeltaroError.h"

namespace veltaro {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};
// A GUID longer than this is not recorded (the queue's GUIDs are far shorter).
constexpr std::size_t kMaxGuidBytes = 255;
// Room for the handler when the crash is a stack overflow.
constexpr std::size_t kSignalStackBytes = 64 * 1024;

// What the handler reads: set before `armed` is raised, left alone while it is.
struct Record {
    int fd = -1;
    struct sigaction previous[std::size(kSignals)] = {};
    char line[2 * kMaxGuidBytes + 1] = {};
    std::size_t length = 0;
    std::atomic<pid_t> thread{0};  // the event worker while it holds a row, else 0
};
Record record;

struct Known {
    std::mutex mutex;
    std::string path;
    std::map<std::string, int> crashes;  // hex GUID -> crashes
    bool installed = false;
};
Known& known() {
    static Known* const instance = new Known();  // the handler may run during exit
    return *instance;
}

std::string hexOf(const std::string& bytes) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

pid_t currentThread() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

void onFatalSignal(int signal) {
    const int saved = errno;
    // exchange: one record per crash, also when the previous handler raises a second signal
    // (a sanitizer's report ends in SIGABRT).
    if (record.fd >= 0 && record.thread.load() == currentThread() && record.thread.exchange(0) != 0) {
        const char* bytes = record.line;
        std::size_t left = record.length;
        while (left > 0) {
            const ssize_t written = ::write(record.fd, bytes, left);
            if (written <= 0) {
                break;
            }
            bytes += written;
            left -= static_cast<std::size_t>(written);
        }
    }
    errno = saved;
    // The handler that was there before (the default, or a sanitizer's report) takes the
    // signal again and ends the process as it would have.
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        if (kSignals[i] == signal) {
            ::sigaction(signal, &record.previous[i], nullptr);
        }
    }
    ::raise(signal);
}

// Each thread that holds a row gets a stack of its own for the handler once, unless it has one
// already (a sanitizer gives every thread its own, and unmaps it when the thread ends); it is
// switched off again before its memory goes with the thread.
class SignalStack {
  public:
    SignalStack() {
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
            return;
        }
        memory_ = std::make_unique<char[]>(kSignalStackBytes);
        stack_t alternate{};
        alternate.ss_sp = memory_.get();
        alternate.ss_size = kSignalStackBytes;
        if (::sigaltstack(&alternate, nullptr) != 0) {
            memory_.reset();
        }
    }
    ~SignalStack() {
        if (memory_) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
    }
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

  private:
    std::unique_ptr<char[]> memory_;
};

void ensureSignalStack() {
    thread_local SignalStack stack;
}

void rewrite(Known& k) {
    std::ofstream out(k.path, std::ios::trunc);
    for (const auto& [guid, count] : k.crashes) {
        for (int i = 0; i < count; ++i) {
            out << guid << '\n';
        }
    }
}

}  // namespace

void CrashedEvents::install(const std::string& path) {
    Known& k = known();
    std::lock_guard<std::mutex> lock(k.mutex);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw VeltaroError("Could not open the crash record [" + path + "]: " + std::strerror(errno));
    }
    k.path = path;
    k.crashes.clear();
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            ++k.crashes[line];
        }
    }
    if (record.fd >= 0) {
        ::close(record.fd);
    }
    record.fd = fd;
    if (!k.installed) {
        struct sigaction action {};
        action.sa_handler = &onFatalSignal;
        action.sa_flags = SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            ::sigaction(kSignals[i], &action, &record.previous[i]);
        }
    }
    k.installed = true;
}

int CrashedEvents::crashesOf(const std::optional<std::string>& guid) {
    if (!guid) {
        return 0;
    }
    Known& k = known();
    std::lock_guard<std::mutex> lock(k.mutex);
    auto found = k.crashes.find(hexOf(*guid));
    return found == k.crashes.end() ? 0 : found->second;
}

void CrashedEvents::forget(const std::optional<std::string>& guid) {
    if (!guid) {
        return;
    }
    Known& k = known();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (k.crashes.erase(hexOf(*guid)) > 0 && !k.path.empty()) {
        rewrite(k);
    }
}

CrashedEvents::InHand::InHand(const std::optional<std::string>& guid) {
    if (!guid || guid->size() > kMaxGuidBytes || record.fd < 0) {
        return;
    }
    ensureSignalStack();
    const std::string line = hexOf(*guid) + "\n";
    std::memcpy(record.line, line.data(), line.size());
    record.length = line.size();
    record.thread.store(currentThread());
}

CrashedEvents::InHand::~InHand() {
    record.thread.store(0);
}

void CrashedEvents::resetForTests() {
    Known& k = known();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.crashes.clear();
    k.path.clear();
    record.thread.store(0);
    if (record.fd >= 0) {
        ::close(record.fd);
        record.fd = -1;
    }
}

}  // namespace veltaro
