#pragma once

#include <stdexcept>
#include <string>

namespace veltaro {

// The one error type of the server: a plain English message, raised where the failure
// happens and caught at the task boundaries (request task, event task, process entry).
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
