#include "index/HtmlToText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veltaro {
namespace {

struct HtmlCase {
    const char* name;
    const char* html;
    const char* text;
};

class HtmlToTextTable : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(HtmlToTextTable, CollectsTheBodyText) {
    const std::optional<std::string> text = HtmlToText::toText(GetParam().html);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, GetParam().text);
}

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
    EXPECT_EQ(HtmlToText::toText("<p>alpha</p>\0<p>omega</p>"s), "alpha omega ");
    EXPECT_EQ(HtmlToText::toText("alpha\0omega"s), "alphaomega");
}

}  // namespace
}  // namespace veltaro
