/*
 * Answers a search request in three stages: the raw parameters are collected, then checked and
 * turned into a query, and the query runs under the user's roles. The first stage comes before any
 * output, so its failures leave as exceptions. The other two run inside one try block, where a
 * failure becomes the closing EMPTY and an outcome for the caller. The query may run first on
 * remembered roles, its text held back in memory until a fresh read confirms them.
 */
#include "protocol/SearchCommand.h"

#include "base/Log.h"
#include "db/ProfileRoles.h"
#include "protocol/GetResult.h"
#include "protocol/Reply.h"
#include "protocol/SearchParameter.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <optional>
#include <sstream>
#include <vector>

namespace veltaro {

namespace {

std::vector<LessonSearch::ProfileAccess> accessOf(const std::vector<ProfileRoles::Role>& roles) {
    std::vector<LessonSearch::ProfileAccess> access;
    for (const ProfileRoles::Role& role : roles) {
        access.push_back({role.profileId, role.privateSection});
    }
    return access;
}

void runSearch(std::ostream& writer, const SearchCommand::Request& request) {
    // A missing or malformed parameter throws here, before any body text, so such a search answers
    // EMPTY alone.
    SearchCommand::Search search = SearchCommand::checked(request, std::time(nullptr));
    // The text is parsed before the roles are read.
    LessonSearch lessons(std::move(search.query));
    // Only the query was moved out of `search`; the user and the profile are still intact here.
    ProfileRoles roles(search.userId, search.profile);
    // While the database answers, the search runs with the roles this user was last found to
    // have; the answer is written only if the roles read now are the same, and otherwise made
    // again with them.
    std::optional<std::vector<ProfileRoles::Role>> guess = roles.lastRead();
    // Buffered because these roles may no longer hold: nothing of this text may reach `writer`
    // before the comparison below.
    std::ostringstream early;
    std::exception_ptr earlyFailure;
    if (guess) {
        try {
            lessons.write(early, accessOf(*guess));
        } catch (...) {
            // Kept instead of thrown, since it counts only if the guessed roles prove current.
            // With other roles the search runs again and this failure is dropped.
            earlyFailure = std::current_exception();
        }
    }
    const std::vector<ProfileRoles::Role> fresh = roles.read();
    // The vectors must match in length and element by element, so the same roles in another order
    // also lead to a second search.
    if (guess && *guess == fresh) {
        if (earlyFailure) {
            std::rethrow_exception(earlyFailure);
        }
        writer << early.view();
        return;
    }
    lessons.write(writer, accessOf(fresh));
}

}  // namespace

SearchCommand::Outcome SearchCommand::handle(const GetResult& request, std::ostream& writer) {
    Log::info("/search?" + Log::printable(request.getQuery()));
    // Has to come before the response header, so that a throw from here leaves `writer` untouched.
    const Request parameters = readRequest(request);
    writer << Reply::response("text/xml", "");
    const Outcome outcome = search(writer, parameters);
    writer.flush();
    return outcome;
}

SearchCommand::Request SearchCommand::readRequest(const GetResult& request) {
    Request search;
    search.queryText = request.getParameter("qll");
    search.sort = request.getParameter("srt");
    search.pageSize = request.getParameter("dsp");
    search.category = request.getParameter("cl", "all");
    search.itemType = request.getParameter("typ");
    search.lastUpdatedBy = request.getParameter("lub");
    // A page below 1 is raised, not refused: "0" and "-3" both give page 1.
    search.page = std::max(SearchParameter::decimal(request.getParameter("pg"), "pg"), 1);
    search.profile = request.getParameter("ds");
    search.userId = request.getParameter("liu");
    search.timeFrame = SearchParameter::required(request.getParameter("tf"), "tf");
    if (search.timeFrame == "7") {
        search.from = DateRange::customBound("f_", request.getParameter("f_yy"), request.getParameter("f_mm"),
                                             request.getParameter("f_dd"), "000000");
        search.to = DateRange::customBound("t_", request.getParameter("t_yy"), request.getParameter("t_mm"),
                                           request.getParameter("t_dd"), "235959");
        // Bounds that are present have 14 digits each, so comparing them as text orders them as
        // numbers. If one is empty or the range ends before it starts, both are cleared, so that
        // no half range is passed on.
        if (search.from.empty() || search.to.empty() || search.to < search.from) {
            search.from.clear();
            search.to.clear();
        }
    }
    return search;
}

SearchCommand::Search SearchCommand::checked(const Request& request, std::time_t now) {
    Search search;
    const std::string& liu = SearchParameter::required(request.userId, "liu");
    search.userId = liu.empty() ? "0" : liu;
    LessonSearch::Parameters& query = search.query;
    query.page.number = request.page;
    query.page.size = SearchParameter::decimal(request.pageSize, "dsp");
    // Not clamped to the nearer end: 9 and 41 both become 10, while 40 stays 40.
    if (query.page.size < 10 || query.page.size > 40) {
        query.page.size = 10;
    }
    query.text = SearchParameter::required(request.queryText, "qll");
    query.filters.lastUpdatedBy = SearchParameter::required(request.lastUpdatedBy, "lub");
    // When the time frame yields no range, the `modified` filter stays unset.
    if (std::optional<DateRange> range =
            DateRange::forTimeFrame(request.timeFrame, request.from, request.to, now)) {
        query.filters.modified.emplace(range->lower(), range->upper());
    }
    query.filters.itemType = SearchParameter::required(request.itemType, "typ");
    query.filters.category = request.category;
    search.profile = SearchParameter::required(request.profile, "ds");
    query.page.newestFirst = SearchParameter::required(request.sort, "srt") == "1";
    return search;
}

SearchCommand::Outcome SearchCommand::search(std::ostream& writer, const Request& request) {
    try {
        runSearch(writer, request);
        return Outcome::Answered;
    } catch (const LessonSearch::QueryTextError&) {
        // Handlers are tried in order; coming first, this one keeps a refused query text out of
        // the log.
        writer << "EMPTY";
    } catch (const std::exception& error) {
        // The query text is decoded from the request: %0A would be a line feed.
        Log::warn("An error occurred while processing the search query [" +
                      Log::printable(request.queryText.value_or("null")) + "].",
                  error);
        writer << "EMPTY";
    }
    return Outcome::Empty;
}

}  // namespace veltaro
