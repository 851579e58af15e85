// The one reader of whole numbers, and the readers that reword its failure into the messages
// the protocol and the logs have always had.
#include "base/DecimalNumber.h"
#include "base/PortNumber.h"
#include "base/VeltaroError.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace veltaro {
namespace {

using Fault = DecimalNumber::Fault;
using Sign = DecimalNumber::Sign;

struct Case {
    std::string text;
    long long min;
    long long max;
    Sign sign;
    std::optional<long long> value;  // nullopt: fails with `fault`
    Fault fault = Fault::Malformed;
};

TEST(DecimalNumberTest, StrictDecimalWithinItsRange) {
    const Case cases[] = {
        {"0", 0, 10, Sign::None, 0},
        {"10", 0, 10, Sign::None, 10},
        {"0007", 0, 10, Sign::None, 7},
        {"000000000000000000000000000001", 1, 2, Sign::None, 1},
        {"11", 0, 10, Sign::None, std::nullopt, Fault::OutOfRange},
        {"0", 1, 10, Sign::None, std::nullopt, Fault::OutOfRange},
        {"", 0, 10, Sign::None, std::nullopt},
        {"-1", 0, 10, Sign::None, std::nullopt},
        {"+1", 0, 10, Sign::None, std::nullopt},
        {" 1", 0, 10, Sign::None, std::nullopt},
        {"1 ", 0, 10, Sign::None, std::nullopt},
        {"1.0", 0, 10, Sign::None, std::nullopt},
        {"0x1", 0, 10, Sign::None, std::nullopt},
        {"1e1", 0, 10, Sign::None, std::nullopt},
        {"\xd9\xa1", 0, 10, Sign::None, std::nullopt},  // an Arabic-Indic one
        // The minus sign only where the caller allows it.
        {"-5", LLONG_MIN, LLONG_MAX, Sign::MinusOnly, -5},
        {"-0", LLONG_MIN, LLONG_MAX, Sign::MinusOnly, 0},
        {"+5", LLONG_MIN, LLONG_MAX, Sign::MinusOnly, std::nullopt},
        {"-", LLONG_MIN, LLONG_MAX, Sign::MinusOnly, std::nullopt},
        {"--5", LLONG_MIN, LLONG_MAX, Sign::MinusOnly, std::nullopt},
        {"+5", INT_MIN, INT_MAX, Sign::Either, 5},
        {"+", INT_MIN, INT_MAX, Sign::Either, std::nullopt},
        // The edges of the widest range, and one past them.
        {"9223372036854775807", LLONG_MIN, LLONG_MAX, Sign::MinusOnly, LLONG_MAX},
        {"-9223372036854775808", LLONG_MIN, LLONG_MAX, Sign::MinusOnly, LLONG_MIN},
        {"9223372036854775808", LLONG_MIN, LLONG_MAX, Sign::MinusOnly, std::nullopt, Fault::OutOfRange},
        {"-9223372036854775809", LLONG_MIN, LLONG_MAX, Sign::MinusOnly, std::nullopt, Fault::OutOfRange},
        {"99999999999999999999999", LLONG_MIN, LLONG_MAX, Sign::MinusOnly, std::nullopt, Fault::OutOfRange},
        {"2147483647", INT_MIN, INT_MAX, Sign::Either, INT_MAX},
        {"-2147483648", INT_MIN, INT_MAX, Sign::Either, INT_MIN},
        {"2147483648", INT_MIN, INT_MAX, Sign::Either, std::nullopt, Fault::OutOfRange},
        // Read from the left: junk after a value that may still be in range is malformed,
        // after one that no longer can be, out of range.
        {"2147483648x", INT_MIN, INT_MAX, Sign::Either, std::nullopt, Fault::Malformed},
        {"21474836480x", INT_MIN, INT_MAX, Sign::Either, std::nullopt, Fault::OutOfRange},
        {"65536", 0, 65535, Sign::None, std::nullopt, Fault::OutOfRange},
        {"65535", 0, 65535, Sign::None, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("[" + c.text + "]");
        try {
            const long long value = DecimalNumber::parse("the.key", c.text, c.min, c.max, c.sign);
            ASSERT_TRUE(c.value.has_value()) << "read as " << value;
            EXPECT_EQ(value, *c.value);
        } catch (const DecimalNumber::Error& e) {
            ASSERT_FALSE(c.value.has_value()) << e.what();
            EXPECT_EQ(e.fault(), c.fault);
            EXPECT_EQ(std::string(e.what()), "the.key should be a whole number from " +
                                                 std::to_string(c.min) + " to " + std::to_string(c.max) +
                                                 ": [" + c.text + "]");
        }
    }
}

TEST(DecimalNumberTest, PortKeepsItsMessage) {
    EXPECT_EQ(PortNumber::parse("+28917"), 28917);
    EXPECT_EQ(PortNumber::parse("-1"), -1);  // the listener refuses it with its own message
    for (const std::string text : {"", "12a", " 80", "2147483648", "0x50"}) {
        try {
            PortNumber::parse(text);
            ADD_FAILURE() << "[" << text << "] was read";
        } catch (const VeltaroError& e) {
            EXPECT_EQ(std::string(e.what()), "For input string: \"" + text + "\"");
        }
    }
}

}  // namespace
}  // namespace veltaro
