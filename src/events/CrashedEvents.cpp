#include "events/CrashedEvents.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

#include "backup/BackupManager.h"
#include "base/Log.h"
#include "base/MutexLock.h"
#include "base/VeltaroError.h"
#include "db/SqlQuery.h"

namespace veltaro {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};
// A GUID longer than this is not recorded (the queue's GUIDs are far shorter).
constexpr std::size_t kMaxGuidBytes = 255;
// Nor is an ENTRY_DATE_TIME longer than this, for a row without a GUID (a DATETIME has 19).
constexpr std::size_t kMaxEntryTimeBytes = 64;
// The longest line: a GUID in hex and its line feed (a row without a GUID needs far less).
constexpr std::size_t kMaxLineBytes = 2 * kMaxGuidBytes + 1;
// No line crosses a page: a write within one page is done whole or not at all when the
// process is killed.
constexpr std::size_t kPageBytes = 4096;
// The least the record takes in advance: room for a hundred crashes of the longest GUIDs.
constexpr std::size_t kMinimumRecordBytes = 64 * 1024;
// Room for the handler when the crash is a stack overflow.
constexpr std::size_t kSignalStackBytes = 64 * 1024;
const char* const kNullGuidMarker = "null";

// What the handler reads: set before `thread` is raised, left alone while it is.
struct Record {
    int fd = -1;
    struct sigaction previous[std::size(kSignals)] = {};
    char line[kMaxLineBytes] = {};
    std::size_t length = 0;
    off_t offset = 0;              // where the line goes: space the file has already
    std::atomic<pid_t> thread{0};  // the event worker while it holds a row, else 0
};
Record record;

struct Known {
    Mutex mutex;
    std::string path GUARDED_BY(mutex);
    std::map<std::string, int> crashes GUARDED_BY(mutex);  // key -> crashes
    std::string written GUARDED_BY(mutex);        // the record's bytes up to the end of its last line
    std::size_t size GUARDED_BY(mutex) = 0;       // the file's size
    bool queueChecked GUARDED_BY(mutex) = false;  // forgetRowsNotQueued has run since install
    bool installed GUARDED_BY(mutex) = false;
};
Known& known() {
    static Known* const instance = new Known();  // the handler may run during exit
    return *instance;
}

const char* const kHex = "0123456789abcdef";

std::string hexOf(const std::string& bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// The bytes of a hex text; nullopt when it is not one (odd length, other characters).
std::optional<std::string> bytesOf(const std::string& hex) {
    auto digit = [](char c) -> int {
        const char* at = std::strchr(kHex, c);
        return c != '\0' && at != nullptr ? static_cast<int>(at - kHex) : -1;
    };
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

// 64-bit FNV-1a of the type and the message, each marked as present or null.
std::string hashOf(const std::optional<std::string>& eventType, const std::optional<std::string>& message) {
    std::uint64_t hash = 14695981039346656037ULL;
    auto add = [&hash](const std::optional<std::string>& text) {
        const std::string marked = text ? "1" + *text : std::string("0");
        for (unsigned char c : marked + '\0') {
            hash = (hash ^ c) * 1099511628211ULL;
        }
    };
    add(eventType);
    add(message);
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, hash >>= 4) {
        out[static_cast<std::size_t>(i)] = kHex[hash & 15];
    }
    return out;
}

// Where a line of `length` bytes goes after `end`: there, or at the next page if it would
// cross one.
std::size_t placeOf(std::size_t end, std::size_t length) {
    const std::size_t inPage = end % kPageBytes;
    return inPage + length > kPageBytes ? end - inPage + kPageBytes : end;
}

// The record's lines for `crashes`, laid out so that none crosses a page.
std::string layoutOf(const std::map<std::string, int>& crashes) {
    std::string text;
    for (const auto& [key, count] : crashes) {
        for (int i = 0; i < count; ++i) {
            text.resize(placeOf(text.size(), key.size() + 1), '\n');
            text += key + '\n';
        }
    }
    return text;
}

void writeAt(int fd, const char* bytes, std::size_t length, off_t offset, const std::string& path) {
    while (length > 0) {
        const ssize_t written = ::pwrite(fd, bytes, length, offset);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            throw VeltaroError("Could not write the crash record [" + path +
                               "]: " + std::strerror(written < 0 ? errno : EIO));
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
        offset += written;
    }
}

// Rewrites the record as `text` in the space it has. The old lines are blanked first: a
// process killed in between loses crashes, it never gains one.
void store(Known& k, const std::string& text) REQUIRES(k.mutex) {
    if (text == k.written) {
        return;
    }
    const std::string blank(k.written.size(), '\n');
    writeAt(record.fd, blank.data(), blank.size(), 0, k.path);
    k.written.clear();
    writeAt(record.fd, text.data(), text.size(), 0, k.path);
    k.written = text;
}

void storeOrWarn(Known& k) REQUIRES(k.mutex) {
    try {
        store(k, layoutOf(k.crashes));
    } catch (const std::exception& e) {
        Log::warn("The crash record cannot be rewritten:", e);
    }
}

std::string readAll(int fd, const std::string& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        throw VeltaroError("Could not read the crash record [" + path + "]: " + std::strerror(errno));
    }
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw VeltaroError("Could not read the crash record [" + path + "]: " + std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

// Reads the lines of `bytes` into `k`: empty lines (the padding), NUL bytes (space taken
// but never written) and an unfinished last line count for nothing.
void readLines(Known& k, const std::string& bytes) REQUIRES(k.mutex) {
    k.crashes.clear();
    std::size_t start = 0;
    std::size_t used = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') {
            used = i + 1;  // NUL bytes too, so that the rewrite blanks them
        }
        if (bytes[i] != '\n' && bytes[i] != '\0') {
            continue;
        }
        if (i > start && i - start < kMaxLineBytes) {
            ++k.crashes[bytes.substr(start, i - start)];
        }
        start = i + 1;
    }
    k.written = bytes.substr(0, used);
    k.size = bytes.size();
}

