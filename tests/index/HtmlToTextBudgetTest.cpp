// Inputs on which Tidy 5.6 would end the process: markup found by fuzzing on which it
// allocates without end (its own allocator then exits), and nesting deep enough to overflow
// the stack of its recursive parser. The conversion must fail with an error of its own and
// leave the next conversion working.
#include "base/VeltaroError.h"
#include "index/HtmlToText.h"

#include <gtest/gtest.h>

#include <string>

namespace veltaro {
namespace {

TEST(HtmlToTextBudgetTest, EndlessAllocationInTheParserFailsTheConversionOnly) {
    // Reduced from tests/fuzz/corpus/html_to_text/tidy-endless-allocation*: a stray table
    // part, a block, a definition-list item, then the end of a table.
    const std::string inputs[] = {"<tbody><div><dt>t</table>b", "<tr><div><dd>t</table><b>b"};
    for (const std::string& html : inputs) {
        try {
            (void)HtmlToText::toText(html);
            ADD_FAILURE() << "converted: " << html;
        } catch (const VeltaroError& error) {
            EXPECT_NE(std::string(error.what()).find("The HTML text could not be parsed"), std::string::npos)
                << error.what();
        }
        EXPECT_EQ(HtmlToText::toText("<p>after <b>that</b></p>"), "after that  ");
    }
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    out.reserve(piece.size() * times + 4);
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out + "deep";
}

TEST(HtmlToTextBudgetTest, NestingDeeperThanTheParserMayGoFailsTheConversionOnly) {
    struct Case {
        const char* name;
        std::string html;
    };
    const Case cases[] = {
        {"75,000 nested inline elements", repeated("<b>", 75000)},
        {"100,000 nested blocks", repeated("<div>", 100000)},
        {"tables nested in cells", repeated("<table><td>", 20000)},
        {"inline and block alternating", repeated("<b><div>", 30000)},
        {"lists nested in items", repeated("<ul><li>", 30000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)HtmlToText::toText(c.html);
            ADD_FAILURE() << "converted";
        } catch (const VeltaroError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "The HTML text could not be parsed: its elements are nested too deeply.");
        }
        EXPECT_EQ(HtmlToText::toText("<p>after <b>that</b></p>"), "after that  ");
    }
}

// Far deeper than real markup goes, and still converted.
TEST(HtmlToTextBudgetTest, NestingOfAThousandLevelsIsConverted) {
    for (const std::string& piece : {std::string("<b>"), std::string("<div>"), std::string("<ul><li>")}) {
        SCOPED_TRACE(piece);
        const std::optional<std::string> text = HtmlToText::toText(repeated(piece, 1000));
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(text->rfind("deep", 0), 0u) << text->substr(0, 100);
    }
}

TEST(HtmlToTextBudgetTest, LargeRealMarkupStaysWithinTheBudget) {
    std::string html = "<table>";
    for (int i = 0; i < 50000; ++i) {
        html += "<tr><td class=a>cell<td><a href='x'>link</a><br>";
    }
    html += "</table>";
    std::optional<std::string> text = HtmlToText::toText(html);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("cell"), std::string::npos);
}

}  // namespace
}  // namespace veltaro
