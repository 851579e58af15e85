/*
 * Follows a search request from its raw parameters to the values handed to the query, in two
 * stages. readRequest first keeps most parameters as text, parses the page number and, for time
 * frame "7", builds the two custom bounds; checked then takes that result with a time and turns
 * the texts and the frame into filters and paging. The number and date helpers are tested directly
 * first, so that a failure further down can be told from one in the helpers. The tests share a
 * fixed time in place of the clock and a base set of valid parameters that they change or remove
 * from. Rejected input shows up either as a VeltaroError or as an empty bound, and much of the
 * testing is about which of the two happens.
 */
#include "base/VeltaroError.h"
#include "protocol/DateRange.h"
#include "protocol/GetResult.h"
#include "protocol/SearchCommand.h"
#include "protocol/SearchParameter.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The parts of /search that need neither index nor database: reading the parameters, the
// custom-range bounds and the time frames.

namespace veltaro {
namespace {

using Optional = std::optional<std::string>;

// 2024-06-15 12:34:56 local time, far from any daylight-saving change.
std::time_t fixedNow() {
    // Value initialisation zeroes the fields not set below, which mktime would otherwise read as
    // garbage. Years count from 1900 and months from 0, so 124 and 5 mean June 2024.
    std::tm parts{};
    parts.tm_year = 2024 - 1900;
    parts.tm_mon = 5;
    parts.tm_mday = 15;
    parts.tm_hour = 12;
    parts.tm_min = 34;
    parts.tm_sec = 56;
    // A negative value makes mktime work out for itself whether daylight saving applies, so the
    // local hour stays 12 in whatever time zone the test runs.
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}

// One row of the time frame table: the input on the first three lines, the expected bounds on the
// last two. The rows give from and to for frame "7" and leave them empty for the others.
struct FrameCase {
    std::string timeFrame;
    std::string from;
    std::string to;
    std::string lower;  // empty: no range
    // Not compared when lower is empty, because the test returns before it gets there.
    std::string upper;
};

class TimeFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(TimeFrameTest, BoundsAreFourteenDigitLocalTimes) {
    const FrameCase& c = GetParam();
    std::optional<DateRange> range = DateRange::forTimeFrame(c.timeFrame, c.from, c.to, fixedNow());
    // An empty lower bound stands for "no range at all", which is a different result from a range
    // with empty bounds. Returning here keeps the checks below from reading a range that is not
    // there.
    if (c.lower.empty()) {
        EXPECT_FALSE(range.has_value());
        return;
    }
    // Must be an ASSERT: it leaves the test on failure, whereas an EXPECT would go on to
    // dereference an empty optional.
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(range->lower(), c.lower);
    EXPECT_EQ(range->upper(), c.upper);
}

// Frames "1" to "6" reach back 1, 2, 7, 30, 90 and 365 days from the fixed time, and their upper
// bound is one day after it: for "3", 15 June less 7 days gives 20240608123456. Frame "7" uses the
// given bounds once they are normalised: February 2024 has 29 days, so 20240231 becomes 20240302,
// and 20241232 becomes 20250101. The last row shows that frames are matched as text, since "01" is
// not taken for "1".
INSTANTIATE_TEST_SUITE_P(
    Frames, TimeFrameTest,
    ::testing::Values(FrameCase{"0", "", "", "", ""},
                      FrameCase{"1", "", "", "20240614123456", "20240616123456"},
                      FrameCase{"2", "", "", "20240613123456", "20240616123456"},
                      FrameCase{"3", "", "", "20240608123456", "20240616123456"},
                      FrameCase{"4", "", "", "20240516123456", "20240616123456"},
                      FrameCase{"5", "", "", "20240317123456", "20240616123456"},
                      // 365 calendar days across the leap day: not the same date a year ago.
                      FrameCase{"6", "", "", "20230616123456", "20240616123456"},
                      FrameCase{"7", "20240101000000", "20240131235959", "20240101000000", "20240131235959"},
                      // A day that the month lacks rolls over into the next month.
                      FrameCase{"7", "20240231000000", "20240302235959", "20240302000000", "20240302235959"},
                      FrameCase{"7", "20231231235959", "20241232235959", "20231231235959", "20250101235959"},
                      // A custom frame without both bounds, and unknown frames: the next 24 hours.
                      FrameCase{"7", "", "20240302235959", "20240615123456", "20240616123456"},
                      FrameCase{"7", "20240302000000", "", "20240615123456", "20240616123456"},
                      FrameCase{"8", "", "", "20240615123456", "20240616123456"},
                      FrameCase{"", "", "", "20240615123456", "20240616123456"},
                      FrameCase{"01", "", "", "20240615123456", "20240616123456"}));

TEST(SearchDateRangeTest, CustomBoundChecksYearMonthDayInThisOrder) {
    // Single-digit months and days are padded with a zero, so "2" and "5" give 0205 and the result
    // keeps its fourteen digits. The last argument is appended as the time of day.
    EXPECT_EQ(DateRange::customBound("f_", "2024", "2", "5", "000000"), "20240205000000");
    EXPECT_EQ(DateRange::customBound("t_", "2024", "12", "31", "235959"), "20241231235959");
    // No check that the month has the day.
    EXPECT_EQ(DateRange::customBound("f_", "2024", "02", "31", "000000"), "20240231000000");
    // Each failed check stops before the next value is read.
    EXPECT_EQ(DateRange::customBound("f_", "07", std::nullopt, std::nullopt, "000000"), "");
    // A year of the wrong length is not an error: the result is an empty bound, which the caller
    // can drop.
    EXPECT_EQ(DateRange::customBound("f_", "20245", "1", "1", "000000"), "");
    // Characters, not bytes: two accented letters are four bytes but a two-character year.
    EXPECT_EQ(DateRange::customBound("f_", "\xC3\xA9\xC3\xA9", std::nullopt, std::nullopt, "000000"), "");
    // One accented letter and three digits make four characters, so the length check passes and
    // the failure comes from reading the year as a number, which throws.
    EXPECT_THROW(DateRange::customBound("f_", std::string("\xC3\xA9") + "024", "1", "1", "000000"),
                 VeltaroError);
    // The missing day would throw if it were read. The empty result shows that month 13 ends the
    // work first.
    EXPECT_EQ(DateRange::customBound("f_", "2024", "13", std::nullopt, "000000"), "");
    // Same order with a day that is present but not a number: month 0 is refused before "x" is
    // parsed.
    EXPECT_EQ(DateRange::customBound("f_", "2024", "0", "x", "000000"), "");
    EXPECT_EQ(DateRange::customBound("f_", "2024", "1", "0", "000000"), "");
    EXPECT_EQ(DateRange::customBound("f_", "2024", "1", "32", "000000"), "");
    // A value that is read must be there and be a number.
    EXPECT_THROW(DateRange::customBound("f_", std::nullopt, "1", "1", "000000"), VeltaroError);
    // The year is acceptable here, so the month is read next and its absence throws, unlike the
    // missing month behind the year "07" above.
    EXPECT_THROW(DateRange::customBound("f_", "2024", std::nullopt, "1", "000000"), VeltaroError);
    EXPECT_THROW(DateRange::customBound("f_", "2024", "1", std::nullopt, "000000"), VeltaroError);
    EXPECT_THROW(DateRange::customBound("f_", "2024", "one", "1", "000000"), VeltaroError);
    // Four characters pass the length check, so this throws where "07" gives an empty bound.
    EXPECT_THROW(DateRange::customBound("f_", "abcd", "1", "1", "000000"), VeltaroError);
    // EXPECT_THROW checks just the type. Catching by hand also allows the message to be compared,
    // which shows that the prefix argument and "dd" together form the parameter name the user
    // sees.
    try {
        DateRange::customBound("t_", "2024", "1", std::nullopt, "235959");
        FAIL();
    } catch (const VeltaroError& e) {
        EXPECT_EQ(std::string(e.what()), "The search parameter [t_dd] is missing.");
    }
}

TEST(SearchParameterTest, DecimalsAreSignedThirtyTwoBitIntegers) {
    // Leading zeros do not switch to octal, an explicit plus sign is accepted, and both ends of
    // the range belong to it.
    const std::vector<std::pair<std::string, int>> good = {{"0", 0},
                                                           {"12", 12},
                                                           {"+5", 5},
                                                           {"-3", -3},
                                                           {"007", 7},
                                                           {"2147483647", 2147483647},
                                                           {"-2147483648", INT32_MIN}};
    for (const auto& [text, value] : good) {
        EXPECT_EQ(SearchParameter::decimal(text, "pg"), value) << text;
    }
    // Spaces are not trimmed, and a lone sign is not zero. The two ten-digit values lie one past
    // either end of the range; the twenty-digit one would overflow 64 bits as well.
    for (const std::string text : {"", "-", "+", " 1", "1 ", "1.0", "0x10", "1e3", "2147483648",
                                   "-2147483649", "99999999999999999999"}) {
        EXPECT_THROW(SearchParameter::decimal(text, "pg"), VeltaroError) << text;
    }
    try {
        SearchParameter::decimal(std::nullopt, "pg");
        FAIL();
    } catch (const VeltaroError& e) {
        EXPECT_EQ(std::string(e.what()), "The search parameter [pg] is missing.");
    }
    // Junk is "not a decimal number", digits past the range "out of range", as read from the
    // left: junk after digits that no number in range could have is out of range too.
    for (const auto& [text, fault] :
         std::vector<std::pair<std::string, std::string>>{{"1x", "is not a decimal number"},
                                                          {"-", "is not a decimal number"},
                                                          {"2147483648x", "is not a decimal number"},
                                                          {"2147483648", "is out of range"},
                                                          {"-2147483649", "is out of range"},
                                                          {"99999999999999999999x", "is out of range"}}) {
        // The digits of "2147483648x" can still belong to a number in range, -2147483648, so the x
        // is what gets reported. The twenty nines are already too large before the x is reached.
        // ADD_FAILURE, unlike FAIL, lets the remaining rows run.
        try {
            SearchParameter::decimal(text, "pg");
            ADD_FAILURE() << text;
        } catch (const VeltaroError& e) {
            EXPECT_EQ(std::string(e.what()), "The search parameter [pg] " + fault + ": [" + text + "].");
        }
    }
}

// Builds a request that readRequest accepts, apart from the given changes. Removal comes after the
// overrides, so a name in both lists ends up absent; the custom-range test relies on this when it
// passes a full set and removes one part.
GetResult requestOf(std::map<std::string, std::string> overrides,
                    const std::vector<std::string>& absent = {}) {
    std::map<std::string, std::string> parameters = {{"qll", "bone"}, {"srt", "0"}, {"dsp", "10"},
                                                     {"typ", "0"},    {"lub", "0"}, {"pg", "1"},
                                                     {"ds", "0"},     {"liu", "7"}, {"tf", "0"}};
    // Assignment through operator[] replaces a base value or adds a new one, which is how "cl" and
    // the date parts, not in the base set, get in.
    for (const auto& [name, value] : overrides) {
        parameters[name] = value;
    }
    // Erasing a name that is not there does nothing, so "cl" may be listed without having been
    // added.
    for (const auto& name : absent) {
        parameters.erase(name);
    }
    return GetResult("/search", "", parameters);
}

TEST(SearchRequestTest, ParametersAreReadAsGiven) {
    SearchCommand::Request r = SearchCommand::readRequest(requestOf({{"qll", "a b"},
                                                                     {"srt", "1"},
                                                                     {"dsp", "x"},
                                                                     {"cl", "4"},
                                                                     {"typ", "2"},
                                                                     {"lub", "bob"},
                                                                     {"ds", "3"},
                                                                     {"liu", ""},
                                                                     {"tf", "5"}}));
    // Comparing with an Optional keeps "absent" and "present but empty" apart, a difference that
    // the later checks depend on.
    EXPECT_EQ(r.queryText, Optional("a b"));
    EXPECT_EQ(r.sort, Optional("1"));
    EXPECT_EQ(r.pageSize, Optional("x"));  // read as a number by the search itself
    EXPECT_EQ(r.category, "4");
    EXPECT_EQ(r.itemType, Optional("2"));
    EXPECT_EQ(r.lastUpdatedBy, Optional("bob"));
    EXPECT_EQ(r.profile, Optional("3"));
    // The empty text is kept at this stage; checked is what turns it into "0".
    EXPECT_EQ(r.userId, Optional(""));
    EXPECT_EQ(r.timeFrame, "5");
    // Both bounds stay empty because the frame is "5", not the custom "7".
    EXPECT_EQ(r.from, "");
    EXPECT_EQ(r.to, "");

    // Absent texts stay absent (the search fails on them); "cl" defaults to "all".
    r = SearchCommand::readRequest(requestOf({}, {"qll", "srt", "dsp", "cl", "typ", "lub", "ds", "liu"}));
    EXPECT_EQ(r.queryText, std::nullopt);
    EXPECT_EQ(r.pageSize, std::nullopt);
    EXPECT_EQ(r.userId, std::nullopt);
    EXPECT_EQ(r.category, "all");
}

TEST(SearchRequestTest, PageBelowOneIsOne) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"1", 1}, {"0", 1}, {"-7", 1}, {"3", 3}, {"+2", 2}};
    // The text is parsed first and then raised to 1 if lower, so "-7" gives page 1, while text
    // that is not a number still fails.
    for (const auto& [pg, page] : cases) {
        EXPECT_EQ(SearchCommand::readRequest(requestOf({{"pg", pg}})).page, page) << pg;
    }
}

