#include "index/LessonSearch.h"

#include "base/WideText.h"
#include "index/ClauseLimit.h"
#include "index/CurrentSearcher.h"
#include "index/HitExcerpt.h"
#include "index/LessonSchema.h"
#include "index/LuceneCall.h"
#include "index/PageHits.h"
#include "index/SnapshotLease.h"
#include "index/VeltaroAnalyzer.h"

#include <CLucene.h>
#include <CLucene/search/ConstantScoreQuery.h>
#include <CLucene/search/FuzzyQuery.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <sstream>

namespace veltaro {

namespace {

using lucene::index::Term;
using lucene::queryParser::QueryParser;
using lucene::search::BooleanClause;
using lucene::search::BooleanQuery;
using lucene::search::ConstantScoreRangeQuery;
using lucene::search::FuzzyQuery;
using lucene::search::Query;
using lucene::search::TermQuery;

// A term owned by the caller's reference; queries take references of their own.
class TermHandle {
  public:
    TermHandle(const std::string& field, const std::string& text)
        : term_(_CLNEW Term(WideText::fromUtf8(field).c_str(), WideText::fromUtf8(text).c_str())) {}
    ~TermHandle() { _CLDECDELETE(term_); }
    TermHandle(const TermHandle&) = delete;
    TermHandle& operator=(const TermHandle&) = delete;
    Term* get() const { return term_; }

  private:
    Term* term_;
};

std::unique_ptr<Query> termQuery(const std::string& field, const std::string& text) {
    TermHandle term(field, text);
    return std::unique_ptr<Query>(_CLNEW TermQuery(term.get()));
}

// Adds `clause` to `query`, which owns it from then on.
void addOwned(BooleanQuery& query, std::unique_ptr<Query> clause, BooleanClause::Occur occur) {
    query.add(clause.get(), true, occur);
    clause.release();
}

// The library's parser, limited to as many term, phrase, prefix, wildcard, fuzzy and range
// parts as one boolean query may hold clauses (1024). The parser itself fails a group of more
// clauses, but loses every clause it had made (about 200 bytes each) on the way; so parts past
// the limit are not made at all (as a stop word is not), and the text is refused afterwards.
// This refuses a text of more than 1024 parts in all, also where its groups would each have
// stayed within the limit.
class LimitedQueryParser : public QueryParser {
  public:
    LimitedQueryParser(const TCHAR* field, lucene::analysis::Analyzer* analyzer)
        : QueryParser(field, analyzer) {}

    bool overflowed() const { return parts_ > BooleanQuery::getMaxClauseCount(); }

  protected:
    Query* getFieldQuery(const TCHAR* field, TCHAR* text) override {
        return counted([&] { return QueryParser::getFieldQuery(field, text); });
    }
    Query* getRangeQuery(const TCHAR* field, TCHAR* part1, TCHAR* part2, const bool inclusive) override {
        return counted([&] { return QueryParser::getRangeQuery(field, part1, part2, inclusive); });
    }
    Query* getWildcardQuery(const TCHAR* field, TCHAR* text) override {
        return counted([&] { return QueryParser::getWildcardQuery(field, text); });
    }
    Query* getPrefixQuery(const TCHAR* field, TCHAR* text) override {
        return counted([&] { return QueryParser::getPrefixQuery(field, text); });
    }
    Query* getFuzzyQuery(const TCHAR* field, TCHAR* text, const float_t minSimilarity) override {
        return counted([&] { return QueryParser::getFuzzyQuery(field, text, minSimilarity); });
    }

  private:
    template <typename Make>
    Query* counted(Make&& make) {
        if (overflowed()) {
            return nullptr;
        }
        Query* query = make();
        if (query != nullptr && ++parts_ > BooleanQuery::getMaxClauseCount()) {
            _CLDELETE(query);
            return nullptr;
        }
        return query;
    }

