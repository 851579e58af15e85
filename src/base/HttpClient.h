#pragma once

#include "base/VeltaroError.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace veltaro {

// HTTP GET over libcurl, for the command line (start, status, stop) and for the event
// task's request to its own server.
class HttpClient {
  public:
    // The URL is not a valid address (for example a port that is not a number).
    class InvalidAddressError : public VeltaroError {
      public:
        using VeltaroError::VeltaroError;
    };

    // Sends the request and returns at most `maxBytes` of the body. Throws
    // InvalidAddressError for a malformed URL and VeltaroError for any other failure
    // (refused connection, error status, time-out).
    static std::string get(const std::string& url, std::size_t maxBytes = 512);
    // As `get`, but returns as soon as the body is exactly `completeBody`, without waiting
    // for the server to close the connection (which it may delay); any other body is read
    // to the close as by `get`.
    static std::string get(const std::string& url, std::size_t maxBytes, std::string_view completeBody);
    // As above, giving up after `timeout` in all (connecting included) instead of 60 seconds:
    // for the command line, which must not hang on a port that accepts and never answers.
    static std::string get(const std::string& url, std::size_t maxBytes, std::string_view completeBody,
                           std::chrono::milliseconds timeout);
};

}  // namespace veltaro
