#include "base/Log.h"

#include "base/VeltaroError.h"

#include <cxxabi.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/rolling/rollingfileappender.h>
#include <log4cxx/rolling/timebasedrollingpolicy.h>

#include <cerrno>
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

}  // namespace

std::string Log::describe(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string type = (status == 0 && demangled) ? demangled.get() : mangled;
    return type + ": " + error.what();
}

void Log::info(const std::string& message) {
    LOG4CXX_INFO(root(), message);
}
void Log::warn(const std::string& message) {
    LOG4CXX_WARN(root(), message);
}
void Log::warn(const std::string& message, const std::exception& error) {
    LOG4CXX_WARN(root(), withError(message, error));
}
void Log::error(const std::string& message) {
    LOG4CXX_ERROR(root(), message);
}
void Log::error(const std::string& message, const std::exception& error) {
    LOG4CXX_ERROR(root(), withError(message, error));
}
void Log::fatal(const std::string& message, const std::exception& error) {
    LOG4CXX_FATAL(root(), withError(message, error));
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
}

void Log::setupDailyFile(const std::string& directory) {
    using namespace log4cxx;
    // log4cxx reports a file it cannot open on its own channel and goes on without it; a
    // log that cannot be written is a start failure here.
    const std::string active = directory + "/qvserver";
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
