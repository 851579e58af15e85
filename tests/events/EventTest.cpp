/*
 * Checks how an event's message, text in the style of Java properties files, becomes a map of
 * fields, and how those fields are then read, replaced and described. A table of messages drives
 * one parameterized test, in which each row gives the text, the expected fields and whether a
 * warning is due. The remaining tests use single events to cover loading again, the plain and the
 * id-checking way of reading a field, and the text form.
 */
#include "base/VeltaroError.h"
#include "events/Event.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace veltaro {
namespace {

// The whole captured line, level included, so any detail added to the warning would fail the
// comparison.
const char* const kMalformed = "WARN Malformed Message passed to process_events_queue.";

struct MessageCase {
    const char* name;
    std::string message;
    std::map<std::string, std::string> fields;
    bool malformed = false;
};

class MessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageTest, ReadsTheFields) {
    const MessageCase& c = GetParam();
    // Has to exist before load runs, or the warning would not be captured.
    test::LogCapture log;
    Event event;
    event.load("g", "LABEL_ADD", c.message, "2007-05-01 10:00:00");
    EXPECT_EQ(event.fields(), c.fields);
    if (c.malformed) {
        // The warning comes without the underlying error.
        EXPECT_EQ(log.lines(), std::vector<std::string>{kMalformed});
    } else {
        EXPECT_TRUE(log.lines().empty());
    }
}

using Fields = std::map<std::string, std::string>;

