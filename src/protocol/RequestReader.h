#pragma once

#include "base/Socket.h"
#include "protocol/GetResult.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace veltaro {

// The request of one connection, assembled from its bytes as they arrive, so that a
// connection can wait for its request without holding a thread.
//
// Lines end at CR, LF or CR LF. The request line is read, decoded as UTF-8 and parsed at
// once; then the line after it is always awaited; a further line is read only when input
// had already arrived at the end of the line before it. The request is complete at the end
// of a header line after which nothing has arrived (the caller says so with `inputPaused`),
// at the end of the input, or as soon as it fails: a request line longer than
// kMaxRequestLine bytes, one that does not parse, an input that ends before any request
// line, or a failure the caller reports (a read error, the idle time-out). Header lines are
// not examined and not kept.
class RequestReader {
  public:
    static constexpr std::size_t kMaxRequestLine = 64 * 1024;

    // Takes every byte of `bytes` (those after the completion are ignored).
    void feed(std::string_view bytes);
    // The input has ended.
    void endOfInput();
    // Nothing more has arrived for now: completes the request at the end of a header line.
    void inputPaused();
    // Ends the reading with `failure` unless the request is already complete.
    void fail(std::exception_ptr failure);

    bool complete() const { return stage_ == Stage::Complete; }
    // True at the end of a header line, where the request is complete unless more input has
    // already arrived.
    bool atLineEnd() const { return atLineEnd_; }
    bool failed() const { return failure_ != nullptr; }

    // The parsed request line of a complete request; rethrows the failure of a failed one.
    const GetResult& request() const;

    // The failure of a connection that sent nothing for `idleTimeout`.
    static Socket::IoError idleFailure(std::chrono::milliseconds idleTimeout);
    // The failure of a connection whose request was not complete `deadline` after its first
    // byte, however steadily its bytes came.
    static Socket::IoError deadlineFailure(std::chrono::milliseconds deadline);

  private:
    enum class Stage { RequestLine, FirstHeader, Headers, Complete };
    void endLine();
    void failWith(std::exception_ptr failure);

    Stage stage_ = Stage::RequestLine;
    std::string line_;            // the request line so far
    bool skipLineFeed_ = false;   // the last line ended with CR; a LF right after belongs to it
    bool atLineEnd_ = false;      // a header line has just ended and no byte followed yet
    GetResult request_;           // set once the request line has parsed
    std::exception_ptr failure_;  // set when the request failed
};

}  // namespace veltaro
