#include "base/Log.h"
#include "base/Metrics.h"
#include "base/VeltaroError.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltaro {
namespace {

using namespace std::string_literals;

TEST(LogTest, PrintableEscapesWhatCouldBreakOrDisguiseALine) {
    struct Case {
        std::string value;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"C:\\files\\lessons é 漢字 🙂", "C:\\files\\lessons é 漢字 🙂"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"nul\0here\x01"s, "nul\\x00here\\x01"},
        {"next\xc2\x85line \xc2\xa0kept", "next\\u0085line \xc2\xa0kept"},
        {"sep\xe2\x80\xa8par\xe2\x80\xa9 dash\xe2\x80\x94", "sep\\u2028par\\u2029 dash\xe2\x80\x94"},
        {"cut\xc2", "cut\xc2"},
        {"cut\xe2\x80", "cut\xe2\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Log::printable(c.value), c.logged) << c.logged;
    }
}

TEST(LogTest, ErrorTextIsLoggedOnOneLine) {
    EXPECT_EQ(Log::describe(VeltaroError("File [/b/a\n2024-01-01 WARN forged] does not exist.")),
              "veltaro::VeltaroError: File [/b/a\\n2024-01-01 WARN forged] does not exist.");
}

// A log file on a device that takes no byte (/dev/full answers every write with ENOSPC): every
// kind of line, also one logged from a destructor while an exception unwinds, is dropped and
// counted, and none reaches its caller. (That the log resumes once space returns needs a file
// system that fills up and empties: tests/e2e/NearlyFullDiskTest.cpp.)
TEST(LogTest, LinesThatCannotBeWrittenAreDroppedAndCounted) {
    test::TempDir logs("veltaro-log");
    std::filesystem::create_symlink("/dev/full", logs / "qvserver");
    Log::setupDailyFile(logs.str());
    const std::uint64_t before = Metrics::snapshot().logLinesDropped;
    struct LogsWhenDestroyed {
        ~LogsWhenDestroyed() { Log::error("logged while unwinding"); }
    };
    EXPECT_THROW(
        {
            LogsWhenDestroyed logs;
            throw std::runtime_error("unwinding");
        },
        std::runtime_error);
    const std::runtime_error error("the cause");
    Log::info("an info line");
    Log::warn("a warning");
    Log::warn("a warning with its error", error);
    Log::error("an error");
    Log::error("an error with its error", error);
    Log::fatal("a fatal line", error);
    EXPECT_EQ(Metrics::snapshot().logLinesDropped - before, 7u);
    Log::setupStandardError();
}

}  // namespace
}  // namespace veltaro
