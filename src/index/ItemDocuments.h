#pragma once

#include "index/LessonDocument.h"

#include <optional>
#include <string>

namespace veltaro {

// Turns the plain values of a lesson or a comment into its index document (item_type 1 or
// 2). Reads nothing and writes nothing; class-level functions only.
class ItemDocuments {
  public:
    struct Lesson {
        std::string profileId;
        std::string lessonId;
        std::string createdBy;
        std::string lastUpdateBy;
        std::string label;
        std::optional<std::string> body;  // HTML; stored as its plain text, empty when absent
        std::string createdOn;
        std::string lastModified;
        std::string location;
        std::string categoryIds;
    };
    struct Comment {
        std::string profileId;
        std::string lessonId;
        std::string commentId;
        std::string postedBy;
        std::optional<std::string> text;  // HTML, as the lesson's body
        std::string postedOn;
        std::string modifiedOn;
        std::string location;     // the lesson's
        std::string categoryIds;  // the lesson's
    };

    static LessonDocument lesson(const Lesson& values);
    static LessonDocument comment(const Comment& values);
};

}  // namespace veltaro
