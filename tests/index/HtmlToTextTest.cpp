/*
 * Checks the conversion of HTML to plain text in three ways: a table of small inputs with their
 * exact outputs, single tests for a frameset page and for NUL bytes, and a comparison of the two
 * routes through the converter. paragraphsText gives a value only for bodies of plain paragraphs,
 * toTextByParser takes the parser's route, and toText has to agree with whichever applies. The
 * fixed lists pin down which bodies belong to which route, and random bodies then look for a
 * difference between them. The tests share no state, so their order does not matter.
 */
#include "index/HtmlToText.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace veltaro {
namespace {

// The name becomes the suffix of the test's name, so it must be unique and made of letters, digits
// and underscores. The text is compared exactly, trailing spaces included. The fields are C
// strings, so an input holding a NUL byte cannot be a row here.
struct HtmlCase {
    const char* name;
    const char* html;
    const char* text;
};

class HtmlToTextTable : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(HtmlToTextTable, CollectsTheBodyText) {
    const std::optional<std::string> text = HtmlToText::toText(GetParam().html);
    // Stops before the dereference below. Even empty input has to give a present, empty string and
    // not an empty optional.
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, GetParam().text);
}

// The end of each element adds one space and nothing is trimmed or collapsed. In "<p>One,
// <b>two</b> three</p>" the space from </b> meets the one before "three", which makes two, and
// </p> leaves one at the end. In DeeplyNested the four closing tags after "y" leave four spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, HtmlToTextTable,
    ::testing::Values(HtmlCase{"EmptyInput", "", ""},
                      HtmlCase{"FragmentWithoutHtmlOrBody", "plain words", "plain words"},
                      HtmlCase{"FullDocument",
                               "<html><head><title>T</title></head><body>Body text</body></html>",
                               "Body text"},
                      HtmlCase{"TextNodesJoinedElementsFollowedBySpace", "<p>One, <b>two</b> three</p>",
                               "One, two  three "},
                      HtmlCase{"TwoDivisions", "<div>a</div><div>b</div>", "a b "},
                      HtmlCase{"DeeplyNested", "<div><ul><li>x</li><li><i>y</i></li></ul></div>", "x y    "},
                      HtmlCase{"NoBreakSpaceBecomesSpace", "two&nbsp;words", "two words"},
                      HtmlCase{"EntitiesResolved", "caf&eacute; &amp; &lt;tea&gt; &#8364;",
                               "caf\xC3\xA9 & <tea> \xE2\x82\xAC"},
                      HtmlCase{"Utf8InputIntact", "Caf\xC3\xA9 na\xC3\xAFve", "Caf\xC3\xA9 na\xC3\xAFve"},
                      HtmlCase{"CommentSkipped", "before<!-- hidden -->after", "beforeafter"},
                      HtmlCase{"TitleIsNotBody", "<title>Heading</title>text", "text"},
                      HtmlCase{"EmptyElementStillEndsWithSpace", "a<br>b", "a b"}),
    [](const ::testing::TestParamInfo<HtmlCase>& info) { return std::string(info.param.name); });

// A document without a body still counts as converted: the result is present and empty.
TEST(HtmlToText, FramesetDocumentHasNoBodyAndGivesEmptyText) {
    const auto text = HtmlToText::toText(
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Frameset//EN\">"
        "<html><head><title>x</title></head><frameset><frame src=\"a.html\"></frameset></html>");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "");
}

// A NUL byte in a body is no end of it: the parser takes the whole text and drops the NUL, as
// a browser does.
TEST(HtmlToText, TextAfterANulByteIsKept) {
    using namespace std::string_literals;
    // The s suffix keeps the length of the literal; a plain C string would end at the NUL and the
    // second half would never reach the converter.
    EXPECT_EQ(HtmlToText::toText("<p>alpha</p>\0<p>omega</p>"s), "alpha omega ");
    EXPECT_EQ(HtmlToText::toText("alpha\0omega"s), "alphaomega");
}