// The raw "é" is the bytes C3 A9, each read as one character: U+00C3 U+00A9, "Ã©" in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Event, MessageTest,
    ::testing::Values(
        MessageCase{"LfLines", "profile_id=7\nitem_id=123", Fields{{"profile_id", "7"}, {"item_id", "123"}}},
        MessageCase{"CrLfLines", "profile_id=7\r\nitem_id=123\r\n",
                    Fields{{"profile_id", "7"}, {"item_id", "123"}}},
        MessageCase{"CrLines", "profile_id=7\ritem_id=123\r",
                    Fields{{"profile_id", "7"}, {"item_id", "123"}}},
        MessageCase{"BlankAndIndentedLines", "\n   \n\t\fprofile_id=7\n\n", Fields{{"profile_id", "7"}}},
        MessageCase{"TrailingWhiteSpaceKept", "item_id = 123  ", Fields{{"item_id", "123  "}}},
        MessageCase{"ColonSeparator", "item_id:123", Fields{{"item_id", "123"}}},
        MessageCase{"WhiteSpaceSeparator", "item_id 123", Fields{{"item_id", "123"}}},
        MessageCase{"WhiteSpaceThenSeparator", "item_id \t:  123", Fields{{"item_id", "123"}}},
        MessageCase{"SecondSeparatorIsValue", "a==b\nc :=d", Fields{{"a", "=b"}, {"c", "=d"}}},
        MessageCase{"KeyOnlyGivesEmptyValue",
                    "comment_id\nitem_id=", Fields{{"comment_id", ""}, {"item_id", ""}}},
        MessageCase{"CommentsAndLastOccurrence", "# profile_id=1\n  ! profile_id=2\nitem_id=5\nitem_id=6",
                    Fields{{"item_id", "6"}}},
        MessageCase{"CommentIsNeverContinued", "#note\\\nitem_id=5", Fields{{"item_id", "5"}}},
        MessageCase{"DoubledBackslashes", "new_files_dir_location=C:\\\\files\\\\lessons",
                    Fields{{"new_files_dir_location", "C:\\files\\lessons"}}},
        MessageCase{"ContinuedLine", "zip_backup_name=a\\\n   b.zip\nitem_id=1",
                    Fields{{"zip_backup_name", "ab.zip"}, {"item_id", "1"}}},
        MessageCase{"ContinuedTwiceWithCrLf", "a=1\\\r\n 2\\\r\n\t3\r\nb=4",
                    Fields{{"a", "123"}, {"b", "4"}}},
        MessageCase{"EvenBackslashesDoNotContinue", "a=x\\\\\nb=y", Fields{{"a", "x\\"}, {"b", "y"}}},
        MessageCase{"EmptyContinuationEndsTheEntry", "a=1\\\n\nb=2", Fields{{"a", "1"}, {"b", "2"}}},
        MessageCase{"ContinuationAtTheEnd", "a=1\\", Fields{{"a", "1"}}},
        MessageCase{"ContinuedLineIsNoComment", "a=1\\\n#2", Fields{{"a", "1#2"}}},
        MessageCase{"EscapedSeparatorsInKey", "a\\=b\\:c\\ d=v", Fields{{"a=b:c d", "v"}}},
        MessageCase{"Escapes", "v=\\t\\n\\r\\f\\q\\#\\\\", Fields{{"v", "\t\n\r\fq#\\"}}},
        MessageCase{"UnicodeEscape", "name=caf\\u00e9 \\u00C9", Fields{{"name", "caf\xC3\xA9 \xC3\x89"}}},
        MessageCase{"RawCharacterIsReadByteByByte", "name=caf\xC3\xA9",
                    Fields{{"name", "caf\xC3\x83\xC2\xA9"}}},
        MessageCase{"MalformedUnicodeKeepsEarlierFields", "a=1\nb=\\u12\nc=3", Fields{{"a", "1"}}, true},
        MessageCase{"MalformedUnicodeInKey", "a=1\n\\uzz=2\nc=3", Fields{{"a", "1"}}, true},
        MessageCase{"MalformedUnicodeAtTheEnd", "a=1\nb=\\u", Fields{{"a", "1"}}, true}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

TEST(EventTest, LoadReplacesEverythingAndNullMessageGivesNoFields) {
    test::LogCapture log;
    Event event;
    event.load("g1", "LESSON_UPDATE", "profile_id=7\nitem_id=123", "2007-05-01 10:00:00");
    // Loading with nulls must clear the GUID, type, time and fields of the first load. A null
    // message counts as having no fields, not as malformed, so no warning is expected.
    event.load(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(event.fields().empty());
    EXPECT_FALSE(event.guid());
    EXPECT_FALSE(event.eventType());
    EXPECT_FALSE(event.entryDateTime());
    EXPECT_TRUE(log.lines().empty());
    event.load("g2", "LESSON_UPDATE", "item_id=1", "2007-05-01 10:00:00");
    // The profile_id of the first load must not come back: fields are replaced as a whole, not
    // merged.
    EXPECT_EQ(event.fields(), (Fields{{"item_id", "1"}}));
}

TEST(EventTest, GetFieldTellsEmptyValueFromAbsentKey) {
    Event event;
    event.load("g", "COMMENT_DELETE", "comment_id=", "t");
    // A key with nothing after its separator is stored with an empty value, so reading it
    // succeeds; only a key that was not stored throws.
    EXPECT_EQ(event.getField("comment_id"), "");
    try {
        event.getField("item_id");
        // Reached only if getField returned. FAIL records the failure and leaves the test without
        // throwing, so the handler below does not see it.
        FAIL() << "absent field returned";
    } catch (const VeltaroError& e) {
        EXPECT_STREQ(e.what(), "The field [item_id] does not exist in the message.");
    }
    EXPECT_THROW(event.getField("Comment_id"), VeltaroError);  // keys are case-sensitive
}

TEST(EventTest, GetIdFieldTakesDecimalDigitsOnly) {
    struct IdCase {
        const char* value;
        bool accepted;
    };
    // Anything but digits is refused, including signs, a decimal point, spaces at the start or in
    // the middle, and the empty string.
    const IdCase cases[] = {{"0042", true}, {"7", true},    {"12a", false}, {"-5", false}, {"", false},
                            {" 42", false}, {"4 2", false}, {"+5", false},  {"4.0", false}};
    for (const IdCase& c : cases) {
        SCOPED_TRACE(c.value);
        Event event;
        // The value is put in directly because the message parser would change it: it drops white
        // space after the separator, so "item_id= 42" would arrive as "42" and the case with a
        // leading space would never be tested.
        event.putField("item_id", c.value);
        if (c.accepted) {
            // The id keeps its text as given: "0042" comes back with its zeros, not as "42".
            EXPECT_EQ(event.getIdField("item_id").str(), c.value);
            continue;
        }
        try {
            static_cast<void>(event.getIdField("item_id"));
            FAIL() << "accepted";
        } catch (const VeltaroError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("[item_id]"), std::string::npos) << message;
            // The refused value must be quoted in brackets, even when it is empty, where the text
            // looked for is "[]".
            EXPECT_NE(message.find("[" + std::string(c.value) + "]"), std::string::npos) << message;
        }
    }
    // A new event has no fields. The id reader must then report the field as absent, with the same
    // message as getField, and not as a bad id.
    Event event;
    try {
        static_cast<void>(event.getIdField("profile_id"));
        FAIL() << "absent id returned";
    } catch (const VeltaroError& e) {
        EXPECT_STREQ(e.what(), "The field [profile_id] does not exist in the message.");
    }
}

TEST(EventTest, PutFieldStoresAndReplaces) {
    Event event;
    event.load("g", "REBUILD_ALL_INDEXES", "profile_id=1", "t");
    // Replaces the value that came from the message, while the next call adds a key the message
    // never had.
    event.putField("profile_id", "9");
    event.putField("extra", "x");
    EXPECT_EQ(event.fields(), (Fields{{"profile_id", "9"}, {"extra", "x"}}));
}

TEST(EventTest, DescribeGivesTheTextForm) {
    Event event;
    event.load("g1", "LESSON_DELETE", "item_id=5", "2007-05-01 10:00:00");
    // The form covers the GUID, type and entry time only; the item_id in the message does not
    // appear.
    EXPECT_EQ(event.describe(),
              "\n\t[GUID: g1]\n\t[EventType: LESSON_DELETE]\n\t[EntryDateTime: 2007-05-01 10:00:00]");
    // Absent values are written as the word null, so all three lines stay in place.
    event.load(std::nullopt, std::nullopt, "item_id=5", std::nullopt);
    EXPECT_EQ(event.describe(), "\n\t[GUID: null]\n\t[EventType: null]\n\t[EntryDateTime: null]");
}

}  // namespace
}  // namespace veltaro
