#include "base/Log.h"

#include "base/Metrics.h"
#include "base/VeltaroError.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/rolling/rollingfileappender.h>
#include <log4cxx/rolling/timebasedrollingpolicy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <typeinfo>

namespace veltaro {

namespace {

log4cxx::LoggerPtr root() {
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getRootLogger();
    return logger;
}

constexpr const char* kLayout = "%d [%t] %-5p %c - %m%n";

std::string withError(const std::string& message, const std::exception& error) {
    return message + "\n" + Log::describe(error);
}

// Whether the last line could not be written, and how many have been dropped since the last
// one that could.
std::atomic<bool> failing{false};
std::atomic<std::uint64_t> droppedSinceWritten{0};

// The active log file (set once by setupDailyFile, before any other thread logs).
std::string& activeFile() {
    static std::string path;
    return path;
}

// A write that failed may have left the start of its line at the end of the file: the line
// is ended there, so that the next one starts on a line of its own. Fails quietly (the disk may
// still be full).
void endPartialLine() noexcept {
    if (activeFile().empty()) {
        return;
    }
    const int fd = ::open(activeFile().c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat facts {};
    char last = '\n';
    if (::fstat(fd, &facts) == 0 && facts.st_size > 0 && ::pread(fd, &last, 1, facts.st_size - 1) == 1 &&
        last != '\n') {
        [[maybe_unused]] const ssize_t written = ::write(fd, "\n", 1);
    }
    ::close(fd);
}

void dropped(const char* reason) noexcept {
    Metrics::countDroppedLogLine();
    droppedSinceWritten.fetch_add(1);
    if (!failing.exchange(true)) {
        // Standard error is the journal under systemd: it says once why the log falls silent.
        std::fprintf(stderr, "The log file cannot be written; log lines are dropped until it can be: %s\n",
                     reason);
        std::fflush(stderr);
    }
}

// Writes one line through `write` (a LOG4CXX_* call). A line the appender cannot write (the
// log folder full, the file gone bad) is dropped and counted instead of failing the caller, which
// may be a destructor, a catch block or a thread's last words; the first line written after a
// gap is followed by a WARN saying how many were lost.
template <typename Write>
void contained(Write&& write) noexcept {
    try {
        if (failing.load()) {
            endPartialLine();
        }
        try {
            write();
        } catch (const std::exception& error) {
            dropped(error.what());
            return;
        } catch (...) {
            dropped("an unknown error");
            return;
        }
        if (failing.load() && failing.exchange(false)) {
            const std::uint64_t lost = droppedSinceWritten.exchange(0);
            try {
                LOG4CXX_WARN(root(),
                             std::to_string(lost) + " log lines could not be written and were dropped.");
            } catch (...) {
                droppedSinceWritten.fetch_add(lost);
                dropped("an error writing the count of dropped lines");
            }
        }
    } catch (...) {
        // Building a message ran out of memory: the line is lost, the caller goes on.
    }
}

}  // namespace

std::string Log::describe(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string type = (status == 0 && demangled) ? demangled.get() : mangled;
    return type + ": " + printable(error.what());
}

std::string Log::printable(const std::string& value) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else if (c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(value[i + 1]) <= 0x9f) {
            const auto code = static_cast<unsigned char>(value[++i]);
            out += "\\u00";
            out += kHex[code >> 4];
            out += kHex[code & 15];
        } else if (c == 0xe2 && i + 2 < value.size() && value[i + 1] == '\x80' &&
                   (value[i + 2] == '\xa8' || value[i + 2] == '\xa9')) {
            out += value[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void Log::debug(const std::string& message) noexcept {
    contained([&] { LOG4CXX_DEBUG(root(), message); });
}
void Log::info(const std::string& message) noexcept {
    contained([&] { LOG4CXX_INFO(root(), message); });
}
void Log::warn(const std::string& message) noexcept {
    contained([&] { LOG4CXX_WARN(root(), message); });
}
void Log::warn(const std::string& message, const std::exception& error) noexcept {
    contained([&] { LOG4CXX_WARN(root(), withError(message, error)); });
}
void Log::error(const std::string& message) noexcept {
    contained([&] { LOG4CXX_ERROR(root(), message); });
}
void Log::error(const std::string& message, const std::exception& error) noexcept {
    contained([&] { LOG4CXX_ERROR(root(), withError(message, error)); });
}
void Log::fatal(const std::string& message, const std::exception& error) noexcept {
    contained([&] { LOG4CXX_FATAL(root(), withError(message, error)); });
}

void Log::setupStandardError() {
    using namespace log4cxx;
    log4cxx::helpers::Pool pool;
    auto appender = std::make_shared<ConsoleAppender>(std::make_shared<PatternLayout>(kLayout),
                                                      ConsoleAppender::getSystemErr());
    appender->activateOptions(pool);
    auto logger = root();
    logger->removeAllAppenders();
    logger->addAppender(appender);
    activeFile().clear();
}

void Log::setupDailyFile(const std::string& directory) {
    using namespace log4cxx;
    // log4cxx reports a file it cannot open on its own channel and goes on without it; a
    // log that cannot be written is a start failure here.
    const std::string active = directory + "/qvserver";
    activeFile() = active;
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);  // as the appender itself would
    errno = 0;
    if (!std::ofstream(active, std::ios::app)) {
        const int error = errno != 0 ? errno : EACCES;
        throw VeltaroError(active + " (" + std::strerror(error) + ")");
    }
    log4cxx::helpers::Pool pool;
    auto layout = std::make_shared<PatternLayout>(kLayout);
    auto policy = std::make_shared<rolling::TimeBasedRollingPolicy>();
    // "'.'E": the active file rolls to its own name plus the abbreviated day name.
    policy->setFileNamePattern(directory + "/qvserver%d{'.'E}");
    policy->activateOptions(pool);
    auto appender = std::make_shared<rolling::RollingFileAppender>();
    appender->setLayout(layout);
    appender->setRollingPolicy(policy);
    appender->setFile(active);
    appender->setAppend(true);
    appender->activateOptions(pool);
    auto logger = root();
    logger->removeAllAppenders();
    logger->addAppender(appender);
}

}  // namespace veltaro