TEST(SearchRequestTest, PageAndTimeFrameAreRequired) {
    EXPECT_THROW(SearchCommand::readRequest(requestOf({}, {"pg"})), VeltaroError);
    EXPECT_THROW(SearchCommand::readRequest(requestOf({{"pg", "one"}})), VeltaroError);
    // Present but empty is no substitute for a number: it throws just as an absent page does.
    EXPECT_THROW(SearchCommand::readRequest(requestOf({{"pg", ""}})), VeltaroError);
    EXPECT_THROW(SearchCommand::readRequest(requestOf({}, {"tf"})), VeltaroError);
}

// Date parts to send with frame "7" and the two bounds expected back; both are empty when the pair
// is dropped.
struct CustomCase {
    std::map<std::string, std::string> parts;
    std::string from;
    std::string to;
};

class CustomRangeTest : public ::testing::TestWithParam<CustomCase> {};

TEST_P(CustomRangeTest, BoundsAreKeptOnlyAsAPair) {
    // Copied because the test parameter is const and the frame has to be added to it.
    std::map<std::string, std::string> parameters = GetParam().parts;
    parameters["tf"] = "7";
    SearchCommand::Request r = SearchCommand::readRequest(requestOf(parameters));
    EXPECT_EQ(r.from, GetParam().from);
    EXPECT_EQ(r.to, GetParam().to);
}

