#include "base/Utf8.h"
#include "base/WideText.h"

#include <gtest/gtest.h>

#include <string>

namespace veltaro {
namespace {

// Text from the network and text on its way into the index are decoded by one rule: each
// ill-formed sequence becomes one U+FFFD for its longest well-formed start.
TEST(Utf8Test, WideTextDecodesByTheRuleOfReplaceInvalid) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string replaced;
    };
    const Case cases[] = {
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},  // outside the Basic Multilingual Plane
        {"a\xE2\x82", "a" + r},                          // a cut three-byte sequence: one
        {"\xC0\x80", r + r},                             // overlong: no well-formed start
        {"\xED\xA0\x80", r + r + r},                     // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},             // above U+10FFFF
        {"\x80x\xFF", r + "x" + r},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8::replaceInvalid(c.bytes), c.replaced);
        EXPECT_EQ(WideText::toUtf8(WideText::fromUtf8(c.bytes)), c.replaced);
    }
}

}  // namespace
}  // namespace veltaro
