#pragma once

#include "base/VeltaroError.h"

#include <cerrno>
#include <string>
#include <utility>

namespace veltaro {

// A fault of the machine, not of the work: the index could not be written because its disk is
// full, read-only or failing (ENOSPC, EDQUOT, EROFS, EIO). Doing the same work again once the
// disk is mended succeeds, so the event task keeps the event and tries it again instead of
// dropping it. Raised by the index floor; everything that catches VeltaroError still does.
class IndexUnwritableError : public VeltaroError {
  public:
    IndexUnwritableError(const std::string& message, std::string folder, int errorNumber)
        : VeltaroError(message), folder_(std::move(folder)), errorNumber_(errorNumber) {}

    // The folder whose file could not be written (the index's, or a scratch index's).
    const std::string& folder() const { return folder_; }
    // The errno of the failed call.
    int errorNumber() const { return errorNumber_; }

    // True for the errno values that are faults of the machine.
    static bool isMachineFault(int errorNumber) {
        return errorNumber == ENOSPC || errorNumber == EDQUOT || errorNumber == EROFS || errorNumber == EIO;
    }

  private:
    std::string folder_;
    int errorNumber_;
};

}  // namespace veltaro
