#pragma once

#include "db/DecimalId.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltaro {

// Reads the lesson and comment rows that become index documents, and writes a lesson's
// location back into LOC. Hands plain values over; every statement runs on the calling
// thread's connection "nodeindexer", borrowed per call and given back in every outcome.
// Class-level functions only.
class LessonReader {
  public:
    // One row of infobase_<pid>. Times are 14-digit texts (YYYYMMDDhhmmss).
    struct Lesson {
        DecimalId id;
        std::string createdBy;
        std::string lastUpdateBy;
        std::string label;
        std::optional<std::string> body;  // HTML; may be NULL
        std::string createdOn;
        std::string lastUpdateOn;
    };
    // One row of comments_<pid>.
    struct Comment {
        std::string id;
        DecimalId lessonId;
        std::string postedBy;
        std::optional<std::string> text;  // HTML; may be NULL
        std::string postedOn;
        std::string modifiedOn;
    };

    // A row that could not be read as a lesson or a comment, and why.
    struct Unreadable {
        std::string id;  // the lesson's or the comment's
        bool comment = false;
        std::string cause;
    };
    // How many rows the profile's tables hold: lessons (the roots 1 and 2 not counted) and
    // comments.
    struct Counts {
        std::uint64_t lessons = 0;
        std::uint64_t comments = 0;
    };
    using Location = std::pair<DecimalId, std::string>;

    // The lesson's row, or nullopt when there is none. A NULL in any column but the body
    // fails with a message naming the column.
    static std::optional<Lesson> lesson(const DecimalId& profileId, const DecimalId& lessonId);
    // The rows of every lesson id in `lessonIds` that has one, in the order of `lessonIds`
    // (one statement). A row with a NULL where lesson() fails goes to `unreadable` instead.
    static std::vector<Lesson> lessons(const DecimalId& profileId, const std::vector<DecimalId>& lessonIds,
                                       std::vector<Unreadable>& unreadable);
    // Comments selected by lesson id and/or comment id (neither: every comment of the
    // profile), ordered by LESSON_ID. A LESSON_ID that is not an id fails the read.
    static std::vector<Comment> comments(const DecimalId& profileId, const std::optional<DecimalId>& lessonId,
                                         const std::optional<DecimalId>& commentId);
    // The comments of every lesson in `lessonIds`, ordered by LESSON_ID (one statement). A
    // row with a NULL in any column but the text goes to `unreadable` instead.
    static std::vector<Comment> commentsOf(const DecimalId& profileId,
                                           const std::vector<DecimalId>& lessonIds,
                                           std::vector<Unreadable>& unreadable);
    static Counts counts(const DecimalId& profileId);

    // Sets the lesson's LOC to `location` (quoted as a literal).
    static void writeLocation(const DecimalId& profileId, const DecimalId& lessonId,
                              const std::string& location);
    // Sets LOC of each lesson in one transaction, kLocationsPerStatement lessons per statement;
    // when such a statement fails, its lessons are written one by one, and a statement that
    // fails then (a location too long for the column) leaves that lesson's LOC as it was and
    // is returned with its error.
    static constexpr std::size_t kLocationsPerStatement = 100;
    static std::vector<std::pair<DecimalId, std::string>> writeLocations(
        const DecimalId& profileId, const std::vector<Location>& locations);
};

}  // namespace veltaro
