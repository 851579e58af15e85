#include "index/HtmlToText.h"

#include <tidy/tidy.h>
#include <tidy/tidybuffio.h>

#include <memory>
#include <type_traits>

#include "server/VeltaroError.h"

namespace veltaro {

namespace {

struct TidyDocDeleter {
    void operator()(std::remove_pointer_t<TidyDoc>* doc) const { tidyRelease(doc); }
};
using TidyDocOwner = std::unique_ptr<std::remove_pointer_t<TidyDoc>, TidyDocDeleter>;

class TidyBufferOwner {
  public:
    TidyBufferOwner() { tidyBufInit(&buffer_); }
    ~TidyBufferOwner() { tidyBufFree(&buffer_); }
    TidyBufferOwner(const TidyBufferOwner&) = delete;
    TidyBufferOwner& operator=(const TidyBufferOwner&) = delete;
    TidyBuffer* get() { return &buffer_; }

  private:
    TidyBuffer buffer_;
};

void collectText(TidyDoc doc, TidyNode node, std::string& out) {
    for (TidyNode child = tidyGetChild(node); child != nullptr; child = tidyGetNext(child)) {
        switch (tidyNodeGetType(child)) {
            case TidyNode_Text: {
                TidyBufferOwner text;
                if (tidyNodeGetValue(doc, child, text.get()) && text.get()->bp != nullptr) {
                    out.append(reinterpret_cast<const char*>(text.get()->bp), text.get()->size);
                }
                break;
            }
            case TidyNode_Start:
            case TidyNode_StartEnd:
                collectText(doc, child, out);
                out += ' ';
                break;
            default:
                break;  // comments, processing instructions, CDATA, doctype, ...
        }
    }
}

TidyNode findBody(TidyNode node) {
    for (TidyNode child = tidyGetChild(node); child != nullptr; child = tidyGetNext(child)) {
        if (tidyNodeGetId(child) == TidyTag_BODY) {
            return child;
        }
        if (TidyNode found = findBody(child)) {
            return found;
        }
    }
    return nullptr;
}

std::string replaceNoBreakSpaces(std::string text) {
    static const std::string kNoBreakSpace = "\xC2\xA0";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, kNoBreakSpace.size(), kNoBreakSpace) == 0) {
            out += ' ';
            i += kNoBreakSpace.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> HtmlToText::toText(const std::string& html) {
    TidyDocOwner doc(tidyCreate());
    if (!doc) {
        throw VeltaroError("Could not create an HTML parser.");
    }
    // No "raw": libtidy's only raw is a character encoding that would read the UTF-8 input
    // byte by byte; the text is taken from the tree, so the output side does not matter.
    TidyDoc tdoc = doc.get();
    tidyOptSetValue(tdoc, TidyInCharEncoding, "utf8");
    tidyOptSetValue(tdoc, TidyOutCharEncoding, "utf8");
    tidyOptSetBool(tdoc, TidyQuiet, yes);
    tidyOptSetBool(tdoc, TidyShowWarnings, no);
    tidyOptSetBool(tdoc, TidyQuoteNbsp, yes);
    tidyOptSetBool(tdoc, TidyQuoteAmpersand, yes);
    // Tidy's report is not used; keep it off stderr.
    TidyBufferOwner errors;
    tidySetErrorBuffer(tdoc, errors.get());

    if (tidyParseString(tdoc, html.c_str()) < 0) {
        throw VeltaroError("The HTML text could not be parsed.");
    }
    TidyNode root = tidyGetHtml(tdoc);
    if (root == nullptr) {
        return std::nullopt;
    }
    TidyNode body = findBody(root);
    if (body == nullptr) {
        return std::string();
    }
    std::string text;
    collectText(tdoc, body, text);
    return replaceNoBreakSpaces(std::move(text));
}

}  // namespace veltaro