    std::size_t parts_ = 0;
};

// Whether the parser is sure to refuse `text`: for its parentheses (a ")" before its "(", or a
// "(" never closed), for a range never closed (a "[" without a later "]", a "{" without a later
// "}"), or for a field name with nothing after it (a text ending in ":"), all counted outside
// quotes and escapes. On these the library's parser loses what it had made (the queries inside
// the group, the field's name: up to about 100 bytes a search), so they are refused before it
// sees them. After a range, parentheses are left to the parser: inside one they are ordinary
// characters.
bool certainlyUnparsable(const std::wstring& text) {
    int depth = 0;
    bool quoted = false;
    wchar_t last = 0;  // the last character outside quotes that is not white space
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'\\') {
            ++i;
            last = L'\\';
        } else if (c == L'"') {
            quoted = !quoted;
            last = c;
        } else if (quoted) {
            continue;
        } else if (c == L'[' || c == L'{') {
            return text.find(c == L'[' ? L']' : L'}', i + 1) == std::wstring::npos;
        } else if (c == L'(') {
            ++depth;
        } else if (c == L')' && --depth < 0) {
            return true;
        }
        if (!quoted && !std::iswspace(c) && c != L'\\' && c != L'"') {
            last = c;
        }
    }
    return !quoted && (depth > 0 || last == L':');
}

// `text` parsed for the default field `field` with AND as the default operator. A text that
// analyses to nothing gives an empty boolean query, which matches nothing.
std::unique_ptr<Query> parseText(const std::wstring& text, const TCHAR* field) {
    if (certainlyUnparsable(text)) {
        throw LessonSearch::QueryTextError("The search text cannot be parsed");
    }
    VeltaroAnalyzer analyzer;
    LimitedQueryParser parser(field, &analyzer);
    parser.setDefaultOperator(QueryParser::AND_OPERATOR);
    std::unique_ptr<Query> parsed;
    try {
        parsed.reset(parser.parse(text.c_str()));
    } catch (CLuceneError& error) {
        if (error.number() == CL_ERR_Parse || error.number() == CL_ERR_TokenMgr) {
            throw LessonSearch::QueryTextError(LuceneCall::message(error));
        }
        throw VeltaroError(LuceneCall::message(error));
    }
    if (parser.overflowed()) {
        throw LessonSearch::QueryTextError("Too many parts in the search text");
    }
    if (!parsed) {
        return std::make_unique<BooleanQuery>();
    }
    return parsed;
}

// CLucene 2.3 loses the fuzzy query itself (about 100 bytes a search) when it rewrites a
// boolean query that holds one among other clauses. So every fuzzy part is replaced here by
// what the library's rewrite makes of it (a boolean query of the similar terms of the
// snapshot's reader, each boosted by its similarity); the search then rewrites nothing of
// it, and scores and excerpts are those of the library's own rewrite.
void expandFuzzyClauses(BooleanQuery& query, lucene::index::IndexReader& reader) {
    std::vector<BooleanClause*> clauses(query.getClauseCount());
    query.getClauses(clauses.data());
    for (BooleanClause* clause : clauses) {
        Query* part = clause->getQuery();
        if (dynamic_cast<FuzzyQuery*>(part) != nullptr) {
            Query* expanded = part->rewrite(&reader);
            if (expanded != part) {
                // setQuery deletes the fuzzy query when the clause owns it.
                clause->setQuery(expanded);
                clause->deleteQuery = true;
            }
        } else if (auto* nested = dynamic_cast<BooleanQuery*>(part)) {
            expandFuzzyClauses(*nested, reader);
        }
    }
}

void expandFuzzyParts(std::unique_ptr<Query>& query, lucene::index::IndexReader& reader) {
    if (dynamic_cast<FuzzyQuery*>(query.get()) != nullptr) {
        Query* expanded = query->rewrite(&reader);
        if (expanded != query.get()) {
            query.reset(expanded);
        }
    } else if (auto* boolean = dynamic_cast<BooleanQuery*>(query.get())) {
        expandFuzzyClauses(*boolean, reader);
    }
}

// Whether `error` is the reader's failure to read a file of its commit, which a search can meet
// right after a commit; the search is then made once more on the newest commit.
bool isReadPastEnd(const VeltaroError& error) {
    return std::strstr(error.what(), "read past EOF") != nullptr;
}

// The profiles the user may search and how far: the whole profile, otherwise only the tree
// below root 1 (the snapshot's bit set of locations starting with ".1.": the dot after 1 keeps
// roots such as 10 or 11 out; it scores as a constant-score range and, unlike the wildcard
// ".1.*", never expands into one clause per location, which past the library's 1024 clauses
// would fail every search of a user without private-section access). No profiles leave the
// part empty, and an empty required part matches nothing.
std::unique_ptr<BooleanQuery> accessPart(const IndexSnapshot& snapshot,
                                         const std::vector<LessonSearch::ProfileAccess>& profiles) {
    auto access = std::make_unique<BooleanQuery>();
    for (const LessonSearch::ProfileAccess& profile : profiles) {
        if (profile.wholeProfile) {
            addOwned(*access, termQuery(LessonSchema::kProfileId, profile.profileId), BooleanClause::SHOULD);
            continue;
        }
        auto publicPart = std::make_unique<BooleanQuery>();
        addOwned(*publicPart, termQuery(LessonSchema::kProfileId, profile.profileId), BooleanClause::MUST);
        addOwned(*publicPart, snapshot.belowRootOne(), BooleanClause::MUST);
        addOwned(*access, std::move(publicPart), BooleanClause::SHOULD);
    }
    return access;
}