// The first bound gets the time 000000 and the second 235959, so a range of one day is still in
// order: 20240301000000 to 20240301235959. With the days swapped, 20240302000000 lies after
// 20240301235959 and both are dropped. A fault in one half also discards the valid other half, as
// the last three rows show from both sides.
INSTANTIATE_TEST_SUITE_P(
    Ranges, CustomRangeTest,
    ::testing::Values(
        CustomCase{
            {{"f_yy", "2024"}, {"f_mm", "2"}, {"f_dd", "29"}, {"t_yy", "2024"}, {"t_mm", "3"}, {"t_dd", "1"}},
            "20240229000000",
            "20240301235959"},
        // One day.
        CustomCase{{{"f_yy", "2024"},
                    {"f_mm", "3"},
                    {"f_dd", "1"},
                    {"t_yy", "2024"},
                    {"t_mm", "03"},
                    {"t_dd", "01"}},
                   "20240301000000",
                   "20240301235959"},
        // "to" before "from".
        CustomCase{
            {{"f_yy", "2024"}, {"f_mm", "3"}, {"f_dd", "2"}, {"t_yy", "2024"}, {"t_mm", "3"}, {"t_dd", "1"}},
            "",
            ""},
        // A two-digit year drops both, without reading the month and day.
        CustomCase{{{"f_yy", "07"}, {"t_yy", "2024"}, {"t_mm", "3"}, {"t_dd", "1"}}, "", ""},
        CustomCase{{{"f_yy", "2024"}, {"f_mm", "3"}, {"f_dd", "1"}, {"t_yy", "24"}}, "", ""},
        CustomCase{
            {{"f_yy", "2024"}, {"f_mm", "3"}, {"f_dd", "1"}, {"t_yy", "2024"}, {"t_mm", "3"}, {"t_dd", "32"}},
            "",
            ""}));