// Plain paragraphs are read without the parser; everything else goes to it. Both ways must
// give the same text for every body read directly.
TEST(HtmlToText, PlainParagraphsReadDirectlyGiveTheParsersText) {
    const std::vector<std::string> direct = {
        "<p>x</p>",
        "<p>About this: These documents are generated.</p><p>Thanks, that solved it.</p>",
        "<p>Quotes \"double\" and 'single', a = b; c: d! e? f/g \\ h * # % ( ) [ ] { } | ~ ^ ` @ $ + - _ "
        ".</p>",
        "<p>1,000,000 -- 2023-01-05 ... a-b</p><p>9</p><p>z</p>",
        "<p>Caf\xC3\xA9 na\xC3\xAFve \xC2\xB6 \xC2\xA9 \xC3\x9F</p>",
        "<p>\xCE\xB1\xCE\xB2\xCE\xB3 \xD0\xBF\xD1\x80\xD0\xB8 \xE6\x97\xA5\xE6\x9C\xAC "
        "\xEA\xB0\x80 e\xCC\x81 \xE2\x82\xAC \xE3\x80\x81</p>",
        "<p>" + std::string(70000, 'w') + "</p>",
    };
    for (const std::string& html : direct) {
        SCOPED_TRACE(html.substr(0, 80));
        // Asserted first because two empty optionals compare equal, so the comparison below could
        // pass without any text.
        const std::optional<std::string> read = HtmlToText::paragraphsText(html);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read, HtmlToText::toTextByParser(html));
        EXPECT_EQ(HtmlToText::toText(html), read);
    }
    // Bodies that paragraphsText must turn down, most of them one small step away from an accepted
    // one. Some literals are split after a hex escape, because a following "b" or "c" would be
    // read as another hex digit. The last one passes its length, 15, to keep the NUL inside the
    // string.
    const std::vector<std::string> parsed = {
        "",
        "plain words",
        "<p></p>",
        "<p> leading</p>",
        "<p>trailing </p>",
        "<p>two  spaces</p>",
        "<p>tab\there</p>",
        "<p>line\nbreak</p>",
        "<p>a &amp; b</p>",
        "<p>a > b</p>",
        "<p>a <b>bold</b></p>",
        "<P>upper</P>",
        "<p class=\"x\">attribute</p>",
        "<p>a</p> ",
        "<p>a</p>text",
        "<p>unclosed",
        "<p>a</p><p>b",
        "<p>no\xC2\xA0"
        "break</p>",
        "<p>c1\xC2\x85"
        "control</p>",
        "<p>line\xE2\x80\xA8separator</p>",
        "<p>em\xE2\x80\x83space</p>",
        "<p>ideographic\xE3\x80\x80space</p>",
        "<p>ogham\xE1\x9A\x80space</p>",
        "<p>bom\xEF\xBB\xBF</p>",
        "<p>emoji \xF0\x9F\x98\x80</p>",
        "<p>bad \xC3</p>",
        "<p>overlong \xC0\xAF \xE0\x80\xAF</p>",
        std::string("<p>nul\0byte</p>", 15),
    };
    for (const std::string& html : parsed) {
        SCOPED_TRACE(html);
        EXPECT_FALSE(HtmlToText::paragraphsText(html).has_value());
        // Being turned down must not show in the result: toText has to give what the parser gives.
        EXPECT_EQ(HtmlToText::toText(html), HtmlToText::toTextByParser(html));
    }

    // Random bodies of paragraphs from pieces that pass and some that do not.
    const std::vector<std::string> pieces = {"a",
                                             "Z",
                                             "0",
                                             " ",
                                             " ",
                                             ".",
                                             ",",
                                             "'",
                                             "\"",
                                             "-",
                                             "=",
                                             "\xC3\xA9",
                                             "\xC2\xB6",
                                             "\xE2\x82\xAC",
                                             "\xE6\x97\xA5",
                                             "\xCE\xB1",
                                             "!",
                                             "?",
                                             "&",
                                             "<b>",
                                             "\n",
                                             "\xC2\xA0"};
    // The seed is fixed and the standard defines this generator's sequence, so each run tests the
    // same bodies and a failure can be repeated.
    std::mt19937 random(7);
    int directly = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string html;
        const int paragraphs = 1 + static_cast<int>(random() % 4);
        for (int p = 0; p < paragraphs; ++p) {
            html += "<p>";
            const int length = 1 + static_cast<int>(random() % 12);
            for (int i = 0; i < length; ++i) {
                // Even rounds pick from the first 18 of the 22 pieces and so leave out the last
                // four, which rule out the direct route. The order of the list therefore matters:
                // such pieces belong at its end, and the 4 must match their number.
                const std::size_t pick = random() % (round % 2 == 0 ? pieces.size() - 4 : pieces.size());
                html += pieces[pick];
            }
            html += "</p>";
        }
        SCOPED_TRACE(html);
        const std::optional<std::string> read = HtmlToText::paragraphsText(html);
        // A body may still be turned down in an even round, for example when a space comes first
        // or two meet, so only accepted bodies are compared.
        if (read) {
            ++directly;
            ASSERT_EQ(read, HtmlToText::toTextByParser(html));
        }
    }
    // Guards against an empty success: if nearly all bodies were turned down, the loop would have
    // compared almost nothing.
    EXPECT_GT(directly, 300);
}

}  // namespace
}  // namespace veltaro
