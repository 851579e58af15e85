#include "base/Log.h"
#include "base/VeltaroError.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace veltaro
