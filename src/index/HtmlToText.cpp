#include "index/HtmlToText.h"

#include <pthread.h>
#include <tidy/tidy.h>
#include <tidy/tidybuffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "base/VeltaroError.h"

namespace veltaro {

namespace {

struct TidyDocDeleter {
    void operator()(std::remove_pointer_t<TidyDoc>* doc) const { tidyRelease(doc); }
};
using TidyDocOwner = std::unique_ptr<std::remove_pointer_t<TidyDoc>, TidyDocDeleter>;

// How much stack the parser may use. Measured with this build of Tidy: 64 bytes per level of
// nested inline elements, 80 per level of blocks, so the limit stops a parse at about 8,000
// levels of inline or 6,500 levels of block nesting; browsers build no tree deeper than a few
// hundred levels. Never more than a quarter of what the calling thread has left: the rest is
// room for what runs after the parse on a tree of that depth (Tidy frees it recursively).
constexpr std::size_t kParserStackLimit = 512 * 1024;

// The lowest address of the calling thread's stack (it grows down), looked up once per thread.
const char* stackBottom() {
    thread_local const char* bottom = [] {
        const char* low = nullptr;
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            void* address = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attributes, &address, &size) == 0) {
                low = static_cast<const char*>(address);
            }
            pthread_attr_destroy(&attributes);
        }
        return low;
    }();
    return bottom;
}

// The stack the parser may use from `top` (the frame that starts the parse) downwards.
std::size_t parserStackLimit(const char* top) {
    const char* bottom = stackBottom();
    if (bottom == nullptr || top <= bottom) {
        return kParserStackLimit / 4;  // unknown stack: a modest limit
    }
    return std::min(kParserStackLimit, static_cast<std::size_t>(top - bottom) / 4);
}

// Tidy 5.6 fails in two ways that would take the whole process with it, so every parse runs
// under a ParseGuard:
// - on some inputs of a few dozen bytes (a stray table part before a list item, e.g.
//   "<tbody><div><dt>t</table>b") its parser allocates without end, and its own allocator
//   ends the process once memory runs out: each parse gets an allocator with a budget;
// - its parser is recursive, one frame per level of nesting, so deeply nested markup (75,000
//   nested <b>, 100,000 nested <div>) overflows the stack of the thread it runs on: the parser
//   may use a bounded part of that stack (parserStackLimit), checked at every allocation
//   (every new element allocates its node before the parser goes one level deeper).
// Past either limit the parse is left with a longjmp back to where it began (the frames in
// between are Tidy's C frames and the allocator's, none with anything to clean up), the
// reason is kept, and the conversion fails with it. The abandoned document is never touched
// again: every block Tidy had is linked into the allocator's list and freed with it.
class ParseGuard : public TidyAllocator {
  public:
    ParseGuard(std::size_t budget, const char* stackTop)
        : budget_(budget), stackTop_(stackTop), stackLimit_(parserStackLimit(stackTop)) {
        vtbl = &kVtbl;
    }
    ~ParseGuard() {
        while (blocks_.next != &blocks_) {
            Block* block = blocks_.next;
            unlink(block);
            std::free(block);
        }
        while (chunks_ != nullptr) {
            Chunk* chunk = chunks_;
            chunks_ = chunk->next;
            std::free(chunk);
        }
    }
    ParseGuard(const ParseGuard&) = delete;
    ParseGuard& operator=(const ParseGuard&) = delete;

