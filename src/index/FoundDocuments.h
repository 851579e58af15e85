#pragma once

#include <CLucene.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "index/IndexSearcherHandle.h"
#include "index/LessonDocument.h"

namespace veltaro {

// The hits of IndexBuilder::findDocuments in the library's ranking order: for each, its
// document number and its stored document, together with the searcher that found them.
// The searcher stays open until `release` or the destructor; release it before changing the
// index with the numbers (IndexBuilder::deleteDocumentNumbers).
class FoundDocuments {
  public:
    struct Hit {
        int32_t number;
        float score;
        std::unique_ptr<lucene::document::Document> stored;
    };

    FoundDocuments(std::optional<IndexSearcherHandle> searcher, std::vector<Hit> hits)
        : searcher_(std::move(searcher)), hits_(std::move(hits)) {}
    FoundDocuments(FoundDocuments&&) noexcept = default;
    FoundDocuments& operator=(FoundDocuments&&) noexcept = default;

    std::size_t size() const { return hits_.size(); }
    bool empty() const { return hits_.empty(); }
    int32_t number(std::size_t i) const { return hits_.at(i).number; }
    float score(std::size_t i) const { return hits_.at(i).score; }
    // The stored fields of hit `i`; valid as long as this object, also after `release`.
    const lucene::document::Document& document(std::size_t i) const { return *hits_.at(i).stored; }
    // Hit `i` wrapped for changing; throws the required-field message when one is missing.
    LessonDocument lessonDocument(std::size_t i) const { return LessonDocument(document(i)); }
    // Closes the searcher and its reader now (the stored documents stay readable).
    void release();

  private:
    std::optional<IndexSearcherHandle> searcher_;
    std::vector<Hit> hits_;
};

}  // namespace veltaro