TEST(SearchRequestTest, CustomRangePartsThatAreReadMustBeNumbers) {
    // A complete, valid range, so that the one part removed or spoiled below is what causes the
    // failure.
    const std::map<std::string, std::string> full = {{"tf", "7"},   {"f_yy", "2024"}, {"f_mm", "3"},
                                                     {"f_dd", "1"}, {"t_yy", "2024"}, {"t_mm", "3"},
                                                     {"t_dd", "2"}};
    for (const std::string part : {"f_yy", "f_mm", "f_dd", "t_yy", "t_mm", "t_dd"}) {
        EXPECT_THROW(SearchCommand::readRequest(requestOf(full, {part})), VeltaroError) << part;
        std::map<std::string, std::string> wrong = full;
        // The bad year has to keep four characters: a plain "x" would fail the length check and
        // give an empty bound instead of an exception. Dropping the first two characters of the
        // name leaves "yy", "mm" or "dd".
        wrong[part] = part.substr(2) == "yy" ? "20x4" : "x";
        EXPECT_THROW(SearchCommand::readRequest(requestOf(wrong)), VeltaroError) << part;
    }
    // Not read at all unless the frame is custom.
    EXPECT_NO_THROW(SearchCommand::readRequest(requestOf({{"tf", "6"}})));
}

