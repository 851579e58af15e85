/*
 * Closes the held searcher early; repeated calls do nothing.
 */
#include "index/FoundDocuments.h"

namespace veltaro {

void FoundDocuments::release() {
    if (searcher_) {
        std::optional<IndexSearcherHandle> open = std::move(searcher_);
        // Moving from an optional leaves it engaged, hence the reset.
        searcher_.reset();
        open->close();
    }
}

}  // namespace veltaro