// Takes the space the record may need in advance: its lines now and one more, at least
// kMinimumRecordBytes, all of it written (padding lines), so that later writes in place need
// no new block. False when the file has no room for one more line (`error` says why).
bool takeRoom(Known& k, int& error) REQUIRES(k.mutex) {
    const std::size_t lines = layoutOf(k.crashes).size();
    const std::size_t needed = placeOf(lines, kMaxLineBytes) + kMaxLineBytes;
    const std::size_t wanted =
        std::max(kMinimumRecordBytes, (needed + kPageBytes - 1) / kPageBytes * kPageBytes);
    if (k.size < wanted) {
        error = ::posix_fallocate(record.fd, static_cast<off_t>(k.size), static_cast<off_t>(wanted - k.size));
        // Whatever was taken, also by a failed call, becomes padding.
        struct stat status {};
        if (::fstat(record.fd, &status) == 0 && static_cast<std::size_t>(status.st_size) > k.size) {
            const std::string padding(static_cast<std::size_t>(status.st_size) - k.size, '\n');
            writeAt(record.fd, padding.data(), padding.size(), static_cast<off_t>(k.size), k.path);
            k.size += padding.size();
        }
    }
    return k.size >= needed;
}

pid_t currentThread() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// A signal that another process sent (kill, sigqueue, tgkill) is no fault of this one's;
// a fault of the kernel's (si_code > 0) and the process's own raise() or abort() are.
bool raisedByThisProcess(const siginfo_t* info) {
    if (info == nullptr) {
        return true;
    }
    const bool sent = info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL;
    return !sent || info->si_pid == ::getpid();
}

