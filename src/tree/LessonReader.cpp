/*
 * Reads lessons and comments from a profile's infobase_ and comments_ tables and writes lesson
 * locations back. Rows pass through lessonOf or commentOf, which throw on a value that must be
 * there and is not. Reads of many lessons catch that error per row and report it beside the
 * result, while the other reads let it end the call. The batch write works in a similar way,
 * inside one transaction: a location that is refused is reported, and the rest are still
 * committed.
 */
#include "tree/LessonReader.h"

#include "base/VeltaroError.h"
#include "db/BorrowedConnection.h"
#include "db/SqlQuery.h"

#include <algorithm>
#include <map>

namespace veltaro {

namespace {

// Every method here borrows this one connection, and a thread cannot borrow it twice, so none of
// them may call another while holding it.
const char* const kConnection = "nodeindexer";

// Ends with the table name's prefix, so callers append the profile id directly. The dates come as
// 14 digits: 2024-03-05 07:08:09 becomes "20240305070809".
const std::string kLessonColumns =
    "SELECT ID, CREATED_BY, LAST_UPDATE_BY, LABEL, LESSON_BODY, "
    "DATE_FORMAT(CREATED_ON, '%Y%m%d%H%i%S') AS CREATED_ON, "
    "DATE_FORMAT(LAST_UPDATE_ON,'%Y%m%d%H%i%S') AS LAST_UPDATE_ON FROM infobase_";

const std::string kCommentColumns =
    "SELECT ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, DATE_FORMAT(POSTED_DATE_TIME, '%Y%m%d%H%i%S') AS "
    "POSTED_ON, DATE_FORMAT(MODIFIED_DATE_TIME, '%Y%m%d%H%i%S') AS MODIFIED_ON FROM comments_";

std::string joined(const std::vector<DecimalId>& ids) {
    std::string text;
    for (const DecimalId& id : ids) {
        if (!text.empty())
            text += ",";
        text += id.str();
    }
    return text;
}

// Every column but the body must have a value; getText fails on NULL, naming it.
LessonReader::Lesson lessonOf(const ResultSet& rows, const DecimalId& id) {
    // The values follow the order of the members of Lesson, and most are plain text, so a swapped
    // pair would still compile. The id is the caller's, not the row's.
    return {id,
            rows.getText("CREATED_BY"),
            rows.getText("LAST_UPDATE_BY"),
            rows.getText("LABEL"),
            rows.get("LESSON_BODY"),
            rows.getText("CREATED_ON"),
            rows.getText("LAST_UPDATE_ON")};
}

LessonReader::Comment commentOf(const ResultSet& rows) {
    // The lesson id goes on into the location walk and the category query.
    DecimalId lesson(rows.getText("LESSON_ID"), "lesson id");
    return {rows.getText("ID"),         std::move(lesson),         rows.getText("POSTED_BY"),
            rows.get("POSTED_COMMENT"), rows.getText("POSTED_ON"), rows.getText("MODIFIED_ON")};
}

// With `unreadable`, a row that cannot be read goes there; without, it fails the read.
std::vector<LessonReader::Comment> readComments(const std::string& sql,
                                                std::vector<LessonReader::Unreadable>* unreadable) {
    BorrowedConnection connection(kConnection);
    ResultSet rows = connection->executeQuery(sql);
    std::vector<LessonReader::Comment> comments;
    comments.reserve(rows.rowCount());
    while (rows.next()) {
        if (unreadable == nullptr) {
            comments.push_back(commentOf(rows));
            continue;
        }
        // The try covers a single row, so one bad comment does not cost the others.
        try {
            comments.push_back(commentOf(rows));
        } catch (const VeltaroError& error) {
            // ID may itself be the column that is NULL, so it is read with get and a placeholder.
            // The flag is true for a comment; lessons() passes false.
            unreadable->push_back({rows.get("ID").value_or("NULL"), true, error.what()});
        }
    }
    return comments;
}

// Takes the caller's connection instead of borrowing, since counts() holds it already.
std::uint64_t countOf(SqlQuery& connection, const std::string& sql) {
    ResultSet rows = connection.executeQuery(sql);
    return rows.next() ? std::stoull(rows.getText("N")) : 0;
}

}  // namespace

std::optional<LessonReader::Lesson> LessonReader::lesson(const DecimalId& profileId,
                                                         const DecimalId& lessonId) {
    BorrowedConnection connection(kConnection);
    ResultSet rows =
        connection->executeQuery(kLessonColumns + profileId.str() + " WHERE ID='" + lessonId.str() + "';");
    // A lesson that does not exist gives nullopt; one that exists but lacks a required value
    // throws.
    if (!rows.next()) {
        return std::nullopt;
    }
    return lessonOf(rows, lessonId);
}

std::vector<LessonReader::Lesson> LessonReader::lessons(const DecimalId& profileId,
                                                        const std::vector<DecimalId>& lessonIds,
                                                        std::vector<Unreadable>& unreadable) {
    std::vector<Lesson> lessons;
    if (lessonIds.empty()) {
        return lessons;
    }
    BorrowedConnection connection(kConnection);
    ResultSet rows = connection->executeQuery(kLessonColumns + profileId.str() + " WHERE ID IN (" +
                                              joined(lessonIds) + ");");
    std::map<std::string, std::size_t> positions;
    for (std::size_t i = 0; i < lessonIds.size(); ++i) {
        // emplace keeps the first position of a repeated id. For 5, 9, 5 the map holds 5 at 0 and
        // 9 at 1; slot 2 stays empty, so lesson 5 is returned once.
        positions.emplace(lessonIds[i].str(), i);
    }
    // The database may return rows in any order. One slot per requested id restores the caller's
    // order, and ids without a row leave an empty slot that is skipped below.
    std::vector<std::optional<Lesson>> byPosition(lessonIds.size());
    while (rows.next()) {
        auto found = positions.find(rows.getText("ID"));
        if (found == positions.end()) {
            continue;
        }
        try {
            byPosition[found->second] = lessonOf(rows, lessonIds[found->second]);
        } catch (const VeltaroError& error) {
            // The slot stays empty, so this lesson appears in `unreadable` and not in the result.
            unreadable.push_back({found->first, false, error.what()});
        }
    }
    lessons.reserve(rows.rowCount());
    for (std::optional<Lesson>& lesson : byPosition) {
        if (lesson) {
            lessons.push_back(std::move(*lesson));
        }
    }
    return lessons;
}

std::vector<LessonReader::Comment> LessonReader::comments(const DecimalId& profileId,
                                                          const std::optional<DecimalId>& lessonId,
                                                          const std::optional<DecimalId>& commentId) {
    // With neither id given this stays empty and every comment of the profile is read.
    std::string selection;
    if (lessonId && !commentId) {
        selection = "WHERE LESSON_ID=" + lessonId->str();
    } else if (!lessonId && commentId) {
        selection = "WHERE ID=" + commentId->str();
    } else if (lessonId && commentId) {
        selection = "WHERE LESSON_ID=" + lessonId->str() + " AND ID=" + commentId->str();
    }
    // The nullptr makes the first unreadable comment throw instead of being collected.
    return readComments(kCommentColumns + profileId.str() + " " + selection + " ORDER BY LESSON_ID;",
                        nullptr);
}

std::vector<LessonReader::Comment> LessonReader::commentsOf(const DecimalId& profileId,
                                                            const std::vector<DecimalId>& lessonIds,
                                                            std::vector<Unreadable>& unreadable) {
    if (lessonIds.empty()) {
        return {};
    }
    return readComments(kCommentColumns + profileId.str() + " WHERE LESSON_ID IN (" + joined(lessonIds) +
                            ") ORDER BY LESSON_ID;",
                        &unreadable);
}

LessonReader::Counts LessonReader::counts(const DecimalId& profileId) {
    BorrowedConnection connection(kConnection);
    Counts counts;
    // Ids 1 and 2 are the roots of the tree, not lessons, so they are not counted.
    counts.lessons = countOf(
        *connection, "SELECT COUNT(*) AS N FROM infobase_" + profileId.str() + " WHERE ID NOT IN (1, 2);");
    counts.comments = countOf(*connection, "SELECT COUNT(*) AS N FROM comments_" + profileId.str() + ";");
    return counts;
}

void LessonReader::writeLocation(const DecimalId& profileId, const DecimalId& lessonId,
                                 const std::string& location) {
    BorrowedConnection connection(kConnection);
    connection->execute("UPDATE infobase_" + profileId.str() + " SET LOC=" + SqlQuery::literal(location) +
                        " WHERE ID='" + lessonId.str() + "';");
}

// Returns the lessons whose location was refused, each with its error text. An exception means
// that the batch as a whole was given up, so no partial list is returned.
std::vector<std::pair<DecimalId, std::string>> LessonReader::writeLocations(
    const DecimalId& profileId, const std::vector<Location>& locations) {
    std::vector<std::pair<DecimalId, std::string>> failures;
    if (locations.empty()) {
        return failures;
    }
    BorrowedConnection connection(kConnection);
    // One transaction: one log flush for all of them instead of one per lesson.
    connection->execute("START TRANSACTION;");
    const std::string table = "infobase_" + profileId.str();
    try {
        for (std::size_t first = 0; first < locations.size(); first += kLocationsPerStatement) {
            // The last group may be shorter: with groups of 100, 250 locations would give 0 to 99,
            // 100 to 199 and 200 to 249.
            const std::size_t end = std::min(locations.size(), first + kLocationsPerStatement);
            // One round trip for the whole group; a failed statement changes none of its rows.
            std::string cases;
            std::string ids;
            for (std::size_t at = first; at < end; ++at) {
                const std::string id = "'" + locations[at].first.str() + "'";
                // For lessons 7 and 9 the statement becomes SET LOC=CASE ID WHEN '7' THEN a WHEN
                // '9' THEN b END WHERE ID IN ('7','9'). The WHERE must list the same ids: CASE
                // without ELSE gives NULL, which would wipe LOC in every other row.
                cases += " WHEN " + id + " THEN " + SqlQuery::literal(locations[at].second);
                ids += (ids.empty() ? "" : ",") + id;
            }
            try {
                connection->execute("UPDATE " + table + " SET LOC=CASE ID" + cases + " END WHERE ID IN (" +
                                    ids + ");");
                // The group is written, so the single updates below are skipped.
                continue;
            } catch (const InterruptedError&) {
                // An interruption is no fault of one location, so it goes to the outer handler,
                // which rolls everything back.
                throw;
            } catch (const SqlQuery::ConnectionLost&) {
                // The open transaction ends with its connection, earlier groups included, so
                // trying the rows singly could not save the batch.
                throw;
            } catch (const VeltaroError&) {
                // One of them does not fit: each on its own, as below.
            }
            // Repeats the group one row at a time, to find which location was refused and still
            // write its neighbours.
            for (std::size_t at = first; at < end; ++at) {
                const auto& [lessonId, location] = locations[at];
                try {
                    connection->execute("UPDATE " + table + " SET LOC=" + SqlQuery::literal(location) +
                                        " WHERE ID='" + lessonId.str() + "';");
                } catch (const InterruptedError&) {
                    throw;
                } catch (const VeltaroError& error) {
                    // Recorded rather than thrown, so the loop moves on to the next lesson.
                    failures.emplace_back(lessonId, error.what());
                }
            }
        }
        // Reached with failures recorded as well; the locations that were accepted are kept.
        connection->execute("COMMIT;");
    } catch (...) {
        try {
            connection->execute("ROLLBACK;");
        } catch (const std::exception&) {
            // The connection is gone; the server rolls the transaction back itself.
        }
        // Passes on the error that ended the batch. A failing ROLLBACK is caught on its own above,
        // so that it cannot take that error's place.
        throw;
    }
    return failures;
}

}  // namespace veltaro