    // Between arm and disarm, a limit passed jumps back to `escape` (set by the caller).
    std::jmp_buf escape;
    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }

    std::string failure() const {
        switch (failure_) {
            case Failure::Budget:
                return "The HTML text could not be parsed: the parser needed more than " +
                       std::to_string(budget_ / (1024 * 1024)) + " MiB.";
            case Failure::Nesting:
                return "The HTML text could not be parsed: its elements are nested too deeply.";
            case Failure::OutOfMemory:
                return "The HTML text could not be parsed: out of memory.";
            case Failure::Panic:
                return std::string("The HTML parser failed: ") + panicMessage_;
            case Failure::None:
                break;
        }
        return "The HTML text could not be parsed.";
    }

  private:
    enum class Failure { None, Budget, Nesting, OutOfMemory, Panic };

    // Tidy makes a great many small blocks (a node, an attribute, a copy of a name) and frees
    // most of them again within the parse: those come from chunks of the guard's own, by size
    // class, and a freed one waits in its class's list for the next of that class, all of them
    // going with the guard. Larger blocks are the system's, linked into the guard's list.
    // Every block has the bytes it was asked for and its kind just before it; both keep the
    // 16-byte alignment of malloc for the bytes after them.
    struct alignas(16) Block {
        Block* prev;
        Block* next;
        std::size_t size;
        std::size_t kind;
    };
    struct alignas(16) Small {
        std::size_t size;
        std::size_t kind;
    };
    static constexpr std::size_t kLarge = 0;
    static constexpr std::size_t kSmall = 1;
    static constexpr std::size_t kGrain = 16;
    static constexpr std::size_t kLargestSmall = 1024;
    static constexpr std::size_t kClasses = kLargestSmall / kGrain + 1;
    static constexpr std::size_t kChunkSize = 64 * 1024;
    // The start of each chunk: the chunk made before it.
    struct alignas(16) Chunk {
        Chunk* next;
    };

    static ParseGuard& of(TidyAllocator* self) { return *static_cast<ParseGuard*>(self); }
    static std::size_t kindOf(void* bytes) { return static_cast<std::size_t*>(bytes)[-1]; }
    static Block* header(void* bytes) { return static_cast<Block*>(bytes) - 1; }
    static Small* smallHeader(void* bytes) { return static_cast<Small*>(bytes) - 1; }
    // The size class of a small block of `size` bytes: its payload is class × kGrain bytes.
    static std::size_t classOf(std::size_t size) { return size == 0 ? 1 : (size + kGrain - 1) / kGrain; }

    void link(Block* block, std::size_t size) {
        block->size = size;
        block->kind = kLarge;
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

    // Leaves the parse. Outside the guarded part a failure cannot be reported to Tidy's
    // caller without unwinding through it, and only an allocation failure is left there
    // (no budget, no depth limit): that ends the process as Tidy's own allocator would.
    [[noreturn]] void fail(Failure failure) {
        if (!armed_) {
            std::abort();
        }
        failure_ = failure;
        armed_ = false;
        std::longjmp(escape, 1);
    }
    void reserve(std::size_t size) {
        if (!armed_) {
            return;
        }
        if (size > budget_ || used_ > budget_ - size) {
            fail(Failure::Budget);
        }
        const char* here = static_cast<const char*>(__builtin_frame_address(0));
        if (stackTop_ - here > static_cast<std::ptrdiff_t>(stackLimit_)) {
            fail(Failure::Nesting);
        }
    }

    void* allocateLarge(std::size_t size) {
        auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
        if (block == nullptr) {
            fail(Failure::OutOfMemory);
        }
        link(block, size);
        return block + 1;
    }
    void* allocateSmall(std::size_t size) {
        const std::size_t sizeClass = classOf(size);
        void* bytes = free_[sizeClass];
        if (bytes != nullptr) {
            free_[sizeClass] = *static_cast<void**>(bytes);
        } else {
            const std::size_t whole = sizeof(Small) + sizeClass * kGrain;
            if (chunkLeft_ < whole) {
                auto* chunk = static_cast<Chunk*>(std::malloc(kChunkSize));
                if (chunk == nullptr) {
                    fail(Failure::OutOfMemory);
                }
                chunk->next = chunks_;
                chunks_ = chunk;
                chunkNext_ = reinterpret_cast<char*>(chunk + 1);
                chunkLeft_ = kChunkSize - sizeof(Chunk);
            }
            bytes = chunkNext_ + sizeof(Small);
            chunkNext_ += whole;
            chunkLeft_ -= whole;
        }
        Small* small = smallHeader(bytes);
        small->size = size;
        small->kind = kSmall;
        used_ += size;
        return bytes;
    }
    void releaseSmall(void* bytes) {
        const std::size_t size = smallHeader(bytes)->size;
        used_ -= size;
        const std::size_t sizeClass = classOf(size);
        *static_cast<void**>(bytes) = free_[sizeClass];
        free_[sizeClass] = bytes;
    }

    static void* TIDY_CALL allocate(TidyAllocator* self, std::size_t size) {
        ParseGuard& guard = of(self);
        guard.reserve(size);
        return size <= kLargestSmall ? guard.allocateSmall(size) : guard.allocateLarge(size);
    }
    static void* TIDY_CALL reallocate(TidyAllocator* self, void* bytes, std::size_t size) {
        if (bytes == nullptr) {
            return allocate(self, size);
        }
        ParseGuard& guard = of(self);
        if (kindOf(bytes) == kSmall) {
            Small* small = smallHeader(bytes);
            const std::size_t old = small->size;
            guard.reserve(size > old ? size - old : 0);
            if (size <= kLargestSmall && classOf(size) == classOf(old)) {
                guard.used_ = guard.used_ - old + size;
                small->size = size;
                return bytes;
            }
            void* moved = size <= kLargestSmall ? guard.allocateSmall(size) : guard.allocateLarge(size);
            std::memcpy(moved, bytes, std::min(old, size));
            guard.releaseSmall(bytes);
            return moved;
        }
        Block* block = header(bytes);
        const std::size_t old = block->size;
        guard.reserve(size > old ? size - old : 0);
        guard.unlink(block);
        auto* grown = static_cast<Block*>(std::realloc(block, sizeof(Block) + size));
        if (grown == nullptr) {
            guard.link(block, old);
            guard.fail(Failure::OutOfMemory);
        }
        guard.link(grown, size);
        return grown + 1;
    }
    static void TIDY_CALL release(TidyAllocator* self, void* bytes) {
        if (bytes == nullptr) {
            return;
        }
        ParseGuard& guard = of(self);
        if (kindOf(bytes) == kSmall) {
            guard.releaseSmall(bytes);
            return;
        }
        Block* block = header(bytes);
        guard.unlink(block);
        std::free(block);
    }
    static void TIDY_CALL panic(TidyAllocator* self, ctmbstr message) {
        ParseGuard& guard = of(self);
        std::snprintf(guard.panicMessage_, sizeof guard.panicMessage_, "%s",
                      message != nullptr ? message : "?");
        guard.fail(Failure::Panic);
    }

    static constexpr TidyAllocatorVtbl kVtbl = {&allocate, &reallocate, &release, &panic};

    const std::size_t budget_;
    const char* const stackTop_;
    const std::size_t stackLimit_;
    std::size_t used_ = 0;
    bool armed_ = false;
    Failure failure_ = Failure::None;
    char panicMessage_[256] = {};
    Block blocks_{&blocks_, &blocks_, 0, kLarge};
    Chunk* chunks_ = nullptr;
    char* chunkNext_ = nullptr;
    std::size_t chunkLeft_ = 0;
    void* free_[kClasses] = {};
};

