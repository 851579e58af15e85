/*
 * Counts the index terms that the prefix, wildcard and range parts of a query would expand to, and
 * throws when one part goes past the limit. check takes the limit from BooleanQuery, nested
 * boolean queries are walked down to their leaves, and expansions picks the counter by the leaf's
 * type. A counter steps through the reader's sorted terms and gives up at limit + 1, which is
 * enough to know the answer.
 */
#include "index/ClauseLimit.h"

#include <CLucene/search/PrefixQuery.h>
#include <CLucene/search/RangeQuery.h>
#include <CLucene/search/WildcardQuery.h>
#include <CLucene/search/WildcardTermEnum.h>

#include <cwchar>
#include <memory>
#include <vector>

#include "base/VeltaroError.h"
#include "index/LuceneCall.h"

namespace veltaro {

namespace {

using lucene::index::IndexReader;
using lucene::index::Term;
using lucene::index::TermEnum;
using lucene::search::BooleanClause;
using lucene::search::BooleanQuery;
using lucene::search::PrefixQuery;
using lucene::search::Query;
using lucene::search::RangeQuery;
using lucene::search::WildcardQuery;

// A term enumeration closed and freed in every outcome.
struct ClosedEnum {
    // unique_ptr runs this from its destructor, where an escaping exception would end the process,
    // so a CLuceneError from close is dropped and the enumeration is still freed.
    void operator()(TermEnum* terms) const {
        try {
            terms->close();
        } catch (CLuceneError&) {
        }
        _CLDELETE(terms);
    }
};
using TermEnumHandle = std::unique_ptr<TermEnum, ClosedEnum>;

// An exhausted enumeration hands out a null term, which counts as having left the field.
bool sameField(const Term* term, const TCHAR* field) {
    return term != nullptr && std::wcscmp(term->field(), field) == 0;
}

// Terms of the prefix's field that start with its text, as the prefix rewrite takes them.
std::size_t prefixTerms(PrefixQuery& query, IndexReader& reader, std::size_t limit) {
    Term* prefix = query.getPrefix(false);
    const TCHAR* text = prefix->text();
    const std::size_t length = std::wcslen(text);
    // The enumeration already stands on the first term at or after the prefix, so the loop looks
    // at a term before it calls next. Terms are sorted, hence the first one that fails the test
    // ends the run.
    TermEnumHandle terms(reader.terms(prefix));
    std::size_t count = 0;
    do {
        Term* term = terms->term(false);
        if (!sameField(term, prefix->field()) || std::wcsncmp(term->text(), text, length) != 0) {
            break;
        }
        ++count;
    } while (count <= limit && terms->next());
    return count;
}

// Terms matching the pattern, from the library's own wildcard enumeration.
std::size_t wildcardTerms(WildcardQuery& query, IndexReader& reader, std::size_t limit) {
    TermEnumHandle terms(_CLNEW lucene::search::WildcardTermEnum(&reader, query.getTerm(false)));
    std::size_t count = 0;
    do {
        // The enumeration does the matching itself; a null term at the start means the pattern
        // matches nothing.
        if (terms->term(false) == nullptr) {
            break;
        }
        ++count;
    } while (count <= limit && terms->next());
    return count;
}

// Terms between the bounds, as the term-range rewrite walks them: from the lower bound (the
// field's first term without one), skipping the lower bound itself when exclusive, up to the
// upper bound.
std::size_t rangeTerms(RangeQuery& query, IndexReader& reader, std::size_t limit) {
    Term* lower = query.getLowerTerm(false);
    Term* upper = query.getUpperTerm(false);
    const bool inclusive = query.isInclusive();
    const TCHAR* field = query.getField();
    Term* start = _CLNEW Term(field, lower != nullptr ? lower->text() : _T(""));
    TermEnumHandle terms(reader.terms(start));
    _CLDECDELETE(start);
    bool checkLower = !inclusive && lower != nullptr;
    std::size_t count = 0;
    do {
        Term* term = terms->term(false);
        if (!sameField(term, field)) {
            break;
        }
        // In a do-while, continue goes to the loop condition, so the skipped term still advances
        // the enumeration. For an exclusive range b to d over the terms b, c, d: b is skipped, c
        // is counted, d ends the loop, and the result is 1.
        if (checkLower && std::wcscmp(term->text(), lower->text()) <= 0) {
            continue;
        }
        checkLower = false;
        if (upper != nullptr) {
            const int compare = std::wcscmp(upper->text(), term->text());
            if (compare < 0 || (!inclusive && compare == 0)) {
                break;
            }
        }
        ++count;
    } while (count <= limit && terms->next());
    return count;
}

// Parts are judged one at a time, not summed: two prefixes of 600 terms each pass a limit of 1024,
// a single one of 1025 does not.
void checkPart(Query& query, IndexReader& reader, std::size_t limit) {
    if (auto* boolean = dynamic_cast<BooleanQuery*>(&query)) {
        std::vector<BooleanClause*> clauses(boolean->getClauseCount());
        boolean->getClauses(clauses.data());
        for (BooleanClause* clause : clauses) {
            checkPart(*clause->getQuery(), reader, limit);
        }
        return;
    }
    if (ClauseLimit::expansions(query, reader, limit) > limit) {
        throw VeltaroError("Too Many Clauses");
    }
}

}  // namespace

std::size_t ClauseLimit::expansions(Query& query, IndexReader& reader, std::size_t limit) {
    return LuceneCall::run([&]() -> std::size_t {
        if (auto* prefix = dynamic_cast<PrefixQuery*>(&query)) {
            return prefixTerms(*prefix, reader, limit);
        }
        if (auto* wildcard = dynamic_cast<WildcardQuery*>(&query)) {
            return wildcardTerms(*wildcard, reader, limit);
        }
        if (auto* range = dynamic_cast<RangeQuery*>(&query)) {
            return rangeTerms(*range, reader, limit);
        }
        return 0;
    });
}

void ClauseLimit::check(Query& query, IndexReader& reader) {
    checkPart(query, reader, BooleanQuery::getMaxClauseCount());
}

}  // namespace veltaro
