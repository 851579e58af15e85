#include "index/TermVectorTokens.h"

#include <CLucene/index/TermVector.h>

#include <algorithm>

namespace veltaro {

using lucene::index::TermFreqVector;
using lucene::index::TermPositionVector;
using lucene::index::TermVectorOffsetInfo;

TermVectorTokens::~TermVectorTokens() = default;

std::unique_ptr<TermVectorTokens> TermVectorTokens::read(lucene::index::IndexReader& reader,
                                                         const TermVectorFiles* files, int32_t number,
                                                         const TCHAR* field, int32_t limit,
                                                         int32_t maxTokens) {
    std::unique_ptr<TermVectorTokens> stream(new TermVectorTokens());
    const bool found = files != nullptr ? files->read(number, limit, stream->vector_)
                                        : stream->readThroughLibrary(reader, number, field, limit);
    if (!found || stream->vector_.tokens >= maxTokens) {
        return nullptr;
    }
    // Each place in the text holds one token: the analysis's order is the order of the offsets.
    if (stream->vector_.inTextOrder) {
        return stream;
    }
    std::sort(stream->vector_.occurrences.begin(), stream->vector_.occurrences.end(),
              [](const TermVectorFiles::Occurrence& a, const TermVectorFiles::Occurrence& b) {
                  return a.start < b.start;
              });
    return stream;
}

bool TermVectorTokens::readThroughLibrary(lucene::index::IndexReader& reader, int32_t number,
                                          const TCHAR* field, int32_t limit) {
    std::unique_ptr<TermFreqVector> vector(reader.getTermFreqVector(number, field));
    auto* positions = dynamic_cast<TermPositionVector*>(vector.get());
    if (positions == nullptr) {
        return false;
    }
    // The library hands its term texts out as an array of const texts, but the object is an
    // array of texts (TCharArray); it is read as what it is.
    const auto* terms = reinterpret_cast<const lucene::util::ArrayBase<TCHAR*>*>(vector->getTerms());
    const lucene::util::ArrayBase<int32_t>* frequencies = vector->getTermFrequencies();
    if (terms == nullptr || frequencies == nullptr) {
        return false;
    }
    for (std::size_t i = 0; i < frequencies->length; ++i) {
        vector_.tokens += frequencies->values[i];
    }
    for (std::size_t i = 0; i < terms->length; ++i) {
        vector_.termStarts.push_back(static_cast<std::uint32_t>(vector_.texts.size()));
        for (const TCHAR* c = terms->values[i]; *c != 0; ++c) {
            vector_.texts.push_back(*c);
        }
        vector_.texts.push_back(L'\0');
        const lucene::util::ArrayBase<TermVectorOffsetInfo*>* offsets = positions->getOffsets(i);
        if (offsets == nullptr || offsets->length == 0) {
            return false;  // positions without offsets: nothing to cut text by
        }
        for (std::size_t j = 0; j < offsets->length; ++j) {
            const TermVectorOffsetInfo* offset = offsets->values[j];
            if (offset->getStartOffset() < limit) {
                vector_.occurrences.push_back(
                    {offset->getStartOffset(), offset->getEndOffset(), static_cast<std::uint32_t>(i)});
            }
        }
    }
    return true;
}

void TermVectorTokens::keepOnly(const std::unordered_set<std::wstring_view>& terms,
                                lucene::search::highlight::Fragmenter& fragmenter, const TCHAR* text) {
    std::vector<TermVectorFiles::Occurrence>& occurrences = vector_.occurrences;
    if (occurrences.empty()) {
        return;
    }
    std::vector<char> wanted(vector_.termStarts.size(), 0);
    for (std::uint32_t term = 0; term < wanted.size(); ++term) {
        wanted[term] =
            terms.count(std::wstring_view(vector_.text(term), vector_.textLength(term))) > 0 ? 1 : 0;
    }
    fragmenter.start(text);
    // The fragmenter of the highlighter's kind reads a token's offsets, not its text.
    lucene::analysis::Token token;
    const std::size_t last = occurrences.size() - 1;
    std::vector<char> keep(occurrences.size(), 0);
    keep[0] = keep[last] = 1;
    // The highlighter's groups: a token that starts at or before the end of the group so far
    // joins it (at most kGroupTokens of them extend it). A group of several tokens is kept
    // whole, so that it is marked up as in the whole stream.
    constexpr int kGroupTokens = 50;  // the library's TokenGroup::MAX_NUM_TOKENS_PER_GROUP
    std::size_t groupFirst = 0;
    int32_t groupEnd = occurrences[0].end;
    int groupTokens = 1;
    for (std::size_t i = 0; i <= last; ++i) {
        const TermVectorFiles::Occurrence& occurrence = occurrences[i];
        if (i > 0 && occurrence.start > groupEnd) {
            // The highlighter asks the fragmenter at the first token of every group after the
            // first group.
            token.setStartOffset(occurrence.start);
            token.setEndOffset(occurrence.end);
            if (fragmenter.isNewFragment(&token)) {
                keep[i - 1] = keep[i] = 1;
            }
            groupFirst = i;
            groupEnd = occurrence.end;
            groupTokens = 1;
        } else if (i > 0) {
            keep[groupFirst] = keep[i] = 1;  // the members between were kept at their turn
            if (groupTokens < kGroupTokens) {
                groupEnd = std::max(groupEnd, occurrence.end);
                ++groupTokens;
            }
        }
        keep[i] = keep[i] || wanted[occurrence.term];
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i <= last; ++i) {
        if (keep[i]) {
            occurrences[kept++] = occurrences[i];
        }
    }
    occurrences.resize(kept);
}

lucene::analysis::Token* TermVectorTokens::next(lucene::analysis::Token* token) {
    if (next_ >= vector_.occurrences.size()) {
        return nullptr;
    }
    const TermVectorFiles::Occurrence& occurrence = vector_.occurrences[next_++];
    token->set(vector_.text(occurrence.term), occurrence.start, occurrence.end);
    return token;
}

}  // namespace veltaro