// The parser's budget: far above what Tidy needs for a real lesson (measured: about 35 KiB for
// any small text, and under 50 bytes per byte of input even for markup made only of tags), far
// below what would hurt the server; the lower it is, the sooner an endless parse is stopped.
std::size_t parseBudget(std::size_t inputSize) {
    constexpr std::size_t kBase = 4 * 1024 * 1024;
    constexpr std::size_t kPerInputByte = 256;
    return kBase + inputSize * kPerInputByte;
}

// What the guarded part hands back; plain C data only (see parseGuarded).
struct ParseRun {
    TidyDoc doc = nullptr;
    TidyBuffer errors{};
    TidyBuffer input{};
    int result = -1;
};

// Creates the parser and parses the whole input (NUL bytes included). Returns false when
// the guard stopped the parse. Between setjmp and the return no object with a destructor
// may live in this frame or in any frame the guard's longjmp leaves.
[[gnu::noinline]] bool parseGuarded(ParseGuard& guard, ParseRun& run, const std::string& html) {
    if (setjmp(guard.escape) != 0) {
        return false;
    }
    guard.arm();
    run.doc = tidyCreateWithAllocator(&guard);
    if (run.doc == nullptr) {
        guard.disarm();
        return true;
    }
    // No "raw": libtidy's only raw is a character encoding that would read the UTF-8 input
    // byte by byte; the text is taken from the tree, so the output side does not matter.
    tidyOptSetValue(run.doc, TidyInCharEncoding, "utf8");
    tidyOptSetValue(run.doc, TidyOutCharEncoding, "utf8");
    tidyOptSetBool(run.doc, TidyQuiet, yes);
    tidyOptSetBool(run.doc, TidyShowWarnings, no);
    tidyOptSetBool(run.doc, TidyQuoteNbsp, yes);
    tidyOptSetBool(run.doc, TidyQuoteAmpersand, yes);
    // Tidy's report is not used; keep it off stderr.
    tidyBufInitWithAllocator(&run.errors, &guard);
    tidySetErrorBuffer(run.doc, &run.errors);
    // Tidy only reads an input buffer.
    tidyBufInitWithAllocator(&run.input, &guard);
    tidyBufAttach(&run.input, reinterpret_cast<byte*>(const_cast<char*>(html.data())),
                  static_cast<uint>(html.size()));
    run.result = tidyParseBuffer(run.doc, &run.input);
    guard.disarm();
    return true;
}

