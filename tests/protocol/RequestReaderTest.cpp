/*
 * Checks the reader that builds a request from input arriving in pieces. Bytes go in through feed,
 * while pauses, the end of input and outside failures are reported by separate calls; these decide
 * when the request is complete. A complete reader holds either a parsed request or a failure. The
 * table runs many arrival patterns through one helper, and two further tests call the reader step
 * by step to fix the effect of the call order.
 */
#include "protocol/RequestReader.h"

#include "base/Log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltaro {
namespace {

// The text of the failure a reader ended with, "" when it has none.
std::string failureOf(const RequestReader& reader) {
    try {
        reader.request();
    } catch (const std::exception& e) {
        // The description puts the type name before the message, so the expected texts can check
        // which exception it was.
        return Log::describe(e);
    }
    return "";
}

// Pieces of input as they arrive; nothing more arrives between two pieces, so the reader is
// told so after each (as the poller does when the socket has nothing more).
struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool endOfInput;      // the input ends after the last piece
    bool complete;        // the request is complete after the pieces
    std::string outcome;  // the path of a complete request, or a part of the failure
};

// With no pieces, neither feed nor inputPaused is called, so the empty input case tests endOfInput
// alone.
RequestReader readPieces(const Case& c) {
    RequestReader reader;
    for (const std::string& piece : c.pieces) {
        reader.feed(piece);
        reader.inputPaused();
    }
    if (c.endOfInput) {
        reader.endOfInput();
    }
    return reader;
}

TEST(RequestReaderTest, CompletesWhenTheLinesThatHaveArrivedAreRead) {
    // The prefix has 14 characters, so this line is 14 over the limit, and the next one is cut to
    // exactly the limit.
    const std::string longLine = "GET /status?q=" + std::string(RequestReader::kMaxRequestLine, 'a');
    const std::string atLimit = longLine.substr(0, RequestReader::kMaxRequestLine);
    // A pause completes the request only when a second line has been read and no later line is
    // half read. After "GET /status\r" the next "\n" still belongs to that line end, and the "\r"
    // behind it ends an empty second line. The overlong line comes as 40000 and 25550 bytes, each
    // below the limit of 65536, so the length must be counted across pieces; it fails without any
    // line end.
    const Case cases[] = {
        {"request and blank line", {"GET /status HTTP/1.0\r\n\r\n"}, false, true, "/status"},
        {"header lines sent together",
         {"GET /version HTTP/1.0\r\nHost: h\r\nA: b\r\n\r\n"},
         false,
         true,
         "/version"},
        {"bare line feeds", {"GET /status\n\n"}, false, true, "/status"},
        {"bare carriage returns", {"GET /status\rHost: h\r\r"}, false, true, "/status"},
        {"request line only: waits for the next line", {"GET /status HTTP/1.0\r\n"}, false, false, ""},
        {"request line in pieces", {"GET /sta", "tus HTTP/1.0\r", "\n", "\r", "\n"}, false, true, "/status"},
        {"LF after a CR that ended the second line", {"GET /status\r", "\n\r"}, false, true, "/status"},
        {"a header line cut off: waits for its end", {"GET /status\r\n\r\nHo"}, false, false, ""},
        {"the cut-off header line ends", {"GET /status\r\n\r\nHo", "st: h\r\n"}, false, true, "/status"},
        {"input ends after the request line", {"GET /status HTTP/1.0\r\n"}, true, true, "/status"},
        {"input ends inside the request line", {"GET /status"}, true, true, "/status"},
        {"input ends inside a header line", {"GET /status\r\n\r\nHo"}, true, true, "/status"},
        {"request line at the limit", {atLimit + "\r\n", "\r\n"}, false, true, "/status"},
        {"empty input", {}, true, true, "veltaro::VeltaroError: http request sent is empty."},
        {"only a line end: the blank request line fails", {"\r\n"}, false, true, "veltaro::VeltaroError"},
        {"unparsable request line fails at once", {"GET ??\r\n"}, false, true, "veltaro::VeltaroError"},
        {"bad escape fails at once", {"GET /s?q=%zz HTTP/1.0\r\n"}, false, true, "veltaro::VeltaroError"},
        {"request line over the limit",
         {longLine.substr(0, 40000), longLine.substr(40000)},
         false,
         true,
         "veltaro::Socket::IoError: The line sent is longer than 65536 bytes."},
    };
    for (const Case& c : cases) {
        const RequestReader reader = readPieces(c);
        EXPECT_EQ(reader.complete(), c.complete) << c.name;
        // An unfinished reader has no outcome to compare, so the request is not asked for.
        if (!c.complete) {
            continue;
        }
        // A leading slash marks an expected path; other outcomes are searched for within the
        // failure text.
        if (c.outcome.rfind('/', 0) == 0) {
            EXPECT_FALSE(reader.failed()) << c.name << ": " << failureOf(reader);
            // Asking a failed reader for its request throws, which would end the test before the
            // remaining cases.
            if (!reader.failed()) {
                EXPECT_EQ(reader.request().getPath(), c.outcome) << c.name;
            }
        } else {
            EXPECT_TRUE(reader.failed()) << c.name;
            EXPECT_NE(failureOf(reader).find(c.outcome), std::string::npos)
                << c.name << ": " << failureOf(reader);
        }
    }
}

TEST(RequestReaderTest, ReadsFurtherLinesWhileInputHasArrived) {
    // Without the pause after the first pieces the reader goes on to the next line.
    RequestReader reader;
    reader.feed("GET /status HTTP/1.0\r\nHost: h\r\n");
    // Two whole lines are in, but without a pause the reader may still take more, so the next
    // header is read as part of this request.
    EXPECT_TRUE(reader.atLineEnd());
    reader.feed("Accept: *");
    EXPECT_FALSE(reader.atLineEnd());
    // A pause in the middle of a line does not complete the request, although the request line and
    // one header have been read.
    reader.inputPaused();
    EXPECT_FALSE(reader.complete());
    reader.feed("/*\r\n");
    reader.inputPaused();
    ASSERT_TRUE(reader.complete());
    // The request line has no query, so the default comes back.
    EXPECT_EQ(reader.request().getParameter("x", "none"), "none");
}

TEST(RequestReaderTest, ReportedFailuresEndOnlyAnUnfinishedRequest) {
    RequestReader waiting;
    // No pause is reported here, so the request is still open when the failure arrives; the
    // failure then completes it.
    waiting.feed("GET /status HTTP/1.0\r\n");
    waiting.fail(std::make_exception_ptr(RequestReader::idleFailure(std::chrono::milliseconds(60000))));
    ASSERT_TRUE(waiting.complete());
    EXPECT_EQ(failureOf(waiting),
              "veltaro::Socket::IoError: No data arrived on the connection for 60000 milliseconds.");

    RequestReader done;
    done.feed("GET /status\r\n\r\n");
    done.inputPaused();
    // The request is already complete, so neither this failure nor the second request line fed
    // after it may change the result: the path stays "/status".
    done.fail(std::make_exception_ptr(RequestReader::idleFailure(std::chrono::milliseconds(1))));
    done.feed("GET /other\r\n\r\n");
    EXPECT_FALSE(done.failed());
    EXPECT_EQ(done.request().getPath(), "/status");
}

}  // namespace
}  // namespace veltaro
