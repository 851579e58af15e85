/*
 * Feeds short texts to PropertiesReader::read, which hands each key and value to a callback, and
 * compares the pairs with the expected ones. The table of cases covers line endings, separators,
 * comments, continued lines, escapes and the decoding of raw bytes; readAll gathers the pairs for
 * it. A separate test covers the malformed Unicode escape, which throws part way through the text.
 */
#include "base/PropertiesReader.h"
#include "base/VeltaroError.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace veltaro {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Keeps the pairs in the order of the callbacks and keeps repeated keys, so both the order and
// "k=1\nk=2" giving two entries can be checked; a map would hide them.
Entries readAll(const std::string& text) {
    Entries entries;
    PropertiesReader::read(
        text, [&](const std::string& key, const std::string& value) { entries.emplace_back(key, value); });
    return entries;
}

// The name becomes part of the test's name through the lambda at the end of the list, so it must
// be unique and made of letters and digits.
struct Case {
    const char* name;
    std::string text;
    Entries expected;
};

class PropertiesReaderCases : public ::testing::TestWithParam<Case> {};

TEST_P(PropertiesReaderCases, ReadsEntries) {
    EXPECT_EQ(readAll(GetParam().text), GetParam().expected);
}

// Backslashes are doubled once more by C++. In OddBackslashesContinue the line ends in three of
// them: the first two give one backslash, the third joins the next line, whose leading blank is
// dropped, hence a\b. With two, as in DoubledBackslashIsNoContinuation, the line ends there.
INSTANTIATE_TEST_SUITE_P(
    Format, PropertiesReaderCases,
    ::testing::Values(
        Case{"LineEndings", "a=1\r\nb=2\nc=3\rd=4", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
        Case{"Separators",
             "eq=1\ncolon:2\nblank 3\ntab\t4\nspaced  =  5\nmixed :\t6",
             {{"eq", "1"}, {"colon", "2"}, {"blank", "3"}, {"tab", "4"}, {"spaced", "5"}, {"mixed", "6"}}},
        Case{"TrailingWhiteSpaceKeptLeadingDropped", "   key = value \t\n", {{"key", "value \t"}}},
        Case{"CommentsAndBlankLines", "# hash\n! bang\n   # indented\n\n \t \r\nk=v\n#last", {{"k", "v"}}},
        Case{"CommentIsNeverContinued", "# comment \\\nk=v", {{"k", "v"}}},
        Case{"HashInsideValueIsText", "k=a#b!c", {{"k", "a#b!c"}}},
        Case{"ContinuationDropsLeadingWhiteSpace", "k=one\\\n     two\\\n\tthree", {{"k", "onetwothree"}}},
        Case{"ContinuationAcrossCrLf", "k=a\\\r\n  b\r\nn=2", {{"k", "ab"}, {"n", "2"}}},
        Case{"DoubledBackslashIsNoContinuation", "k=a\\\\\nn=2", {{"k", "a\\"}, {"n", "2"}}},
        Case{"OddBackslashesContinue", "k=a\\\\\\\n b", {{"k", "a\\b"}}},
        Case{"ContinuationAtEndOfText", "k=a\\", {{"k", "a"}}},
        Case{"EmptyContinuationLineEndsEntry", "k=a\\\n\nn=2", {{"k", "a"}, {"n", "2"}}},
        Case{"Escapes", "k=\\t\\n\\r\\f\\\\\\q\\=", {{"k", "\t\n\r\f\\q="}}},
        Case{"EscapedSeparatorsInKey", "a\\=b\\:c\\ d=v", {{"a=b:c d", "v"}}},
        Case{"UnicodeEscape",
             "k=\\u00e9\\u0041",
             {{"k",
               "\xC3\xA9"
               "A"}}},
        Case{"SurrogatePairEscape", "k=\\ud83d\\ude00", {{"k", "\xF0\x9F\x98\x80"}}},
        Case{"RawBytesAreIso88591", "k=\xE9\xFF", {{"k", "\xC3\xA9\xC3\xBF"}}},
        Case{"DoubledSeparatorStaysInValue", "a==b\nc::d\ne = =f", {{"a", "=b"}, {"c", ":d"}, {"e", "=f"}}},
        Case{"KeyOnly", "key\nother   \nthird=", {{"key", ""}, {"other", ""}, {"third", ""}}},
        Case{"EmptyKey", "=v\n:w", {{"", "v"}, {"", "w"}}},
        Case{"RepeatedKeysAllHandedOver", "k=1\nk=2", {{"k", "1"}, {"k", "2"}}}, Case{"EmptyText", "", {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Entries are handed over while the text is read, so a=1 has already reached the callback when b
// fails, and c=3 after it is never reached.
TEST(PropertiesReaderTest, MalformedUnicodeEscapeFailsAfterEarlierEntries) {
    for (const std::string bad : {"\\u00zz", "\\u12", "\\u"}) {
        Entries seen;
        try {
            PropertiesReader::read(
                "a=1\nb=" + bad + "\nc=3",
                [&](const std::string& key, const std::string& value) { seen.emplace_back(key, value); });
            ADD_FAILURE() << "no failure for " << bad;
        } catch (const VeltaroError& e) {
            EXPECT_STREQ(e.what(), "Malformed \\uxxxx encoding.");
        }
        EXPECT_EQ(seen, (Entries{{"a", "1"}})) << bad;
    }
}

}  // namespace
}  // namespace veltaro
