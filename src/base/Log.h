#pragma once

#include <exception>
#include <string>

namespace veltaro {

// Every log line of the server goes through the root logger. A line logged with an error
// is followed by a line holding the error's type and message.
class Log {
  public:
    static void info(const std::string& message);
    static void warn(const std::string& message);
    static void warn(const std::string& message, const std::exception& error);
    static void error(const std::string& message);
    static void error(const std::string& message, const std::exception& error);
    static void fatal(const std::string& message, const std::exception& error);

    // Until the log file is set up, lines go to standard error in the file's layout, so that
    // a start that waits for the database says why. Called first thing by the process entry.
    static void setupStandardError();

    // Installs the single daily rolling file appender: <directory>/qvserver, rolled at
    // local midnight to qvserver.Mon, qvserver.Tue, ...
    static void setupDailyFile(const std::string& directory);

    // "veltaro::VeltaroError: the message" — the text printed after a logged error.
    static std::string describe(const std::exception& error);
};

}  // namespace veltaro