void onFatalSignal(int signal, siginfo_t* info, void*) {
    const int saved = errno;
    // exchange: one record per crash, also when the previous handler raises a second signal
    // (a sanitizer's report ends in SIGABRT); a signal from outside disarms it as well.
    if (record.thread.load() == currentThread() && record.thread.exchange(0) != 0 && record.fd >= 0 &&
        raisedByThisProcess(info)) {
        const char* bytes = record.line;
        std::size_t left = record.length;
        off_t offset = record.offset;
        while (left > 0) {
            const ssize_t written = ::pwrite(record.fd, bytes, left, offset);
            if (written <= 0) {
                break;
            }
            bytes += written;
            left -= static_cast<std::size_t>(written);
            offset += written;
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

bool isQueued(SqlQuery& connection, const std::string& key) {
    if (std::optional<std::string> guid = bytesOf(key)) {
        return connection.executeQuery("SELECT GUID FROM process_events_queue WHERE GUID=? LIMIT 1;", {*guid})
                   .rowCount() > 0;
    }
    // "null <entry time in hex or -> <hash>"
    const std::string marker = std::string(kNullGuidMarker) + " ";
    const std::size_t space = key.find(' ', marker.size());
    if (key.rfind(marker, 0) != 0 || space == std::string::npos) {
        return false;
    }
    const std::string time = key.substr(marker.size(), space - marker.size());
    std::optional<std::string> entryDateTime = bytesOf(time);
    if (time != "-" && !entryDateTime) {
        return false;
    }
    const std::string columns =
        "SELECT EVENT_TYPE, MESSAGE, ENTRY_DATE_TIME FROM process_events_queue WHERE GUID IS NULL";
    ResultSet rows = entryDateTime
                         ? connection.executeQuery(columns + " AND ENTRY_DATE_TIME=?;", {*entryDateTime})
                         : connection.executeQuery(columns + " AND ENTRY_DATE_TIME IS NULL;");
    while (rows.next()) {
        if (CrashedEvents::keyOf(std::nullopt, rows.get("EVENT_TYPE"), rows.get("MESSAGE"),
                                 rows.get("ENTRY_DATE_TIME")) == key) {
            return true;
        }
    }
    return false;
}

}  // namespace

void CrashedEvents::install(const std::string& path) {
    Known& k = known();
    MutexLock lock(k.mutex);
    // The record is this installation's own: no backup takes it.
    BackupManager::leaveOut(path);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw VeltaroError("Could not open the crash record [" + path + "]: " + std::strerror(errno));
    }
    if (record.fd >= 0) {
        ::close(record.fd);
    }
    record.fd = fd;
    k.path = path;
    k.queueChecked = false;
    try {
        readLines(k, readAll(fd, path));
        int error = 0;
        const bool room = takeRoom(k, error);
        store(k, layoutOf(k.crashes));
        if (!room) {
            Log::warn("The crash record [" + path + "] has no room for another line (" +
                      std::strerror(error != 0 ? error : ENOSPC) + "); a crash may go unrecorded.");
        }
    } catch (...) {
        // What was read still counts; nothing more is recorded.
        ::close(record.fd);
        record.fd = -1;
        throw;
    }
    if (!k.installed) {
        struct sigaction action {};
        action.sa_sigaction = &onFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            ::sigaction(kSignals[i], &action, &record.previous[i]);
        }
    }
    k.installed = true;
}

std::string CrashedEvents::keyOf(const std::optional<std::string>& guid,
                                 const std::optional<std::string>& eventType,
                                 const std::optional<std::string>& message,
                                 const std::optional<std::string>& entryDateTime) {
    if (guid) {
        return guid->size() > kMaxGuidBytes ? "" : hexOf(*guid);
    }
    if (entryDateTime && entryDateTime->size() > kMaxEntryTimeBytes) {
        return "";
    }
    return std::string(kNullGuidMarker) + " " + (entryDateTime ? hexOf(*entryDateTime) : "-") + " " +
           hashOf(eventType, message);
}

int CrashedEvents::crashesOf(const std::string& key) {
    if (key.empty()) {
        return 0;
    }
    Known& k = known();
    MutexLock lock(k.mutex);
    auto found = k.crashes.find(key);
    return found == k.crashes.end() ? 0 : found->second;
}

void CrashedEvents::forget(const std::string& key) {
    if (key.empty()) {
        return;
    }
    Known& k = known();
    MutexLock lock(k.mutex);
    if (k.crashes.erase(key) > 0 && record.fd >= 0) {
        storeOrWarn(k);
    }
}

void CrashedEvents::forgetRowsNotQueued(SqlQuery& connection) {
    Known& k = known();
    MutexLock lock(k.mutex);
    if (k.queueChecked || k.crashes.empty()) {
        k.queueChecked = true;
        return;
    }
    const std::size_t before = k.crashes.size();
    for (auto at = k.crashes.begin(); at != k.crashes.end();) {
        at = isQueued(connection, at->first) ? std::next(at) : k.crashes.erase(at);
    }
    k.queueChecked = true;
    if (k.crashes.size() != before && record.fd >= 0) {
        storeOrWarn(k);
    }
}

CrashedEvents::InHand::InHand(const std::string& key) {
    if (key.empty() || key.size() >= kMaxLineBytes || record.fd < 0) {
        return;
    }
    ensureSignalStack();
    Known& k = known();
    MutexLock lock(k.mutex);
    const std::string line = key + "\n";
    std::memcpy(record.line, line.data(), line.size());
    record.length = line.size();
    record.offset = static_cast<off_t>(placeOf(k.written.size(), line.size()));
    record.thread.store(currentThread());
}

CrashedEvents::InHand::~InHand() {
    record.thread.store(0);
}

void CrashedEvents::resetForTests() {
    Known& k = known();
    MutexLock lock(k.mutex);
    k.crashes.clear();
    k.path.clear();
    k.written.clear();
    k.size = 0;
    k.queueChecked = false;
    record.thread.store(0);
    if (record.fd >= 0) {
        ::close(record.fd);
        record.fd = -1;
    }
}

}  // namespace veltaro
