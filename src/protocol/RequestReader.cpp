/*
 * Assembles a request line from chunks of any size and decides when the request is complete. feed
 * cuts the input at line ends and endLine moves the stage on, while endOfInput, inputPaused and
 * fail can finish the reading from outside. Complete is final: later calls change nothing, and
 * request() then gives the parsed line or rethrows the stored failure.
 */
#include "protocol/RequestReader.h"

#include "base/Utf8.h"
#include "base/VeltaroError.h"
#include "protocol/GetParser.h"

namespace veltaro {

void RequestReader::feed(std::string_view bytes) {
    std::size_t next = 0;
    while (next < bytes.size() && !complete()) {
        // The LF of a CR LF may come in a later call, so the flag is a member. It is swallowed
        // before atLineEnd_ is cleared, so it does not count as the start of another line.
        if (skipLineFeed_) {
            skipLineFeed_ = false;
            if (bytes[next] == '\n') {
                ++next;
                continue;
            }
        }
        atLineEnd_ = false;
        const std::size_t end = bytes.find_first_of("\r\n", next);
        const std::size_t stop = end == std::string_view::npos ? bytes.size() : end;
        if (stage_ == Stage::RequestLine) {
            // Checked before appending, so line_ never grows past the limit however the bytes are
            // divided; a line of exactly kMaxRequestLine bytes passes.
            if (line_.size() + (stop - next) > kMaxRequestLine) {
                failWith(std::make_exception_ptr(Socket::IoError(
                    "The line sent is longer than " + std::to_string(kMaxRequestLine) + " bytes.")));
                return;
            }
            line_.append(bytes, next, stop - next);
        }
        next = stop;
        if (end != std::string_view::npos) {
            skipLineFeed_ = bytes[end] == '\r';
            ++next;
            endLine();
        }
    }
}

void RequestReader::endLine() {
    if (stage_ == Stage::RequestLine) {
        try {
            // The request is read as UTF-8: ill-formed bytes become U+FFFD.
            request_ = GetParser::parse(Utf8::replaceInvalid(line_));
        } catch (...) {
            failWith(std::current_exception());
            return;
        }
        line_.clear();
        line_.shrink_to_fit();
        stage_ = Stage::FirstHeader;
    } else {
        // Blank header lines count too: "GET / HTTP/1.0" followed by CR LF CR LF ends here at the
        // second CR, and the next pause completes the request.
        stage_ = Stage::Headers;
        atLineEnd_ = true;
    }
}

void RequestReader::endOfInput() {
    if (complete()) {
        return;
    }
    if (stage_ == Stage::RequestLine) {
        if (line_.empty()) {
            failWith(std::make_exception_ptr(VeltaroError("http request sent is empty.")));
            return;
        }
        // A last line without an ending counts as a line.
        endLine();
        if (complete()) {
            return;
        }
    }
    atLineEnd_ = false;
    stage_ = Stage::Complete;
}

void RequestReader::inputPaused() {
    // A pause inside a line, or straight after the request line, leaves the request open.
    if (atLineEnd_ && !complete()) {
        atLineEnd_ = false;
        stage_ = Stage::Complete;
    }
}

void RequestReader::fail(std::exception_ptr failure) {
    if (!complete()) {
        failWith(std::move(failure));
    }
}

// A failed request is complete as well, which stops feed and keeps the first failure from being
// replaced through fail.
void RequestReader::failWith(std::exception_ptr failure) {
    failure_ = std::move(failure);
    atLineEnd_ = false;
    line_.clear();
    stage_ = Stage::Complete;
}

const GetResult& RequestReader::request() const {
    // Tested before the stage, since Complete alone does not tell a parsed request from a failed
    // one.
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    if (!complete()) {
        throw VeltaroError("The request has not been read completely.");
    }
    return request_;
}

Socket::IoError RequestReader::idleFailure(std::chrono::milliseconds idleTimeout) {
    return Socket::IoError("No data arrived on the connection for " + std::to_string(idleTimeout.count()) +
                           " milliseconds.");
}

Socket::IoError RequestReader::deadlineFailure(std::chrono::milliseconds deadline) {
    return Socket::IoError("The request was not complete " + std::to_string(deadline.count()) +
                           " milliseconds after its first byte.");
}

}  // namespace veltaro
