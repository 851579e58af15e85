/*
 * Checks how a request line is taken apart into path, raw query and decoded parameters, and how
 * percent escapes are read and written. Tables give the expected results, and separate tables list
 * input that must throw VeltaroError. The splitting rule is also tested alone, because its
 * treatment of empty pieces explains many of the parser's results. The encoder's cases reuse the
 * decoder's pair type in the other direction and then decode the result again.
 */
#include "base/VeltaroError.h"
#include "protocol/GetParser.h"
#include "protocol/UrlDecoder.h"
#include "protocol/UrlEncoder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace veltaro {
namespace {

using Parameters = std::map<std::string, std::string>;

// The query is the text as sent, while the parameters hold decoded values: "qll=a+b" stays so in
// the query but gives "a b" in the map.
struct ParseCase {
    const char* name;
    std::string line;
    std::string path;
    std::string query;
    Parameters parameters;
};

class GetParserCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(GetParserCases, Parses) {
    const ParseCase& c = GetParam();
    GetResult result = GetParser::parse(c.line);
    EXPECT_EQ(result.getPath(), c.path);
    EXPECT_EQ(result.getQuery(), c.query);
    // Whole maps are compared, so an unexpected entry fails too. That is why "a=1&&b=2" must list
    // an empty name with an empty value for the piece between the ampersands.
    EXPECT_EQ(result.parameters(), c.parameters);
}

// The target is the second piece of the line, so two spaces after the method give an empty path.
// Text after a second question mark is dropped. A parameter with three pieces, "x=1=2", gets an
// empty value, but "x=1=" loses its empty last piece and keeps "1". Names stay undecoded, and a
// later value replaces an earlier one. One literal is split before "b" because the hex escape
// would take that letter as a digit.
INSTANTIATE_TEST_SUITE_P(
    Lines, GetParserCases,
    ::testing::Values(
        ParseCase{"Plain", "GET /status HTTP/1.0", "/status", "", {}},
        ParseCase{"NoVersion", "GET /status", "/status", "", {}},
        ParseCase{"AnyMethod", "POST /version HTTP/1.1", "/version", "", {}},
        ParseCase{"PlusAndNumbers",
                  "GET /search?qll=a+b&pg=2 HTTP/1.0",
                  "/search",
                  "qll=a+b&pg=2",
                  {{"qll", "a b"}, {"pg", "2"}}},
        ParseCase{"NameOnlyAndEmptyValue", "GET /s?x&y= HTTP/1.0", "/s", "x&y=", {{"x", ""}, {"y", ""}}},
        ParseCase{"ThreePiecesGiveEmpty", "GET /s?x=1=2 HTTP/1.0", "/s", "x=1=2", {{"x", ""}}},
        ParseCase{"TrailingEqualsDropped", "GET /s?x=1= HTTP/1.0", "/s", "x=1=", {{"x", "1"}}},
        ParseCase{"EmptyName", "GET /s?=v HTTP/1.0", "/s", "=v", {{"", "v"}}},
        ParseCase{"AdjacentAmpersands",
                  "GET /s?a=1&&b=2 HTTP/1.0",
                  "/s",
                  "a=1&&b=2",
                  {{"a", "1"}, {"", ""}, {"b", "2"}}},
        ParseCase{"LeadingAmpersand", "GET /s?&a=1 HTTP/1.0", "/s", "&a=1", {{"", ""}, {"a", "1"}}},
        ParseCase{"TrailingAmpersands", "GET /s?a=1&& HTTP/1.0", "/s", "a=1&&", {{"a", "1"}}},
        ParseCase{"OnlyAmpersands", "GET /s?&& HTTP/1.0", "/s", "&&", {}},
        ParseCase{"LastOccurrenceWins", "GET /s?a=1&a=2 HTTP/1.0", "/s", "a=1&a=2", {{"a", "2"}}},
        ParseCase{
            "NamesAreCaseSensitive", "GET /s?a=1&A=2 HTTP/1.0", "/s", "a=1&A=2", {{"a", "1"}, {"A", "2"}}},
        ParseCase{"NamesAreNotDecoded", "GET /s?q%6Cl=x+y HTTP/1.0", "/s", "q%6Cl=x+y", {{"q%6Cl", "x y"}}},
        ParseCase{"Utf8Escapes",
                  "GET /s?q=caf%C3%A9%20%e2%82%ac HTTP/1.0",
                  "/s",
                  "q=caf%C3%A9%20%e2%82%ac",
                  {{"q", "caf\xC3\xA9 \xE2\x82\xAC"}}},
        ParseCase{
            "RawUtf8Kept", "GET /s?q=caf\xC3\xA9 HTTP/1.0", "/s", "q=caf\xC3\xA9", {{"q", "caf\xC3\xA9"}}},
        ParseCase{"EmptyQuery", "GET /search? HTTP/1.0", "/search", "", {}},
        ParseCase{"SecondQuestionMarkDropsTheRest", "GET /search??qll=x HTTP/1.0", "/search", "", {}},
        ParseCase{"TextAfterSecondQuestionMarkDropped", "GET /s?a=1?b=2 HTTP/1.0", "/s", "a=1", {{"a", "1"}}},
        ParseCase{"LeadingQuestionMark", "GET ?a=1 HTTP/1.0", "", "a=1", {{"a", "1"}}},
        ParseCase{"LeadingSpaceMakesMethodTheTarget", " GET /status HTTP/1.0", "GET", "", {}},
        ParseCase{"TwoSpacesGiveEmptyPath", "GET  /status HTTP/1.0", "", "", {}},
        ParseCase{"RawSpaceEndsTheTarget", "GET /s?q=a b&c=d HTTP/1.0", "/s", "q=a", {{"q", "a"}}},
        ParseCase{"TabIsWhiteSpace", "GET\t/status\tHTTP/1.0", "/status", "", {}},
        ParseCase{"VerticalTabAndFormFeed",
                  "GET\x0B/a\x0C"
                  "b",
                  "/a",
                  "",
                  {}},
        ParseCase{"TrailingWhiteSpaceDropped", "GET /status   ", "/status", "", {}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

class GetParserFailures : public ::testing::TestWithParam<std::string> {};

TEST_P(GetParserFailures, Fails) {
    EXPECT_THROW(GetParser::parse(GetParam()), VeltaroError);
}

// The first rows leave no target: "GET " loses its empty last piece, and a target of question
// marks alone splits into nothing. In the same way a parameter of equals signs alone has no name
// piece and fails, unlike "&&", which just gives an empty map. The rest are bad escapes: digits
// that are not hex, escapes cut short, and bytes that are not well-formed UTF-8, among them a
// surrogate (%ED%A0%80) and an overlong form (%C0%AF).
INSTANTIATE_TEST_SUITE_P(Lines, GetParserFailures,
                         ::testing::Values("", "GET", "GET/status", "   ", "GET ", "GET ? HTTP/1.0",
                                           "GET ??? HTTP/1.0", "GET /s?= HTTP/1.0", "GET /s?a=1&== HTTP/1.0",
                                           "GET /s?q=%zz HTTP/1.0", "GET /s?q=%4 HTTP/1.0",
                                           "GET /s?q=% HTTP/1.0", "GET /s?q=%C3 HTTP/1.0",
                                           "GET /s?q=%FF%FE HTTP/1.0", "GET /s?q=%ED%A0%80 HTTP/1.0",
                                           "GET /s?q=%C0%AF HTTP/1.0"));

// With one argument the result is optional, with a default it is a plain string. The default
// stands in for a missing name and not for an empty value, so "pg=" gives "" and not "1".
TEST(GetResultTest, ParameterWithDefault) {
    GetResult result = GetParser::parse("GET /search?qll=x&pg= HTTP/1.0");
    EXPECT_EQ(result.getParameter("qll"), std::optional<std::string>("x"));
    EXPECT_EQ(result.getParameter("missing"), std::nullopt);
    EXPECT_EQ(result.getParameter("missing", "1"), "1");
    EXPECT_EQ(result.getParameter("pg", "1"), "");
}

// The separator is a predicate on one character. Empty pieces at the front and in the middle are
// kept, those at the end are dropped.
TEST(GetParserTest, SplitFollowsJavaRules) {
    auto amp = [](char c) { return c == '&'; };
    using Pieces = std::vector<std::string>;
    EXPECT_EQ(GetParser::split("a&&b", amp), (Pieces{"a", "", "b"}));
    EXPECT_EQ(GetParser::split("&a", amp), (Pieces{"", "a"}));
    EXPECT_EQ(GetParser::split("a&", amp), (Pieces{"a"}));
    // Three separators make four empty pieces, all of them at the end, so nothing is left.
    EXPECT_EQ(GetParser::split("&&&", amp), Pieces{});
    // Without a separator the text itself is the one piece, even when it is empty. This differs
    // from the case above, which has no pieces.
    EXPECT_EQ(GetParser::split("", amp), (Pieces{""}));
    EXPECT_EQ(GetParser::split("abc", amp), (Pieces{"abc"}));
}

// Both members are std::string so that a decoded value can hold a zero byte.
struct DecodeCase {
    std::string encoded;
    std::string decoded;
};

class UrlDecoderCases : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(UrlDecoderCases, Decodes) {
    EXPECT_EQ(UrlDecoder::decode(GetParam().encoded), GetParam().decoded);
}

// An escaped plus stays a plus while a raw one becomes a space, and hex digits may be in either
// case. "100%25" ends as "100%", so a decoded percent sign does not start another escape. The zero
// byte is built by count, because a string made from a plain literal would end before it.
INSTANTIATE_TEST_SUITE_P(Values, UrlDecoderCases,
                         ::testing::Values(DecodeCase{"", ""}, DecodeCase{"plain", "plain"},
                                           DecodeCase{"a+b", "a b"}, DecodeCase{"%2B%2b+", "++ "},
                                           DecodeCase{"100%25", "100%"}, DecodeCase{"%41%62c", "Abc"},
                                           DecodeCase{"%c3%a9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
                                           DecodeCase{"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
                                           DecodeCase{"%00", std::string(1, '\0')},
                                           DecodeCase{"a=b&c", "a=b&c"}));

class UrlEncoderCases : public ::testing::TestWithParam<DecodeCase> {};

// The first check fixes the exact spelling: upper-case hex digits and %20 for a space, not a plus.
// The decoder accepts more than one spelling, so its own table cannot serve here: "a+b" would not
// come back from the encoder.
TEST_P(UrlEncoderCases, EncodesAndDecodesBack) {
    EXPECT_EQ(UrlEncoder::encode(GetParam().decoded), GetParam().encoded);
    EXPECT_EQ(UrlDecoder::decode(UrlEncoder::encode(GetParam().decoded)), GetParam().decoded);
}

class UrlDecoderFailures : public ::testing::TestWithParam<std::string> {};

TEST_P(UrlDecoderFailures, Fails) {
    EXPECT_THROW(UrlDecoder::decode(GetParam()), VeltaroError);
}

// Signs and spaces are listed because common number parsing accepts them where a hex digit is
// required. The later rows have valid escapes but ill-formed UTF-8: a continuation byte alone,
// sequences cut short, a wrong second byte, a value above U+10FFFF, a surrogate and an overlong
// form.
INSTANTIATE_TEST_SUITE_P(Values, UrlDecoderFailures,
                         ::testing::Values("%", "%4", "ab%", "%G1", "%1G", "%-1", "% 1", "%80", "%C3",
                                           "%C3%28", "%E2%82", "%F4%90%80%80", "%ED%BF%BF", "%E0%80%80"));

// The encoding this side's clients use, and back through the decoder.
INSTANTIATE_TEST_SUITE_P(Values, UrlEncoderCases,
                         ::testing::Values(DecodeCase{"", ""}, DecodeCase{"Plain-text_1.0", "Plain-text_1.0"},
                                           DecodeCase{"%20%2B%25%26%3D%3F", " +%&=?"},
                                           DecodeCase{"%27%20OR%20%271%27%3D%271", "' OR '1'='1"},
                                           DecodeCase{"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
                                           DecodeCase{"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
                                           DecodeCase{"%00%7F%0D%0A", std::string("\0\x7F\r\n", 4)},
                                           DecodeCase{"pars%2A", "pars*"}));

}  // namespace
}  // namespace veltaro
