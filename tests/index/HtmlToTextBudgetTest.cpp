// Inputs found by fuzzing on which Tidy 5.6 allocates without end (its own allocator would
// then end the process): the conversion must fail with an error of its own and leave the
// next conversion working.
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
