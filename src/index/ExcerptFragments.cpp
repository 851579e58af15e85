/*
 * Builds a highlighted excerpt from a query's weighted terms and a text's tokens. The constructor
 * numbers the query's terms, either `tokensOf` turns its source into tokens carrying those
 * numbers, and `write` walks the tokens once to record groups and fragments, then picks, merges
 * and copies. Two kinds of offset run side by side: places in the source text, and places in the
 * buffer the library would have filled, which only tell whether two fragments touch. The vectors
 * are reused from hit to hit, so what `tokensOf` returns holds only until its next call.
 */
#include "index/ExcerptFragments.h"

#include "base/Utf8.h"
#include "base/WideText.h"

#include <CLucene/highlighter/QueryTermExtractor.h>
#include <CLucene/highlighter/WeightedTerm.h>

#include <wchar.h>
#include <algorithm>

namespace veltaro {

namespace {

// The library's SimpleFragmenter: a fragment per 100 characters.
constexpr int32_t kFragmentSize = 100;
// The longest text between two groups the library copies (LUCENE_MAX_FIELD_LEN).
constexpr int32_t kLongestGap = LUCENE_MAX_FIELD_LEN;
// The most tokens of a group that count (TokenGroup::MAX_NUM_TOKENS_PER_GROUP).
constexpr int32_t kGroupTokens = 50;

}  // namespace

ExcerptFragments::ExcerptFragments(const lucene::search::Query& query, std::string_view highlightStart,
                                   std::string_view highlightEnd, int maxFragments,
                                   std::string_view separator, int32_t analysedPart)
    : highlightStart_(highlightStart),
      highlightEnd_(highlightEnd),
      separator_(separator),
      maxFragments_(std::max(1, maxFragments)),
      analysedPart_(analysedPart) {
    // Counted in wide characters, the unit of `bufferLength` in `write`, where the markup adds to
    // the fragments' bounds.
    markupLength_ = static_cast<int64_t>(WideText::fromUtf8(highlightStart_).size() +
                                         WideText::fromUtf8(highlightEnd_).size());
    const std::vector<std::pair<std::wstring, float_t>> found = weightedTerms(query, false);
    texts_.reserve(found.size());  // `terms_` views these texts: no reallocation after this
    for (const auto& [text, weight] : found) {
        auto known = terms_.find(text);
        if (known == terms_.end()) {
            texts_.push_back(text);
            // The key must view the copy in `texts_`, not `text`, which dies with `found` when the
            // constructor ends. A term's number is its index in `weights_` and `countedIn_`.
            terms_.emplace(texts_.back(), static_cast<int32_t>(weights_.size()));
            weights_.push_back(weight);
        } else if (weights_[static_cast<std::size_t>(known->second)] < weight) {
            weights_[static_cast<std::size_t>(known->second)] = weight;
        }
    }
    // Stamp 0 stands for "counted in no fragment"; `startFragment` never leaves `fragmentStamp_`
    // at 0.
    countedIn_.assign(weights_.size(), 0);
}

std::vector<std::pair<std::wstring, float_t>> ExcerptFragments::weightedTerms(
    const lucene::search::Query& query, bool prohibited) {
    using lucene::search::highlight::QueryTermExtractor;
    using lucene::search::highlight::WeightedTerm;
    WeightedTerm** weighted = QueryTermExtractor::getTerms(&query, prohibited, nullptr);
    std::vector<std::pair<std::wstring, float_t>> found;
    // The array ends with a null pointer. It and its terms are freed here, so each text is copied
    // before its term is deleted.
    for (WeightedTerm** term = weighted; term != nullptr && *term != nullptr; ++term) {
        found.emplace_back((*term)->getTerm(), (*term)->getWeight());
        _CLDELETE(*term);
    }
    _CLDELETE_ARRAY(weighted);
    return found;
}

int32_t ExcerptFragments::termOf(std::wstring_view text) const {
    auto found = terms_.find(text);
    return found == terms_.end() ? kNoTerm : found->second;
}

const std::vector<ExcerptFragments::Token>& ExcerptFragments::tokensOf(
    const TermVectorFiles::Vector& vector) {
    // Differs from kNoTerm so that a miss is remembered too: a vector term that occurs 40 times is
    // looked up once, whether the query names it or not.
    constexpr int32_t kNotLookedUp = -2;
    vectorTerms_.assign(vector.termStarts.size(), kNotLookedUp);
    tokens_.clear();
    tokens_.reserve(vector.occurrences.size());
    for (const TermVectorFiles::Occurrence& occurrence : vector.occurrences) {
        int32_t& term = vectorTerms_[occurrence.term];
        if (term == kNotLookedUp) {
            term =
                termOf(std::wstring_view(vector.text(occurrence.term), vector.textLength(occurrence.term)));
        }
        tokens_.push_back({occurrence.start, occurrence.end, term});
    }
    return tokens_;
}

const std::vector<ExcerptFragments::Token>& ExcerptFragments::tokensOf(
    lucene::analysis::TokenStream& stream) {
    tokens_.clear();
    lucene::analysis::Token token;
    // Only a token's start is tested: with an analysed part of 1000, a token from 995 to 1004 is
    // kept, and one starting at 1000 ends the walk and is dropped.
    while (stream.next(&token) != nullptr && token.startOffset() < analysedPart_) {
        // The library's scorer compares the term as a C string.
        const TCHAR* text = token.termBuffer();
        tokens_.push_back({token.startOffset(), token.endOffset(), termOf(std::wstring_view(text))});
    }
    return tokens_;
}

// Moving the stamp on makes all marks in `countedIn_` stale at once, so they need no clearing per
// fragment or per hit. Only after the counter wraps could an old mark equal a new stamp, hence the
// fill.
void ExcerptFragments::startFragment() {
    fragmentScore_ = 0;
    if (++fragmentStamp_ == 0) {  // wrapped around: no term is counted in any fragment
        std::fill(countedIn_.begin(), countedIn_.end(), 0);
        fragmentStamp_ = 1;
    }
}

// Does no bounds check: the range must already be cut to the text's length, as `writeGroup` does
// with `clamp`. Each wchar_t is taken as one code point.
void ExcerptFragments::appendText(std::string& out, const wchar_t* text, int32_t start, int32_t length) {
    for (int32_t i = 0; i < length; ++i) {
        Utf8::append(out, static_cast<char32_t>(text[start + i]));
    }
}

std::string ExcerptFragments::write(const std::vector<Token>& tokens, const wchar_t* text) {
    groups_.clear();
    fragments_.clear();
    // The library copies text as C strings: nothing of it lies past its end. Only the part up
    // to the last token's end is measured.
    int32_t furthest = 0;
    for (const Token& token : tokens) {
        furthest = std::max(furthest, token.end);
    }
    const auto textLength = static_cast<int32_t>(wcsnlen(text, static_cast<std::size_t>(furthest)));
    // Takes 64 bits so that an end plus a gap cannot overflow before it is cut to the text.
    auto clamp = [textLength](int64_t offset) {
        return static_cast<int32_t>(std::clamp<int64_t>(offset, 0, textLength));
    };

    int64_t bufferLength = 0;  // of the library's buffer, in characters
    int32_t lastEnd = 0;       // of the last group written
    // The group being gathered.
    int32_t groupTokens = 0;
    int32_t groupStart = 0;
    int32_t groupEnd = 0;
    float_t groupScore = 0;
    // Ends the gathered group and adds its size to the buffer. With the last group ending at 20
    // and this one at 150 to 155, the gap is cut from 130 to 100 characters: 20 to 119 are copied,
    // 120 to 149 are lost, and the buffer grows by 105 plus any markup.
    auto writeGroup = [&] {
        Group group{lastEnd, 0, groupStart, groupEnd, groupScore > 0};
        if (groupStart > lastEnd) {
            const int32_t from = clamp(lastEnd);
            group.gapLength =
                clamp(static_cast<int64_t>(lastEnd) + std::min(groupStart - lastEnd, kLongestGap)) - from;
            group.gapStart = from;
        }
        group.start = clamp(groupStart);
        group.end = std::max(group.start, clamp(groupEnd));
        bufferLength += group.gapLength + (group.end - group.start) + (group.marked ? markupLength_ : 0);
        groups_.push_back(group);
        // Keeps the token's own end, not the clamped one: the next gap and the stop test work on
        // token offsets.
        lastEnd = groupEnd;
        groupTokens = 0;
        groupScore = 0;
    };
    auto closeFragment = [&] {
        Fragment& fragment = fragments_.back();
        fragment.score = fragmentScore_;
        fragment.bufferEnd = bufferLength;
        fragment.endGroup = groups_.size();
    };
    auto openFragment = [&] {
        // The start equals the end just given to the fragment before, which is what `follows`
        // looks for later. End, score and end group are filled in by `closeFragment`.
        fragments_.push_back(
            {bufferLength, 0, 0, static_cast<int32_t>(fragments_.size()), groups_.size(), 0});
        startFragment();
    };

    openFragment();
    int32_t fragmentsSoFar = 1;
    for (const Token& token : tokens) {
        if (groupTokens > 0 && token.start > groupEnd) {
            writeGroup();
            // The finished group is written first, so it stays in the old fragment. The count
            // rises by one per group only: if a first fragment is followed by groups whose first
            // tokens end at 350, 360, 370 and 380, the first three each open a fragment (limits
            // 100, 200, 300) and the fourth does not (400).
            if (token.end >= kFragmentSize * fragmentsSoFar) {
                ++fragmentsSoFar;
                closeFragment();
                openFragment();
            }
        }
        float_t score = 0;
        if (token.term != kNoTerm) {
            const auto term = static_cast<std::size_t>(token.term);
            score = weights_[term];
            // Must come after a new fragment may have been opened, or the term would count for the
            // old one. A term of weight 2 found three times in a fragment adds 2 to the fragment's
            // score, but 2 per token to the groups' scores.
            if (countedIn_[term] != fragmentStamp_) {
                countedIn_[term] = fragmentStamp_;
                fragmentScore_ += score;
            }
        }
        // Once the group is full its end stands still, so a later token starting past that end
        // begins a new group.
        if (groupTokens < kGroupTokens) {
            if (groupTokens == 0) {
                groupStart = token.start;
                groupEnd = token.end;
            } else {
                groupStart = std::min(groupStart, token.start);
                groupEnd = std::max(groupEnd, token.end);
            }
            groupScore += score;
            ++groupTokens;
        }
        // `lastEnd` moves only when a group is written, so the current token is already in the
        // next group, which is still written after the loop.
        if (lastEnd > analysedPart_) {
            break;
        }
    }
    if (groupTokens > 0) {
        writeGroup();
    }
    // Without tokens this closes one empty fragment of score 0, and the result is an empty string.
    closeFragment();

    // The library's queue of the best fragments: a lower score is less, and of two equal
    // scores the later fragment.
    auto less = [](const Fragment* a, const Fragment* b) {
        // Numbers differ between fragments, so ties are settled and the sort has just one outcome.
        if (a->score == b->score) {
            return a->number > b->number;
        }
        return a->score < b->score;
    };
    std::vector<Fragment*> best;
    best.reserve(static_cast<std::size_t>(maxFragments_) + 1);
    for (Fragment& fragment : fragments_) {
        if (best.size() < static_cast<std::size_t>(maxFragments_)) {
            best.push_back(&fragment);
        } else {
            // On a tie with the least one the newcomer has the higher number and is passed over.
            // Keeping 2 of the scores 1, 3, 1, 2 drops the second 1, then puts 2 in place of the
            // first, leaving 2 and 3.
            auto least = std::min_element(best.begin(), best.end(), less);
            if (less(&fragment, *least)) {
                continue;
            }
            *least = &fragment;
        }
    }
    // Taken from the queue: the least first.
    std::sort(best.begin(), best.end(), less);

    // The library's merge of fragments that follow one another, step for step: its result
    // depends on the order of the list.
    const auto count = static_cast<int32_t>(best.size());
    auto follows = [](const Fragment* later, const Fragment* earlier) {
        return later->bufferStart == earlier->bufferEnd;
    };
    bool merged = count > 0;
    // Passes repeat because a merged fragment may now touch another one. Each merge empties a
    // place, so this ends.
    while (merged) {
        merged = false;
        for (int32_t i = 0; i < count; ++i) {
            if (best[static_cast<std::size_t>(i)] == nullptr) {
                continue;
            }
            for (int32_t x = 0; x < count; ++x) {
                if (x == i || best[static_cast<std::size_t>(x)] == nullptr) {
                    continue;
                }
                // A merge earlier in this inner loop may have emptied place `i` itself.
                if (best[static_cast<std::size_t>(i)] == nullptr) {
                    break;
                }
                Fragment* first = nullptr;
                Fragment* second = nullptr;
                int32_t firstPlace = 0;
                int32_t secondPlace = 0;
                if (follows(best[static_cast<std::size_t>(i)], best[static_cast<std::size_t>(x)])) {
                    first = best[static_cast<std::size_t>(x)];
                    firstPlace = x;
                    second = best[static_cast<std::size_t>(i)];
                    secondPlace = i;
                } else if (follows(best[static_cast<std::size_t>(x)], best[static_cast<std::size_t>(i)])) {
                    first = best[static_cast<std::size_t>(i)];
                    firstPlace = i;
                    second = best[static_cast<std::size_t>(x)];
                    secondPlace = x;
                }
                if (first == nullptr) {
                    continue;
                }
                // Read before `first` takes the higher score below. With `first` scoring 1 at
                // place 0 and `second` 4 at place 2, the merged fragment goes to place 2 with
                // score 4 and place 0 becomes empty; equal scores also take the second's place.
                const bool firstBetter = first->score > second->score;
                const int32_t bestPlace = firstBetter ? firstPlace : secondPlace;
                const int32_t worstPlace = firstBetter ? secondPlace : firstPlace;
                // `first` is the one extended, wherever it ends up, because it holds the start of
                // the joined text and its first group.
                first->bufferEnd = second->bufferEnd;
                first->endGroup = second->endGroup;
                first->score = first->score > second->score ? first->score : second->score;
                best[static_cast<std::size_t>(worstPlace)] = nullptr;
                best[static_cast<std::size_t>(bestPlace)] = first;
                merged = true;
            }
        }
    }

    std::string out;
    bool firstWritten = true;
    // Written in the order of the places, by score and not by position, so a later part of the
    // text can come first.
    for (const Fragment* fragment : best) {
        if (fragment == nullptr || !(fragment->score > 0)) {
            continue;
        }
        if (!firstWritten) {
            out += separator_;
        }
        firstWritten = false;
        for (std::size_t g = fragment->firstGroup; g < fragment->endGroup; ++g) {
            const Group& group = groups_[g];
            appendText(out, text, group.gapStart, group.gapLength);
            if (group.marked) {
                out += highlightStart_;
            }
            appendText(out, text, group.start, group.end - group.start);
            if (group.marked) {
                out += highlightEnd_;
            }
        }
    }
    return out;
}

}  // namespace veltaro
