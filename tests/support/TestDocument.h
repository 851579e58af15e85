#pragma once

#include "index/LessonDocument.h"

#include <CLucene.h>

#include <memory>
#include <optional>
#include <string>

namespace veltaro::test {

// A lesson or comment document for the tests that fill an index without the database.
// The members follow the order in which the cases usually give them, so that a case names
// only the leading ones and takes the defaults for the rest:
//
//   IndexBuilder::addDocument(TestDocument{"3", "31", "1", ".1.31", "<p>bone</p>",
//   "20230101000000"}.build());
//
// A lesson (type "1") gets body_label from `title` and created_by from `createdBy`, or from
// `lastUpdateBy` when that is not given; a comment (type "2") gets comment_id instead of
// both. An optional member left empty leaves its field out.
struct TestDocument {
    std::string profile = "1";
    std::string item = "100";
    std::string type = "1";  // "1" lesson, "2" comment
    std::string location = ".1.100";
    std::string html = "<p>Some text</p>";
    std::string lastModified = "20240102120000";
    std::optional<std::string> lastUpdateBy = "alice";
    std::string categories = "0";
    std::optional<std::string> title = "A lesson";
    std::string commentId = "900";
    std::string createdOn = "20200101080000";
    std::optional<std::string> createdBy = std::nullopt;

    LessonDocument build() const;
};

// The same document as a server before term vectors wrote it: every field stored and indexed as
// in `lesson`, none with a term vector.
std::unique_ptr<lucene::document::Document> withoutTermVector(LessonDocument& lesson);

}  // namespace veltaro::test
