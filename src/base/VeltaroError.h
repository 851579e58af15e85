#pragma once

#include <stdexcept>
#include <string>

namespace veltaro {

// The one error type of the server: a plain English message, raised where the failure
// happens and caught at the task boundaries (request task, event task, process entry).
//
// Every exception type derives from it. Besides InterruptedError below, the typed errors stay
// nested in the class that raises them, because the log names an error by its full type
// ("veltaro::HttpClient::InvalidAddressError: Invalid URL [...]") and those lines are kept as
// they are:
//   base/DecimalNumber.h   DecimalNumber::Error (with fault(): Malformed or OutOfRange)
//   base/HttpClient.h      HttpClient::InvalidAddressError
//   base/Socket.h          Socket::IoError (with code(), the errno value)
//   db/SqlQuery.h          SqlQuery::ConnectionLost
//   db/DBCM.h              DBCM::InUseError
//   index/LessonSearch.h   LessonSearch::QueryTextError
//   index/SegmentPostingsMerge.h   SegmentPostingsMerge::Unsupported
// A new error type is listed here.
class VeltaroError : public std::runtime_error {
  public:
    explicit VeltaroError(const std::string& message) : std::runtime_error(message) {}
};

// Raised by every wait of a worker whose stop was requested (the pools' stop-now).
class InterruptedError : public VeltaroError {
  public:
    explicit InterruptedError(const std::string& message = "The worker thread was interrupted.")
        : VeltaroError(message) {}
};

}  // namespace veltaro