std::string storedValue(lucene::document::Document& document, const char* field) {
    const TCHAR* value = document.get(WideText::fromUtf8(field).c_str());
    return value == nullptr ? std::string("null") : WideText::toUtf8(value);
}

std::string recordLine(lucene::document::Document& document) {
    std::vector<const char*> fields;
    std::string type = storedValue(document, LessonSchema::kItemType);
    if (type == "1") {
        fields = {LessonSchema::kItemType,     LessonSchema::kProfileId, LessonSchema::kItemId,
                  LessonSchema::kLastUpdateBy, LessonSchema::kCreatedOn, LessonSchema::kLastModified,
                  LessonSchema::kNodeLocation, LessonSchema::kBodyLabel};
    } else if (type == "2") {
        fields = {LessonSchema::kItemType,     LessonSchema::kProfileId,   LessonSchema::kItemId,
                  LessonSchema::kLastUpdateBy, LessonSchema::kCommentId,   LessonSchema::kCreatedOn,
                  LessonSchema::kLastModified, LessonSchema::kNodeLocation};
    } else {
        return "";
    }
    std::string line;
    for (const char* field : fields) {
        if (!line.empty()) {
            line += "#";
        }
        line += storedValue(document, field);
    }
    return line + "\r\n";
}

}  // namespace

struct LessonSearch::State {
    // The current commit, shared with the other searches, and the reader of it this search
    // borrows.
    std::unique_ptr<SnapshotLease> snapshot;
    // Kept apart from the main query, which does not own it: the highlighter needs its terms.
    std::unique_ptr<Query> contentsQuery;
    std::unique_ptr<Query> titleQuery;

    // The text parsed on `snapshot`.
    static std::unique_ptr<State> parsed(const std::string& text, std::shared_ptr<IndexSnapshot> snapshot) {
        const std::wstring wide = WideText::fromUtf8(text);
        auto lease = std::make_unique<SnapshotLease>(std::move(snapshot));
        return LuceneCall::run([&] {
            std::unique_ptr<Query> contents = parseText(wide, _T("contents"));
            std::unique_ptr<Query> title = parseText(wide, _T("body_label"));
            expandFuzzyParts(contents, lease->reader());
            expandFuzzyParts(title, lease->reader());
            return std::make_unique<State>(State{std::move(lease), std::move(contents), std::move(title)});
        });
    }
};

LessonSearch::LessonSearch(Parameters parameters)
    : parameters_(std::move(parameters)),
      state_(State::parsed(parameters_.text, CurrentSearcher::acquire())) {}

LessonSearch::LessonSearch(Parameters parameters, std::shared_ptr<IndexSnapshot> snapshot)
    : parameters_(std::move(parameters)),
      state_(State::parsed(parameters_.text, std::move(snapshot))),
      fixedSnapshot_(true) {}

LessonSearch::~LessonSearch() = default;

std::int64_t LessonSearch::write(std::ostream& writer, const std::vector<ProfileAccess>& profiles) {
    // The body is written once it is whole, so that a search made again writes it only once.
    std::ostringstream body;
    std::int64_t total = 0;
    try {
        total = writeOnce(body, profiles);
    } catch (const VeltaroError& error) {
        if (fixedSnapshot_ || !isReadPastEnd(error)) {
            throw;
        }
        state_ = State::parsed(parameters_.text, CurrentSearcher::acquire());
        body.str("");
        total = writeOnce(body, profiles);
    }
    writer << body.str();
    return total;
}

