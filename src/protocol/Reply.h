#pragma once

#include <string>

namespace veltaro {

// What a command of the control protocol answers: the bytes to write (the whole answer, or
// none), how it went, and what the request task does once the answer is written.
struct Reply {
    enum class Outcome {
        Answered,  // the command answered
        Empty,     // a search that failed and answered EMPTY
        Silent,    // nothing is written: the connection closes without a byte
    };
    enum class FollowUp {
        None,
        QueueEventTask,  // wake the event task (/index_request)
        StopServer,      // stop the server after the linger (/shutdown)
    };

    std::string bytes;
    Outcome outcome = Outcome::Answered;
    FollowUp followUp = FollowUp::None;

    // The exact bytes of an answer: status line, server line, content type, blank line,
    // body (no line end after it).
    static std::string response(const std::string& contentType, const std::string& body);
    // A text/plain answer with `body`.
    static Reply plain(const std::string& body, FollowUp followUp = FollowUp::None);
    // No answer at all.
    static Reply silent();
};

}  // namespace veltaro
