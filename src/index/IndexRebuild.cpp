#include "index/IndexRebuild.h"

#include "base/Log.h"
#include "base/VeltaroError.h"
#include "base/WideText.h"
#include "index/IndexBuilder.h"
#include "index/IndexWriterHandle.h"
#include "index/LessonDocument.h"
#include "index/LessonSchema.h"
#include "index/LuceneCall.h"

#include <filesystem>
#include <system_error>

namespace veltaro {

namespace {

// Beside the index directory, not in it: the index directory holds the index's files only.
constexpr const char* kScratchSuffix = ".rebuild";

// Removes what an earlier rebuild left in the scratch directory and makes sure it exists.
void emptyScratch(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (!std::filesystem::is_directory(path, error)) {
        throw VeltaroError("The rebuild cannot make its scratch directory [" + path + "].");
    }
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        std::filesystem::remove_all(entry.path(), error);
    }
}

// Takes the scratch directory away once the rebuild has ended; a failure leaves it to the
// next rebuild, which empties it first.
void removeScratch(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace

IndexRebuild::IndexRebuild(float ramBufferMb)
    : scratchPath_(std::filesystem::path(IndexBuilder::indexDirectory()).lexically_normal().string()) {
    while (scratchPath_.size() > 1 && scratchPath_.back() == '/') {
        scratchPath_.pop_back();
    }
    scratchPath_ += kScratchSuffix;
    IndexBuilder::checkSetup();
    emptyScratch(scratchPath_);
    scratch_ = std::make_unique<IndexWriterHandle>(IndexBuilder::heldDirectory(scratchPath_), true,
                                                   IndexWriterHandle::Commit::OnFlush, ramBufferMb);
}

IndexRebuild::~IndexRebuild() {
    if (scratch_) {
        scratch_.reset();  // aborts the scratch writer
        removeScratch(scratchPath_);
    }
}

void IndexRebuild::requireOpen() const {
    if (!scratch_) {
        throw VeltaroError("The rebuild has already been committed.");
    }
}

void IndexRebuild::deleteProfile(const std::string& profileId) {
    requireOpen();
    deletedProfiles_.push_back(profileId);
}

void IndexRebuild::deleteAll() {
    requireOpen();
    Log::info("Emptying the search indexes at [" + IndexBuilder::indexDirectory() + "].");
    // Every document carries a profile_id: deleting each profile's term empties the index
    // without creating a new one, which would commit at once.
    IndexReaderHandle reader = IndexBuilder::openReader();
    LuceneCall::run([&] {
        const std::wstring field = WideText::fromUtf8(LessonSchema::kProfileId);
        lucene::index::Term start(field.c_str(), L"");
        std::unique_ptr<lucene::index::TermEnum> terms(reader.reader().terms(&start));
        do {
            lucene::index::Term* term = terms->term(false);
            if (term == nullptr || field != term->field()) {
                break;
            }
            deletedProfiles_.push_back(WideText::toUtf8(term->text()));
        } while (terms->next());
        terms->close();
    });
    reader.close();
}

void IndexRebuild::add(LessonDocument& document) {
    requireOpen();
    scratch_->addDocument(document.getDocument());
}

void IndexRebuild::commit() {
    requireOpen();
    scratch_->close();
    scratch_.reset();
    {
        IndexWriterHandle writer(IndexBuilder::writableDirectory(), false,
                                 IndexWriterHandle::Commit::OnClose);
        for (const std::string& profile : deletedProfiles_) {
            writer.deleteDocuments(LessonSchema::kProfileId, profile);
        }
        writer.addIndex(IndexBuilder::heldDirectory(scratchPath_));
        Log::info("Optimizing search indexes.");
        writer.close();
    }
    removeScratch(scratchPath_);
}

}  // namespace veltaro