std::int64_t LessonSearch::writeOnce(std::ostream& writer, const std::vector<ProfileAccess>& profiles) {
    const Filters& filters = parameters_.filters;
    const Page& page = parameters_.page;
    return LuceneCall::run([&]() -> std::int64_t {
        State& s = *state_;
        auto textPart = std::make_unique<BooleanQuery>();
        textPart->add(s.contentsQuery.get(), false, BooleanClause::SHOULD);
        // Both parses stay the state's: a search may be written more than once.
        textPart->add(s.titleQuery.get(), false, BooleanClause::SHOULD);

        // Single terms and ranges; they follow the two boolean parts in the main query.
        std::vector<std::unique_ptr<Query>> restrictions;
        if (filters.lastUpdatedBy != "0") {
            restrictions.push_back(termQuery(LessonSchema::kLastUpdateBy, filters.lastUpdatedBy));
        }
        if (filters.modified) {
            restrictions.push_back(dateRangeQuery(filters.modified->first, filters.modified->second));
        }
        if (filters.itemType != "0") {
            restrictions.push_back(termQuery(LessonSchema::kItemType, filters.itemType));
        }
        if (filters.category != "all") {
            restrictions.push_back(termQuery(LessonSchema::kCategoryIds, filters.category));
        }
        std::unique_ptr<BooleanQuery> access = accessPart(s.snapshot->snapshot(), profiles);
        const bool nothingVisible = access->getClauseCount() == 0;

        // CLucene 2.3's scorer for required clauses moves them to their first document in
        // clause order and stops at the first clause without any document. A boolean clause
        // after that one is never moved, and a boolean scorer that was never moved does not
        // free the scorers of its own clauses (0.5 to 3 KB lost per search: a word or a filter
        // term that matches nothing). So the boolean parts come first, the access part before
        // the text part, and the terms and ranges last; scores are sums, so the order does not
        // change the ranking. An access part that can match nothing would lose the text part's
        // scorers: a user without profiles gets the empty answer without a search.
        BooleanQuery main;
        addOwned(main, std::move(access), BooleanClause::MUST);
        addOwned(main, std::move(textPart), BooleanClause::MUST);
        for (std::unique_ptr<Query>& restriction : restrictions) {
            addOwned(main, std::move(restriction), BooleanClause::MUST);
        }

        if (nothingVisible) {
            writer << "total:0\r\npage:" << page.number << "\r\n";
            return 0;
        }
        // The prefixes, wildcards and term ranges of both parses, before the library rewrites
        // them (see ClauseLimit).
        ClauseLimit::check(main, s.snapshot->reader());
        // Newest first by the exact time: the text order of the 14-digit times, ties by document
        // number. (The library's automatic sort type would read them as single-precision
        // numbers, under which times up to about two days apart compare equal.) The ranks of the
        // times are the sort data the reader built before it was published
        // (SnapshotReader::warmUp), so newest-first searches run side by side without a lock.
        // Only the hits up to the end of the page are ranked.
        const std::int64_t first = (static_cast<std::int64_t>(page.number) - 1) * page.size;
        const std::int64_t end = static_cast<std::int64_t>(page.number) * page.size;
        const PageHits hits = page.newestFirst
                                  ? PageHits::newestFirst(s.snapshot->searcher(), main,
                                                          s.snapshot->lastModifiedOrder(), first, end)
                                  : PageHits::byRelevance(s.snapshot->searcher(), main, first, end);
        const std::int64_t total = hits.total;
        const std::vector<int32_t>& numbers = hits.numbers;
        writer << "total:" << total << "\r\n";
        writer << "page:" << page.number << "\r\n";
        if (numbers.empty()) {
            return total;
        }
        Query* rewritten = s.contentsQuery->rewrite(&s.snapshot->reader());
        std::unique_ptr<Query> ownedRewritten(rewritten == s.contentsQuery.get() ? nullptr : rewritten);
        HitExcerpt excerpts(*rewritten);
        for (int32_t number : numbers) {
            lucene::document::Document document;
            const StoredFieldFiles* stored = s.snapshot->storedFields();
            if (stored == nullptr || !stored->read(number, document)) {
                s.snapshot->reader().document(number, document);
            }
            writer << recordLine(document);
            writer << excerpts.line(s.snapshot->reader(), s.snapshot->contentsVectors(), number, document);
        }
        return total;
    });
}

std::unique_ptr<ConstantScoreRangeQuery> LessonSearch::dateRangeQuery(const std::string& lower,
                                                                      const std::string& upper) {
    return std::make_unique<ConstantScoreRangeQuery>(_T("last_modified"), WideText::fromUtf8(lower).c_str(),
                                                     WideText::fromUtf8(upper).c_str(), true, true);
}

}  // namespace veltaro
