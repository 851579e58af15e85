#include "index/TermVectorTokens.h"

#include <CLucene/index/TermVector.h>

#include <algorithm>

namespace veltaro {

using lucene::index::TermFreqVector;
using lucene::index::TermPositionVector;
using lucene::index::TermVectorOffsetInfo;

TermVectorTokens::TermVectorTokens(std::unique_ptr<TermFreqVector> vector,
                                   const lucene::util::ArrayBase<TCHAR*>* terms)
    : vector_(std::move(vector)), terms_(terms) {}

TermVectorTokens::~TermVectorTokens() = default;

std::unique_ptr<TermVectorTokens> TermVectorTokens::read(lucene::index::IndexReader& reader, int32_t number,
                                                         const TCHAR* field, int32_t limit,
                                                         int32_t maxTokens) {
    std::unique_ptr<TermFreqVector> vector(reader.getTermFreqVector(number, field));
    auto* positions = dynamic_cast<TermPositionVector*>(vector.get());
    if (positions == nullptr) {
        return nullptr;
    }
    // The library hands its term texts out as an array of const texts, but the object is an
    // array of texts (TCharArray); it is read as what it is.
    const auto* terms = reinterpret_cast<const lucene::util::ArrayBase<TCHAR*>*>(vector->getTerms());
    const lucene::util::ArrayBase<int32_t>* frequencies = vector->getTermFrequencies();
    if (terms == nullptr || frequencies == nullptr) {
        return nullptr;
    }
    std::int64_t tokens = 0;
    for (std::size_t i = 0; i < frequencies->length; ++i) {
        tokens += frequencies->values[i];
    }
    if (tokens >= maxTokens) {
        return nullptr;
    }
    std::unique_ptr<TermVectorTokens> stream(new TermVectorTokens(std::move(vector), terms));
    stream->occurrences_.reserve(static_cast<std::size_t>(tokens));
    for (std::size_t i = 0; i < terms->length; ++i) {
        const lucene::util::ArrayBase<TermVectorOffsetInfo*>* offsets = positions->getOffsets(i);
        if (offsets == nullptr || offsets->length == 0) {
            return nullptr;  // positions without offsets: nothing to cut text by
        }
        for (std::size_t j = 0; j < offsets->length; ++j) {
            const TermVectorOffsetInfo* offset = offsets->values[j];
            if (offset->getStartOffset() < limit) {
                stream->occurrences_.push_back(
                    {offset->getStartOffset(), offset->getEndOffset(), static_cast<std::uint32_t>(i)});
            }
        }
    }
    // Each place in the text holds one token: the analysis's order is the order of the offsets.
    std::sort(stream->occurrences_.begin(), stream->occurrences_.end(),
              [](const Occurrence& a, const Occurrence& b) { return a.start < b.start; });
    return stream;
}

void TermVectorTokens::keepOnly(const std::unordered_set<std::wstring>& terms,
                                lucene::search::highlight::Fragmenter& fragmenter, const TCHAR* text) {
    if (occurrences_.empty()) {
        return;
    }
    std::vector<char> wanted(terms_->length, 0);
    for (std::size_t term = 0; term < terms_->length; ++term) {
        wanted[term] = terms.count(terms_->values[term]) > 0 ? 1 : 0;
    }
    fragmenter.start(text);
    // The fragmenter of the highlighter's kind reads a token's offsets, not its text.
    lucene::analysis::Token token;
    const std::size_t last = occurrences_.size() - 1;
    std::vector<char> keep(occurrences_.size(), 0);
    keep[0] = keep[last] = 1;
    for (std::size_t i = 0; i <= last; ++i) {
        const Occurrence& occurrence = occurrences_[i];
        // The highlighter asks the fragmenter at every token after the first.
        if (i > 0) {
            token.setStartOffset(occurrence.start);
            token.setEndOffset(occurrence.end);
            if (fragmenter.isNewFragment(&token)) {
                keep[i - 1] = keep[i] = 1;
            }
        }
        keep[i] = keep[i] || wanted[occurrence.term];
    }
    std::vector<Occurrence> kept;
    for (std::size_t i = 0; i <= last; ++i) {
        if (keep[i]) {
            kept.push_back(occurrences_[i]);
        }
    }
    occurrences_ = std::move(kept);
}

lucene::analysis::Token* TermVectorTokens::next(lucene::analysis::Token* token) {
    if (next_ >= occurrences_.size()) {
        return nullptr;
    }
    const Occurrence& occurrence = occurrences_[next_++];
    token->set(terms_->values[occurrence.term], occurrence.start, occurrence.end);
    return token;
}

}  // namespace veltaro
