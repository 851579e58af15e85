#include "protocol/SearchCommand.h"

#include "base/Log.h"
#include "base/VeltaroError.h"
#include "base/WideText.h"
#include "db/BorrowedConnection.h"
#include "index/IndexBuilder.h"
#include "index/LessonSchema.h"
#include "index/LuceneCall.h"
#include "index/VeltaroAnalyzer.h"
#include "protocol/GetResult.h"
#include "protocol/MainTask.h"
#include "protocol/SearchParameter.h"

#include <CLucene.h>
#include <CLucene/highlighter/Highlighter.h>
#include <CLucene/highlighter/QueryScorer.h>
#include <CLucene/highlighter/SimpleHTMLFormatter.h>
#include <CLucene/search/ConstantScoreQuery.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace veltaro {

namespace {

using lucene::index::Term;
using lucene::queryParser::QueryParser;
using lucene::search::BooleanClause;
using lucene::search::BooleanQuery;
using lucene::search::ConstantScoreRangeQuery;
using lucene::search::Hits;
using lucene::search::Query;
using lucene::search::Sort;
using lucene::search::SortField;
using lucene::search::TermQuery;
using lucene::search::highlight::Highlighter;
using lucene::search::highlight::QueryScorer;
using lucene::search::highlight::SimpleHTMLFormatter;

constexpr int kMaxFragments = 4;
constexpr const TCHAR* kFragmentSeparator = _T("...");

// The search text is not valid query syntax: the body is "EMPTY" and nothing is logged.
class QueryTextError : public VeltaroError {
  public:
    using VeltaroError::VeltaroError;
};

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

// `text` parsed for the default field `field` with AND as the default operator. A text that
// analyses to nothing gives an empty boolean query, which matches nothing.
std::unique_ptr<Query> parseText(const std::wstring& text, const TCHAR* field) {
    VeltaroAnalyzer analyzer;
    QueryParser parser(field, &analyzer);
    parser.setDefaultOperator(QueryParser::AND_OPERATOR);
    Query* parsed = nullptr;
    try {
        parsed = parser.parse(text.c_str());
    } catch (CLuceneError& error) {
        if (error.number() == CL_ERR_Parse || error.number() == CL_ERR_TokenMgr) {
            throw QueryTextError(LuceneCall::message(error));
        }
        throw VeltaroError(LuceneCall::message(error));
    }
    if (parsed == nullptr) {
        return std::make_unique<BooleanQuery>();
    }
    return std::unique_ptr<Query>(parsed);
}

// Locations below root 1, the section that every user of a profile may search: the node
// locations that start with ".1." (the dot after 1 keeps roots such as 10 or 11 out), which
// are the texts from ".1." up to but not including ".1/" ('/' follows '.'). A constant-score
// range, not the wildcard ".1.*": a wildcard becomes one clause per distinct location, and
// past the library's 1024 clauses every search of a user without private-section access
// would fail once the public sections hold that many lessons.
std::unique_ptr<Query> belowRootOne() {
    return std::make_unique<ConstantScoreRangeQuery>(_T("node_location"), _T(".1."), _T(".1/"), true, false);
}

// The profiles the user may search and how far: the whole profile with private-section
// access ("T"), otherwise only the tree below root 1. No rows leave the part empty, and an
// empty required part matches nothing.
std::unique_ptr<BooleanQuery> accessPart(const std::string& userId, const std::string& profile) {
    std::string sql =
        "SELECT profile_user_role.PROFILE_ID, roles.PRIVATE_SECTION_ACCESS FROM profile_user_role "
        "JOIN roles ON profile_user_role.ROLE_ID = roles.ID WHERE profile_user_role.USER_ID = ?";
    std::vector<std::string> parameters{userId};
    if (profile != "0") {
        sql += " AND profile_user_role.PROFILE_ID = ?";
        parameters.push_back(profile);
    }
    ResultSet rows;
    {
        BorrowedConnection connection("search");
        rows = connection->executeQuery(sql, parameters);
    }
    auto access = std::make_unique<BooleanQuery>();
    while (rows.next()) {
        std::string profileId = rows.getText("PROFILE_ID");
        std::optional<std::string> privateAccess = rows.get("PRIVATE_SECTION_ACCESS");
        if (privateAccess && *privateAccess == "T") {
            addOwned(*access, termQuery(LessonSchema::kProfileId, profileId), BooleanClause::SHOULD);
            continue;
        }
        auto publicPart = std::make_unique<BooleanQuery>();
        addOwned(*publicPart, termQuery(LessonSchema::kProfileId, profileId), BooleanClause::MUST);
        addOwned(*publicPart, belowRootOne(), BooleanClause::MUST);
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

// Text arrays made by CLucene (_CL_NEWARRAY) are freed with _CLDELETE_LCARRAY.
struct LibraryText {
    void operator()(TCHAR* text) const { _CLDELETE_LCARRAY(text); }
};

// Ends the stream at the first token that starts beyond the highlighter's analysed part
// (the first 51200 characters). CLucene's highlighter tests its limit against the token
// before, so without this the first token past the limit would be highlighted as well.
class AnalysedPartFilter : public lucene::analysis::TokenFilter {
  public:
    explicit AnalysedPartFilter(lucene::analysis::TokenStream* input) : TokenFilter(input, false) {}

    lucene::analysis::Token* next(lucene::analysis::Token* token) override {
        lucene::analysis::Token* next = input->next(token);
        if (next == nullptr || next->startOffset() >= Highlighter::DEFAULT_MAX_DOC_BYTES_TO_ANALYZE) {
            return nullptr;
        }
        return next;
    }
};

// The highlighted excerpt of a hit's stored contents for the terms of `contentsQuery`
// (rewritten, so that prefix and wildcard parts name the terms they stand for).
std::string excerptLine(lucene::document::Document& document, const Query& contentsQuery) {
    const TCHAR* contents = document.get(_T("contents"));
    if (contents == nullptr) {
        throw VeltaroError("The field name [contents] is not stored in a search hit.");
    }
    SimpleHTMLFormatter formatter(WideText::fromUtf8(SearchCommand::kHighlightStart).c_str(),
                                  WideText::fromUtf8(SearchCommand::kHighlightEnd).c_str());
    QueryScorer scorer(&contentsQuery);
    Highlighter highlighter(&formatter, &scorer);
    VeltaroAnalyzer analyzer;
    lucene::util::StringReader reader(contents);
    std::unique_ptr<lucene::analysis::TokenStream> tokens(analyzer.tokenStream(_T("contents"), &reader));
    AnalysedPartFilter analysedPart(tokens.get());
    std::unique_ptr<TCHAR, LibraryText> fragments(
        highlighter.getBestFragments(&analysedPart, contents, kMaxFragments, kFragmentSeparator));
    std::string excerpt = fragments ? WideText::toUtf8(fragments.get()) : std::string();
    std::erase_if(excerpt, [](char c) { return c == '\r' || c == '\n'; });
    return excerpt + "\r\n";
}

void runSearch(std::ostream& writer, const SearchCommand::Request& request) {
    const std::string& liu = SearchParameter::required(request.userId, "liu");
    std::string userId = liu.empty() ? "0" : liu;
    int pageSize = SearchParameter::decimal(request.pageSize, "dsp");
    if (pageSize < 10 || pageSize > 40) {
        pageSize = 10;
    }

    // On the index store's one shared directory object, retried on the commit race.
    IndexSearcherHandle searcher = IndexBuilder::openSearcher();

    std::wstring text = WideText::fromUtf8(SearchParameter::required(request.queryText, "qll"));
    // Kept apart from the main query, which does not own it: the highlighter needs its terms.
    std::unique_ptr<Query> contentsQuery = parseText(text, _T("contents"));
    auto textPart = std::make_unique<BooleanQuery>();
    textPart->add(contentsQuery.get(), false, BooleanClause::SHOULD);
    addOwned(*textPart, parseText(text, _T("body_label")), BooleanClause::SHOULD);

    // Single terms and ranges; they follow the two boolean parts in the main query.
    std::vector<std::unique_ptr<Query>> restrictions;
    const std::string& lastUpdatedBy = SearchParameter::required(request.lastUpdatedBy, "lub");
    if (lastUpdatedBy != "0") {
        restrictions.push_back(termQuery(LessonSchema::kLastUpdateBy, lastUpdatedBy));
    }
    if (std::unique_ptr<ConstantScoreRangeQuery> range =
            SearchCommand::dateRangeQuery(request.timeFrame, request.from, request.to)) {
        restrictions.push_back(std::move(range));
    }
    const std::string& itemType = SearchParameter::required(request.itemType, "typ");
    if (itemType != "0") {
        restrictions.push_back(termQuery(LessonSchema::kItemType, itemType));
    }
    if (request.category != "all") {
        restrictions.push_back(termQuery(LessonSchema::kCategoryIds, request.category));
    }
    std::unique_ptr<BooleanQuery> access =
        accessPart(userId, SearchParameter::required(request.profile, "ds"));
    const bool nothingVisible = access->getClauseCount() == 0;

    // CLucene 2.3's scorer for required clauses moves them to their first document in clause
    // order and stops at the first clause without any document. A boolean clause after that
    // one is never moved, and a boolean scorer that was never moved does not free the scorers
    // of its own clauses (0.5 to 3 KB lost per search: a word or a filter term that matches
    // nothing). So the boolean parts come first, the access part before the text part, and
    // the terms and ranges last; scores are sums, so the order does not change the ranking.
    // An access part that can match nothing would lose the text part's scorers: a user
    // without profiles gets the empty answer without a search.
    BooleanQuery main;
    addOwned(main, std::move(access), BooleanClause::MUST);
    addOwned(main, std::move(textPart), BooleanClause::MUST);
    for (std::unique_ptr<Query>& restriction : restrictions) {
        addOwned(main, std::move(restriction), BooleanClause::MUST);
    }

    // Newest first by the exact time: the text order of the 14-digit times. (The library's
    // automatic type would read them as single-precision numbers, under which times up to
    // about two days apart compare equal.)
    std::unique_ptr<Sort> sort;
    if (SearchParameter::required(request.sort, "srt") == "1") {
        // Sort owns and deletes both fields; a field of our own instead of the library's
        // shared FIELD_DOC keeps that ownership plain.
        SortField* fields[] = {_CLNEW SortField(_T("last_modified"), SortField::STRING, true),
                               _CLNEW SortField(nullptr, SortField::DOC, false), nullptr};
        sort = std::make_unique<Sort>(fields);
    }

    if (nothingVisible) {
        writer << "total:0\r\npage:" << request.page << "\r\n";
        return;
    }
    std::unique_ptr<Hits> hits(sort ? searcher.searcher().search(&main, sort.get())
                                    : searcher.searcher().search(&main));
    const std::int64_t total = static_cast<std::int64_t>(hits->length());
    writer << "total:" << total << "\r\n";
    writer << "page:" << request.page << "\r\n";

    std::int64_t first = (static_cast<std::int64_t>(request.page) - 1) * pageSize;
    std::int64_t end = std::min(static_cast<std::int64_t>(request.page) * pageSize, total);
    if (first >= end) {
        return;
    }
    Query* rewritten = contentsQuery->rewrite(&searcher.reader());
    std::unique_ptr<Query> ownedRewritten(rewritten == contentsQuery.get() ? nullptr : rewritten);
    for (std::int64_t position = first; position < end; ++position) {
        lucene::document::Document& document = hits->doc(static_cast<int32_t>(position));
        writer << recordLine(document);
        writer << excerptLine(document, *rewritten);
    }
}

}  // namespace

void SearchCommand::handle(const GetResult& request, std::ostream& writer) {
    Log::info("/search?" + request.getQuery());
    const Request parameters = readRequest(request);
    writer << MainTask::response("text/xml", "");
    search(writer, parameters);
    writer.flush();
}

SearchCommand::Request SearchCommand::readRequest(const GetResult& request) {
    Request search;
    search.queryText = request.getParameter("qll");
    search.sort = request.getParameter("srt");
    search.pageSize = request.getParameter("dsp");
    search.category = request.getParameter("cl", "all");
    search.itemType = request.getParameter("typ");
    search.lastUpdatedBy = request.getParameter("lub");
    search.page = std::max(SearchParameter::decimal(request.getParameter("pg"), "pg"), 1);
    search.profile = request.getParameter("ds");
    search.userId = request.getParameter("liu");
    search.timeFrame = SearchParameter::required(request.getParameter("tf"), "tf");
    if (search.timeFrame == "7") {
        search.from = DateRange::customBound("f_", request.getParameter("f_yy"), request.getParameter("f_mm"),
                                             request.getParameter("f_dd"), "000000");
        search.to = DateRange::customBound("t_", request.getParameter("t_yy"), request.getParameter("t_mm"),
                                           request.getParameter("t_dd"), "235959");
        if (search.from.empty() || search.to.empty() || search.to < search.from) {
            search.from.clear();
            search.to.clear();
        }
    }
    return search;
}

void SearchCommand::search(std::ostream& writer, const Request& request) {
    try {
        try {
            runSearch(writer, request);
        } catch (CLuceneError& error) {
            throw VeltaroError(LuceneCall::message(error));
        }
    } catch (const QueryTextError&) {
        writer << "EMPTY";
    } catch (const std::exception& error) {
        Log::warn("An error occurred while processing the search query [" +
                      request.queryText.value_or("null") + "].",
                  error);
        writer << "EMPTY";
    }
}

std::unique_ptr<ConstantScoreRangeQuery> SearchCommand::dateRangeQuery(const std::string& timeFrame,
                                                                       const std::string& from,
                                                                       const std::string& to,
                                                                       std::time_t now) {
    std::optional<DateRange> range = DateRange::forTimeFrame(timeFrame, from, to, now);
    if (!range) {
        return nullptr;
    }
    return std::make_unique<ConstantScoreRangeQuery>(_T("last_modified"),
                                                     WideText::fromUtf8(range->lower()).c_str(),
                                                     WideText::fromUtf8(range->upper()).c_str(), true, true);
}

}  // namespace veltaro