class TidyBufferOwner {
  public:
    explicit TidyBufferOwner(TidyAllocator* allocator) { tidyBufInitWithAllocator(&buffer_, allocator); }
    ~TidyBufferOwner() { tidyBufFree(&buffer_); }
    TidyBufferOwner(const TidyBufferOwner&) = delete;
    TidyBufferOwner& operator=(const TidyBufferOwner&) = delete;
    TidyBuffer* get() { return &buffer_; }

  private:
    TidyBuffer buffer_;
};

// The first `body` below `root`, in document order. The walks are loops, not recursion: the
// tree may be as deep as the parser's stack allowed.
TidyNode findBody(TidyNode root) {
    std::vector<TidyNode> above;
    TidyNode node = tidyGetChild(root);
    while (node != nullptr) {
        if (tidyNodeGetId(node) == TidyTag_BODY) {
            return node;
        }
        if (TidyNode child = tidyGetChild(node)) {
            above.push_back(node);
            node = child;
            continue;
        }
        while (tidyGetNext(node) == nullptr) {
            if (above.empty()) {
                return nullptr;
            }
            node = above.back();
            above.pop_back();
        }
        node = tidyGetNext(node);
    }
    return nullptr;
}

// Text nodes joined directly, each element's text followed by one space, every other kind
// of node (comments, processing instructions, CDATA, doctype, ...) skipped.
void collectText(TidyDoc doc, TidyAllocator* allocator, TidyNode body, std::string& out) {
    std::vector<TidyNode> open;  // elements whose children are being collected
    TidyNode node = tidyGetChild(body);
    for (;;) {
        if (node == nullptr) {
            if (open.empty()) {
                return;
            }
            out += ' ';
            node = tidyGetNext(open.back());
            open.pop_back();
            continue;
        }
        switch (tidyNodeGetType(node)) {
            case TidyNode_Text: {
                TidyBufferOwner text(allocator);
                if (tidyNodeGetValue(doc, node, text.get()) && text.get()->bp != nullptr) {
                    out.append(reinterpret_cast<const char*>(text.get()->bp), text.get()->size);
                }
                break;
            }
            case TidyNode_Start:
            case TidyNode_StartEnd:
                open.push_back(node);
                node = tidyGetChild(node);
                continue;
            default:
                break;
        }
        node = tidyGetNext(node);
    }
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

// Tidy keeps two things for the whole process that each new document writes: the language of
// its messages (looked up from the locale and set again at every tidyCreate, unless a caller
// has chosen one) and its table of character classes (filled again at every tidyCreate with
// the same bits). Parses on several threads at once would race on both. Choosing the language
// once, and creating one document before any parse, leaves the language alone and every later
// filling of the table a write of the bits it already holds. Tidy's messages are never used
// here, so the language changes nothing else.
void prepareTidyOnce() {
    static const bool prepared = [] {
        tidySetLanguage("en");
        tidyRelease(tidyCreate());
        return true;
    }();
    static_cast<void>(prepared);
}

}  // namespace

