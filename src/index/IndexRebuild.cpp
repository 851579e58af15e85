#include "index/IndexRebuild.h"

#include "base/Log.h"
#include "base/VeltaroError.h"
#include "base/WideText.h"
#include "index/IndexBuilder.h"
#include "index/IndexFileOutput.h"
#include "index/IndexWriterHandle.h"
#include "index/LessonDocument.h"
#include "index/LessonSchema.h"
#include "index/LuceneCall.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace veltaro {

namespace {

// Removes what an earlier rebuild left in the scratch directory and makes sure it exists.
// The index directory is checked first, so that a directory taken away or read-only fails
// with the messages of every other change.
void emptyScratch(const std::string& path) {
    IndexBuilder::writableDirectory();
    std::error_code error;
    std::filesystem::remove_all(path, error);
    std::filesystem::create_directory(path, error);
    if (!std::filesystem::is_directory(path, error)) {
        throw VeltaroError("The rebuild cannot make its scratch directory [" + path + "]" +
                           (error ? ": " + error.message() : std::string()) + ".");
    }
}

// Takes the scratch directory away once the rebuild has ended; what cannot be removed now
// goes at the next rebuild or start.
void removeScratch(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace

IndexRebuild::IndexRebuild(float ramBufferMb) : scratchPath_(IndexBuilder::rebuildScratchDirectory()) {
    IndexBuilder::checkSetup();
    emptyScratch(scratchPath_);
    try {
        scratch_ = std::make_unique<IndexWriterHandle>(IndexBuilder::heldDirectory(scratchPath_), true,
                                                       IndexWriterHandle::Commit::OnFlush, ramBufferMb);
    } catch (...) {
        removeScratch(scratchPath_);
        throw;
    }
}

IndexRebuild::~IndexRebuild() {
    scratch_.reset();  // aborts a scratch writer still open
    removeScratch(scratchPath_);
}

void IndexRebuild::requireOpen() const {
    if (failed_) {
        throw VeltaroError("The rebuild cannot go on after a failed write of its scratch index.");
    }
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
    lucene::document::Document& stored = document.getDocument();
    try {
        scratch_->addDocument(stored);
    } catch (...) {
        failed_ = true;
        throw;
    }
}

void IndexRebuild::commit() {
    requireOpen();
    try {
        scratch_->close();
    } catch (...) {
        failed_ = true;
        throw;
    }
    scratch_.reset();
    // A failed write names its file (IndexWriterHandle), also where the library's way out
    // replaced the error with one of its own.
    IndexWriterHandle writer(IndexBuilder::writableDirectory(), false, IndexWriterHandle::Commit::OnClose);
    for (const std::string& profile : deletedProfiles_) {
        writer.deleteDocuments(LessonSchema::kProfileId, profile);
    }
    writer.addIndex(IndexBuilder::heldDirectory(scratchPath_));
    Log::info("Optimizing search indexes.");
    writer.close();
}

}  // namespace veltaro
