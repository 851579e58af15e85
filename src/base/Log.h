#pragma once

#include <exception>
#include <string>

namespace veltaro {

// Every log line of the server goes through the root logger. A line logged with an error
// is followed by a line holding the error's type and message.
//
// Logging never fails its caller: a line that cannot be written (the log folder full, say) is
// dropped and counted (Metrics: logLinesDropped); the first such line of a gap is noted once on
// standard error, and the first line written after it is followed by the WARN "<n> log lines
// could not be written and were dropped."
class Log {
  public:
    static void debug(const std::string& message) noexcept;
    static void info(const std::string& message) noexcept;
    static void warn(const std::string& message) noexcept;
    static void warn(const std::string& message, const std::exception& error) noexcept;
    static void error(const std::string& message) noexcept;
    static void error(const std::string& message, const std::exception& error) noexcept;
    static void fatal(const std::string& message, const std::exception& error) noexcept;

    // Until the log file is set up, lines go to standard error in the file's layout, so that
    // a start that waits for the database says why. Called first thing by the process entry.
    static void setupStandardError();

    // Installs the single daily rolling file appender: <directory>/qvserver, rolled at
    // local midnight to qvserver.Mon, qvserver.Tue, ...
    static void setupDailyFile(const std::string& directory);

    // "veltaro::VeltaroError: the message" — the text printed after a logged error. The
    // message is written through printable(), since errors quote the values they refused.
    static std::string describe(const std::exception& error);

    // `value` with its control characters written as escapes, so that a value from outside
    // (a queue row, an archive name, a request line) stays on the one line it is logged on:
    // LF, CR and tab as \n, \r and \t, every other C0 character and DEL as \xHH (an escape
    // character as \x1b), and the C1 controls and the line and paragraph separators in
    // their UTF-8 form as \u0085, \u2028, ... Everything else, backslashes and other UTF-8
    // text included, is kept as it is.
    static std::string printable(const std::string& value);
};

}  // namespace veltaro
