#include "index/HtmlToText.h"

#include <tidy/tidy.h>
#include <tidy/tidybuffio.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

#include "base/VeltaroError.h"

namespace veltaro {

namespace {

struct TidyDocDeleter {
    void operator()(std::remove_pointer_t<TidyDoc>* doc) const { tidyRelease(doc); }
};
using TidyDocOwner = std::unique_ptr<std::remove_pointer_t<TidyDoc>, TidyDocDeleter>;

// Tidy 5.6 has inputs of a few dozen bytes (a stray table part before a list item, e.g.
// "<tbody><div><dt>t</table>b") on which its parser allocates without end, and its own
// allocator ends the whole process once memory runs out. So every parse gets an allocator of
// its own with a budget: past it an allocation throws, the parse is abandoned, and the blocks
// Tidy still holds are freed when the allocator goes (every block is linked into a list).
class BudgetAllocator : public TidyAllocator {
  public:
    explicit BudgetAllocator(std::size_t budget) : budget_(budget) { vtbl = &kVtbl; }
    ~BudgetAllocator() {
        while (blocks_.next != &blocks_) {
            Block* block = blocks_.next;
            unlink(block);
            std::free(block);
        }
    }
    BudgetAllocator(const BudgetAllocator&) = delete;
    BudgetAllocator& operator=(const BudgetAllocator&) = delete;

  private:
    // Keeps the 16-byte alignment of malloc for the bytes after it.
    struct alignas(16) Block {
        Block* prev;
        Block* next;
        std::size_t size;
    };

    static BudgetAllocator& of(TidyAllocator* self) { return *static_cast<BudgetAllocator*>(self); }
    static Block* header(void* bytes) { return static_cast<Block*>(bytes) - 1; }

    void link(Block* block, std::size_t size) {
        block->size = size;
        block->prev = &blocks_;
        block->next = blocks_.next;
        blocks_.next->prev = block;
        blocks_.next = block;
        used_ += size;
    }
    void unlink(Block* block) {
        block->prev->next = block->next;
        block->next->prev = block->prev;
        used_ -= block->size;
    }
    void reserve(std::size_t size) const {
        if (size > budget_ || used_ > budget_ - size) {
            throw VeltaroError("The HTML text could not be parsed: the parser needed more than " +
                               std::to_string(budget_ / (1024 * 1024)) + " MiB.");
        }
    }

    static void* TIDY_CALL allocate(TidyAllocator* self, std::size_t size) {
        BudgetAllocator& allocator = of(self);
        allocator.reserve(size);
        auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        allocator.link(block, size);
        return block + 1;
    }
    static void* TIDY_CALL reallocate(TidyAllocator* self, void* bytes, std::size_t size) {
        if (bytes == nullptr) {
            return allocate(self, size);
        }
        BudgetAllocator& allocator = of(self);
        Block* block = header(bytes);
        const std::size_t old = block->size;
        if (size > old) {
            allocator.reserve(size - old);
        }
        allocator.unlink(block);
        auto* grown = static_cast<Block*>(std::realloc(block, sizeof(Block) + size));
        if (grown == nullptr) {
            allocator.link(block, old);
            throw std::bad_alloc();
        }
        allocator.link(grown, size);
        return grown + 1;
    }
    static void TIDY_CALL release(TidyAllocator* self, void* bytes) {
        if (bytes != nullptr) {
            Block* block = header(bytes);
            of(self).unlink(block);
            std::free(block);
        }
    }
    static void TIDY_CALL panic(TidyAllocator*, ctmbstr message) {
        throw VeltaroError(std::string("The HTML parser failed: ") + (message != nullptr ? message : "?"));
    }

    static constexpr TidyAllocatorVtbl kVtbl = {&allocate, &reallocate, &release, &panic};

    const std::size_t budget_;
    std::size_t used_ = 0;
    Block blocks_{&blocks_, &blocks_, 0};
};

// The parser's budget: far above what Tidy needs for a real lesson (measured: about 35 KiB for
// any small text, and under 50 bytes per byte of input even for markup made only of tags), far
// below what would hurt the server; the lower it is, the sooner an endless parse is stopped.
std::size_t parseBudget(std::size_t inputSize) {
    constexpr std::size_t kBase = 4 * 1024 * 1024;
    constexpr std::size_t kPerInputByte = 256;
    return kBase + inputSize * kPerInputByte;
}

class TidyBufferOwner {
  public:
    TidyBufferOwner() { tidyBufInit(&buffer_); }
    explicit TidyBufferOwner(TidyAllocator* allocator) { tidyBufInitWithAllocator(&buffer_, allocator); }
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
    // Declared first, so that it outlives the document and the buffers that use it.
    BudgetAllocator allocator(parseBudget(html.size()));
    TidyDocOwner doc(tidyCreateWithAllocator(&allocator));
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
    TidyBufferOwner errors(&allocator);
    tidySetErrorBuffer(tdoc, errors.get());

    int parsed = -1;
    try {
        parsed = tidyParseString(tdoc, html.c_str());
    } catch (...) {
        // Tidy's state is unknown after an allocation failed inside it: the document is not
        // released through Tidy; the allocator frees its blocks instead.
        (void)doc.release();
        throw;
    }
    if (parsed < 0) {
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
