#pragma once

#include <CLucene.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/TermVectorFiles.h"

namespace veltaro {

// The best fragments of a text for the terms of a query, joined by a separator, in UTF-8: what
// CLucene's Highlighter::getBestFragments(tokens, text, maxFragments, separator) gives with
// its SimpleFragmenter (a fragment per 100 characters), QueryScorer, DefaultEncoder and a
// SimpleHTMLFormatter of the given markup, byte for byte, for the same tokens. The library
// copies all the text between the tokens into a buffer, makes an object per fragment and only
// then picks the fragments; this writer keeps the places of the token groups and the
// fragments' bounds, scores and numbers as the library computes them, picks the same
// fragments and copies only their text.
//
// The library's rules, kept here as it has them:
// - Tokens form a group while each starts at or before the end of the group (at most 50
//   tokens count; the rest leave the group's bounds and score alone). A group is marked up
//   when the sum of its tokens' weights is above 0; the text before it is copied, cut to
//   100 characters when it is longer (LUCENE_MAX_FIELD_LEN). The text after the last group
//   is never part of an excerpt.
// - A new fragment starts at the first token of a group when that token ends at or past
//   100 times the number of fragments so far; the text before that group belongs to the new
//   fragment.
// - A fragment's score is the sum of the weights of the distinct query terms in it (in float,
//   in the order they come). The walk stops after the token at which the end of the last
//   group written lies past the analysed part.
// - The best `maxFragments` fragments are kept, by score and, on a tie, the earlier one; they
//   are listed from the lowest to the highest score (the library's queue pops them so).
//   Fragments that follow one another in the text are then merged (the lower-scored one's
//   place becomes empty, the merged one takes the higher score), and those of score 0 or less
//   are left out.
//
// One object per search (a query), used by one thread for each hit in turn.
class ExcerptFragments {
  public:
    // A token: where it is in the text and which of the query's terms it is.
    struct Token {
        int32_t start;
        int32_t end;
        int32_t term;  // a query term (see termOf) or kNoTerm
    };
    static constexpr int32_t kNoTerm = -1;

    // For the terms of `query` (rewritten: prefix and wildcard parts name their terms) with
    // their weights as the library's QueryScorer takes them (a term named more than once
    // weighs the most it is given), and markup of UTF-8 text around the highlighted groups.
    ExcerptFragments(const lucene::search::Query& query, std::string_view highlightStart,
                     std::string_view highlightEnd, int maxFragments, std::string_view separator,
                     int32_t analysedPart);

    // The terms of `query` with their weights as the library's QueryTermExtractor gives them,
    // those of prohibited parts too when `prohibited`; a term may come more than once.
    static std::vector<std::pair<std::wstring, float_t>> weightedTerms(const lucene::search::Query& query,
                                                                       bool prohibited);

    // The query term whose text is `text`, or kNoTerm.
    int32_t termOf(std::wstring_view text) const;

    // The tokens of a term vector's occurrences, in their order.
    const std::vector<Token>& tokensOf(const TermVectorFiles::Vector& vector);
    // The tokens of `stream` up to the first one that starts at or past the analysed part (the
    // library's own stop tests the group before a token, so it would take one more).
    const std::vector<Token>& tokensOf(lucene::analysis::TokenStream& stream);

    // The fragments of `text` for `tokens` (in text order), joined by the separator; empty
    // when no fragment scores above 0.
    std::string write(const std::vector<Token>& tokens, const wchar_t* text);

  private:
    // A group of tokens as the library writes it into its buffer: the text before it (from
    // `gapStart`, `gapLength` characters, possibly none), then the group's own text, marked
    // up or not.
    struct Group {
        int32_t gapStart;
        int32_t gapLength;
        int32_t start;
        int32_t end;
        bool marked;
    };
    // A fragment: its bounds in the library's buffer, score and number, and the groups it
    // holds.
    struct Fragment {
        int64_t bufferStart;
        int64_t bufferEnd;
        float_t score;
        int32_t number;
        std::size_t firstGroup;
        std::size_t endGroup;
    };

    void startFragment();
    // Appends `text` from `start`, `length` characters, to `out` as UTF-8.
    static void appendText(std::string& out, const wchar_t* text, int32_t start, int32_t length);

    const std::string highlightStart_;
    const std::string highlightEnd_;
    const std::string separator_;
    const int maxFragments_;
    const int32_t analysedPart_;
    int64_t markupLength_ = 0;  // of both markers, in characters

    std::vector<std::wstring> texts_;                       // the query's terms
    std::unordered_map<std::wstring_view, int32_t> terms_;  // of `texts_`
    std::vector<float_t> weights_;

    // The scorer's state: the fragment each term was last counted in, and the score so far.
    std::vector<std::uint32_t> countedIn_;
    std::uint32_t fragmentStamp_ = 0;
    float_t fragmentScore_ = 0;

    // Scratch of one hit.
    std::vector<Token> tokens_;
    std::vector<int32_t> vectorTerms_;
    std::vector<Group> groups_;
    std::vector<Fragment> fragments_;
};

}  // namespace veltaro
