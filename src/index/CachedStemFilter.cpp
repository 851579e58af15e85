#include "index/CachedStemFilter.h"

#include <CLucene/snowball/SnowballFilter.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro {

namespace {

// The stems made on one thread: open addressing over a power-of-two table of slots, words
// and stems kept one after the other in one array of characters, so that a lookup touches a
// slot and the text it names (a map of strings cost more than the stemming it saved). Holds at
// most CachedStemFilter::kMostWords words; later words are stemmed every time.
class StemTable {
  public:
    // The stem of `word`, or null.
    const std::wstring_view* find(std::wstring_view word, std::uint32_t hash) {
        if (slots_.empty()) {
            return nullptr;
        }
        for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            const Slot& slot = slots_[at];
            if (slot.wordLength == 0) {
                return nullptr;
            }
            if (slot.hash == hash && word == text(slot.word, slot.wordLength)) {
                found_ = text(slot.stem, slot.stemLength);
                return &found_;
            }
        }
    }

    void add(std::wstring_view word, std::wstring_view stem, std::uint32_t hash) {
        if (count_ >= CachedStemFilter::kMostWords || word.empty() || word.size() > kLongest ||
            stem.size() > kLongest) {
            return;
        }
        if ((count_ + 1) * 2 > slots_.size()) {
            grow();
        }
        Slot slot{hash, static_cast<std::uint32_t>(text_.size()), 0, static_cast<std::uint16_t>(word.size()),
                  static_cast<std::uint16_t>(stem.size())};
        text_.insert(text_.end(), word.begin(), word.end());
        slot.stem = static_cast<std::uint32_t>(text_.size());
        text_.insert(text_.end(), stem.begin(), stem.end());
        place(slot);
        ++count_;
    }

    static std::uint32_t hashOf(std::wstring_view word) {
        std::uint32_t hash = 2166136261u;  // FNV-1a over the characters
        for (const wchar_t c : word) {
            hash = (hash ^ static_cast<std::uint32_t>(c)) * 16777619u;
        }
        return hash;
    }

  private:
    static constexpr std::size_t kLongest = 0xFFFF;
    static constexpr std::size_t kFirstSlots = 1024;

    struct Slot {
        std::uint32_t hash;
        std::uint32_t word;  // where the word's characters begin in text_
        std::uint32_t stem;
        std::uint16_t wordLength;  // 0: a free slot
        std::uint16_t stemLength;
    };

    std::wstring_view text(std::uint32_t at, std::uint16_t length) const {
        return std::wstring_view(text_.data() + at, length);
    }
    void place(const Slot& slot) {
        std::size_t at = slot.hash & (slots_.size() - 1);
        while (slots_[at].wordLength != 0) {
            at = (at + 1) & (slots_.size() - 1);
        }
        slots_[at] = slot;
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, Slot{});
        for (const Slot& slot : old) {
            if (slot.wordLength != 0) {
                place(slot);
            }
        }
    }

    std::vector<Slot> slots_;
    std::vector<wchar_t> text_;
    std::size_t count_ = 0;
    std::wstring_view found_;
};

StemTable& stemsOfThread() {
    thread_local StemTable stems;
    return stems;
}

// Off for good once the library's filter was seen changing more than a token's text.
std::atomic<bool> cacheOff{false};

}  // namespace

// A stream of the one token the caller has just been handed, for the library's filter to
// read and stem in place.
class CachedStemFilter::OneToken : public lucene::analysis::TokenStream {
  public:
    void hold() { held_ = true; }
    lucene::analysis::Token* next(lucene::analysis::Token* token) override {
        if (!held_) {
            return nullptr;
        }
        held_ = false;
        return token;
    }
    void close() override {}

  private:
    bool held_ = false;
};

CachedStemFilter::CachedStemFilter(lucene::analysis::TokenStream* in, bool deleteTS)
    : TokenFilter(in, deleteTS),
      pending_(std::make_unique<OneToken>()),
      stemmer_(std::make_unique<lucene::analysis::snowball::SnowballFilter>(pending_.get(), _T("porter"),
                                                                            false)) {}

CachedStemFilter::~CachedStemFilter() = default;

lucene::analysis::Token* CachedStemFilter::next(lucene::analysis::Token* token) {
    lucene::analysis::Token* read = input->next(token);
    if (read == nullptr) {
        return nullptr;
    }
    if (cacheOff.load(std::memory_order_relaxed)) {
        pending_->hold();
        return stemmer_->next(read);
    }
    StemTable& stems = stemsOfThread();
    const std::wstring_view word(read->termBuffer(), read->termLength());
    const std::uint32_t hash = StemTable::hashOf(word);
    if (const std::wstring_view* stem = stems.find(word, hash)) {
        read->setText(stem->data(), static_cast<int32_t>(stem->size()));
        return read;
    }
    std::wstring kept(word);
    const int32_t start = read->startOffset();
    const int32_t end = read->endOffset();
    const TCHAR* type = read->type();
    const int32_t increment = read->getPositionIncrement();
    const lucene::index::Payload* payload = read->getPayload();
    pending_->hold();
    lucene::analysis::Token* stemmed = stemmer_->next(read);
    if (stemmed != read || stemmed->startOffset() != start || stemmed->endOffset() != end ||
        stemmed->type() != type || stemmed->getPositionIncrement() != increment ||
        stemmed->getPayload() != payload) {
        cacheOff.store(true);
        return stemmed;
    }
    stems.add(kept, std::wstring_view(stemmed->termBuffer(), stemmed->termLength()), hash);
    return stemmed;
}

}  // namespace veltaro