namespace {

// The length of the well-formed UTF-8 sequence at `at` of a character in the ranges that
// paragraphsText passes (0 for anything else).
std::size_t passedCharacter(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    if (first >= 0x20 && first < 0x7F) {
        return first == '<' || first == '>' || first == '&' ? 0 : 1;
    }
    std::size_t length = 0;
    char32_t code = 0;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        code = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        code = first & 0x0F;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    const bool shortest = length == 2 ? code >= 0x80 : code >= 0x800;
    const bool passed = ((code >= 0xA1 && code <= 0x1FFF) || (code >= 0x2070 && code <= 0x2FFF) ||
                         (code >= 0x3001 && code <= 0xD7FF)) &&
                        code != 0x1680 && code != 0x180E;  // the two spaces among them
    return shortest && passed ? length : 0;
}

}  // namespace

std::optional<std::string> HtmlToText::paragraphsText(const std::string& html) {
    static const std::string kOpen = "<p>";
    static const std::string kClose = "</p>";
    if (html.compare(0, kOpen.size(), kOpen) != 0) {
        return std::nullopt;  // the common case: any other beginning goes to the parser at once
    }
    std::string text;
    std::size_t at = 0;
    while (at < html.size()) {
        if (html.compare(at, kOpen.size(), kOpen) != 0) {
            return std::nullopt;
        }
        at += kOpen.size();
        const std::size_t begin = at;
        while (at < html.size() && html[at] != '<') {
            const std::size_t length = passedCharacter(html, at);
            if (length == 0 || (html[at] == ' ' && (at == begin || html[at - 1] == ' '))) {
                return std::nullopt;
            }
            at += length;
        }
        if (at == begin || html[at - 1] == ' ' || html.compare(at, kClose.size(), kClose) != 0) {
            return std::nullopt;
        }
        text.append(html, begin, at - begin);
        text += ' ';
        at += kClose.size();
    }
    return text;
}

std::optional<std::string> HtmlToText::toText(const std::string& html) {
    if (std::optional<std::string> text = paragraphsText(html)) {
        return text;
    }
    return toTextByParser(html);
}

std::optional<std::string> HtmlToText::toTextByParser(const std::string& html) {
    if (html.size() > std::numeric_limits<uint>::max()) {
        throw VeltaroError("The HTML text is too long to be parsed.");
    }
    prepareTidyOnce();
    // Declared first, so that it outlives the document and the buffers that use it.
    ParseGuard guard(parseBudget(html.size()), static_cast<const char*>(__builtin_frame_address(0)));
    ParseRun run;
    if (!parseGuarded(guard, run, html)) {
        throw VeltaroError(guard.failure());
    }
    tidyBufDetach(&run.input);
    if (run.doc == nullptr) {
        throw VeltaroError("Could not create an HTML parser.");
    }
    TidyDocOwner doc(run.doc);
    struct ErrorsRelease {
        TidyBuffer* buffer;
        ~ErrorsRelease() { tidyBufFree(buffer); }
    } errorsRelease{&run.errors};
    if (run.result < 0) {
        throw VeltaroError("The HTML text could not be parsed.");
    }
    TidyNode root = tidyGetHtml(run.doc);
    if (root == nullptr) {
        return std::nullopt;
    }
    TidyNode body = findBody(root);
    if (body == nullptr) {
        return std::string();
    }
    std::string text;
    collectText(run.doc, &guard, body, text);
    return replaceNoBreakSpaces(std::move(text));
}

}  // namespace veltaro