// The parameters that the search itself needs are checked in this order, each failure naming
// the first one at fault, before any query is made.
TEST(SearchRequestTest, SearchParametersAreCheckedInOrderBeforeTheQuery) {
    const std::vector<std::string> order = {"liu", "dsp", "qll", "lub", "typ", "ds", "srt"};
    // Removes the tail of the list from position first on. With first at 2, "liu" and "dsp" are
    // present and the other five are missing, so an error naming "qll" shows that it is checked
    // ahead of the four after it.
    for (std::size_t first = 0; first < order.size(); ++first) {
        const std::vector<std::string> absent(order.begin() + static_cast<std::ptrdiff_t>(first),
                                              order.end());
        // Must succeed although parameters are missing: these seven are carried on as optional
        // texts, and their absence is reported by checked.
        const SearchCommand::Request r = SearchCommand::readRequest(requestOf({}, absent));
        try {
            SearchCommand::checked(r, fixedNow());
            ADD_FAILURE() << order[first] << " was not checked";
        } catch (const VeltaroError& e) {
            EXPECT_STREQ(e.what(), ("The search parameter [" + order[first] + "] is missing.").c_str());
        }
    }
    // readRequest lets "x" through as a page size, so the exception has to come from the second
    // stage.
    EXPECT_THROW(SearchCommand::checked(SearchCommand::readRequest(requestOf({{"dsp", "x"}, {"qll", "("}})),
                                        fixedNow()),
                 VeltaroError);

    // Sets values that are changed on the way, to see the result of both stages together: an empty
    // "liu" becomes "0", page 0 becomes 1, and "srt" of "1" becomes the newest-first flag.
    const SearchCommand::Search s = SearchCommand::checked(
        SearchCommand::readRequest(requestOf(
            {{"liu", ""}, {"dsp", "50"}, {"srt", "1"}, {"ds", "3"}, {"cl", "4"}, {"tf", "1"}, {"pg", "0"}})),
        fixedNow());
    EXPECT_EQ(s.userId, "0");
    EXPECT_EQ(s.profile, "3");
    EXPECT_EQ(s.query.text, "bone");
    EXPECT_EQ(s.query.page.number, 1);
    // The requested 50 is not taken over and 10 is used instead, while the 40 requested further
    // down is kept.
    EXPECT_EQ(s.query.page.size, 10);
    EXPECT_TRUE(s.query.page.newestFirst);
    EXPECT_EQ(s.query.filters.category, "4");
    // The bounds that frame "1" gives for the fixed time, one day to either side. They are held in
    // a variable because the commas of a braced list inside EXPECT_EQ would be read as separating
    // macro arguments.
    const std::pair<std::string, std::string> lastDay = {"20240614123456", "20240616123456"};
    EXPECT_EQ(s.query.filters.modified, lastDay);
    EXPECT_EQ(SearchCommand::checked(SearchCommand::readRequest(requestOf({{"dsp", "40"}})), fixedNow())
                  .query.page.size,
              40);
    // The base request has frame "0", which gives no range, so the filter must be absent rather
    // than a pair of empty texts.
    EXPECT_EQ(
        SearchCommand::checked(SearchCommand::readRequest(requestOf({})), fixedNow()).query.filters.modified,
        std::nullopt);
}

}  // namespace
}  // namespace veltaro
