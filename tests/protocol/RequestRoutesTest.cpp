// The route table and its dispatch, without sockets: every path's reply (bytes, outcome, what
// follows), where it is answered, the label it is counted under, and the log lines it writes.
#include "base/ConfigReader.h"
#include "base/Metrics.h"
#include "protocol/RequestRoutes.h"
#include "protocol/ServerControl.h"
#include "support/LogCapture.h"
#include "support/ServerAnswers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace veltaro {
namespace {

const std::string& kPlain = test::kPlainHeader;
const std::string& kXml = test::kXmlHeader;

// Port and padding stay 0 because the storage starts zeroed. A text that inet_pton cannot read is
// reported as a test failure, but the storage is still returned.
sockaddr_storage ipv4(const char* text) {
    sockaddr_storage storage{};
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text, &address->sin_addr), 1) << text;
    return storage;
}

// The reader of a complete request with `line` as its request line.
RequestReader readerOf(const std::string& line) {
    // The first CR LF ends the request line, and the second is the empty line that closes an HTTP
    // head without header fields. The reader is told that the input has paused before complete()
    // is asked.
    RequestReader reader;
    reader.feed(line + "\r\n\r\n");
    reader.inputPaused();
    EXPECT_TRUE(reader.complete()) << line;
    return reader;
}

class RequestRoutesTest : public ::testing::Test {
  protected:
    // Configuration, reports and counters are all reached through static calls, so a test would
    // otherwise see what an earlier one in the same process left behind.
    void SetUp() override {
        ConfigReader::clear();
        // Fixed report texts make the /health and /metrics replies exact: the routes must pass
        // these strings on unchanged behind the plain header.
        ServerControl::installReports([] { return std::string("database:reachable"); },
                                      [] { return std::string("veltaro_database_up 1\n"); });
        Metrics::reset();
    }
    void TearDown() override {
        // Empty functions replace the lambdas, so the fixed texts do not reach tests that run
        // later.
        ServerControl::installReports({}, {});
        ConfigReader::clear();
    }
};

TEST_F(RequestRoutesTest, EveryPathGetsItsReplyPlaceAndLabel) {
    using Place = RequestRoutes::Place;
    using Outcome = Reply::Outcome;
    using FollowUp = Reply::FollowUp;
    struct Case {
        const char* line;
        const char* peer;
        std::string bytes;
        Outcome outcome;
        FollowUp followUp;
        Place place;
        const char* label;
        std::string logLine;  // "" for none
    };
    const Case cases[] = {
        {"GET /status HTTP/1.0", "10.1.2.3", kPlain + "OK", Outcome::Answered, FollowUp::None, Place::Poller,
         "/status", ""},
        // A query string and any method word change nothing.
        {"POST /status?x=1 HTTP/1.0", "10.1.2.3", kPlain + "OK", Outcome::Answered, FollowUp::None,
         Place::Poller, "/status", ""},
        {"GET /version HTTP/1.0", "10.1.2.3", kPlain + VELTARO_VERSION, Outcome::Answered, FollowUp::None,
         Place::Poller, "/version", ""},
        {"GET /index_request HTTP/1.0", "10.1.2.3", kPlain + "OK", Outcome::Answered,
         FollowUp::QueueEventTask, Place::Poller, "/index_request", ""},
        {"GET /health HTTP/1.0", "10.1.2.3", kPlain + "database:reachable", Outcome::Answered, FollowUp::None,
         Place::Poller, "/health", ""},
        {"GET /metrics HTTP/1.0", "10.1.2.3", kPlain + "veltaro_database_up 1\n", Outcome::Answered,
         FollowUp::None, Place::Poller, "/metrics", ""},
        {"GET /shutdown HTTP/1.0", "127.0.0.1", kPlain + "OK", Outcome::Answered, FollowUp::StopServer,
         Place::Worker, "/shutdown", "INFO /shutdown request was received. OK."},
        {"GET /shutdown HTTP/1.0", "192.0.2.7", "", Outcome::Silent, FollowUp::None, Place::Worker,
         "/shutdown",
         "WARN /shutdown request from [192.0.2.7] was refused: the peer is not an address of this machine."},
        // Without an index or a database the search fails once its parameters are read, and
        // answers EMPTY.
        {"GET /search?srt=0&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7&tf=0&qll=x HTTP/1.0", "10.1.2.3",
         kXml + "EMPTY", Outcome::Empty, FollowUp::None, Place::Worker, "/search",
         "INFO /search?srt=0&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7&tf=0&qll=x"},
        {"GET /STATUS HTTP/1.0", "10.1.2.3", "", Outcome::Silent, FollowUp::None, Place::Poller, "other",
         "WARN Unknown command [/STATUS] sent to QvServer."},
        {"GET /status/ HTTP/1.0", "10.1.2.3", "", Outcome::Silent, FollowUp::None, Place::Poller, "other",
         "WARN Unknown command [/status/] sent to QvServer."},
        {"GET / HTTP/1.0", "10.1.2.3", "", Outcome::Silent, FollowUp::None, Place::Poller, "other",
         "WARN Unknown command [/] sent to QvServer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The counters are reset for each case because the snapshot is compared exactly. Without
        // this the second /status case would find a count of 2.
        Metrics::reset();
        test::LogCapture log;
        const RequestReader reader = readerOf(c.line);
        EXPECT_EQ(RequestRoutes::answeredOnPoller(reader), c.place == Place::Poller);
        const sockaddr_storage peer = ipv4(c.peer);
        const Reply reply = RequestRoutes::dispatch(reader.request(), peer);
        EXPECT_EQ(reply.bytes, c.bytes);
        EXPECT_EQ(reply.outcome, c.outcome);
        EXPECT_EQ(reply.followUp, c.followUp);
        const std::vector<std::string> lines = log.lines();
        if (c.logLine.empty()) {
            // The message is evaluated only when the expectation fails, so front() is not called
            // on an empty vector.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            // ASSERT is used because front() needs a line. A failure here ends the whole test, and
            // the cases after it do not run. Only the first line is compared, so further lines are
            // allowed.
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front(), c.logLine);
        }
        const Metrics::Snapshot counted = Metrics::snapshot();
        // The whole map is compared, so counting the request under a second label fails too.
        // Unknown paths share the label "other", which keeps request texts out of the label set.
        EXPECT_EQ(counted.requests, (std::map<std::string, std::uint64_t>{{c.label, 1}}));
        // Only a search reaches the search histogram, with its outcome.
        const bool search = std::string(c.label) == "/search";
        EXPECT_EQ(counted.searches, search ? 1u : 0u);
        EXPECT_EQ(counted.emptySearches, search && c.outcome == Outcome::Empty ? 1u : 0u);
    }
}

TEST_F(RequestRoutesTest, ARequestThatFailedWhileReadIsAnsweredOnThePoller) {
    RequestReader reader;
    // Input that ends before a byte was fed makes the reader fail. There is no path to look up
    // then, yet the poller must still be chosen.
    reader.endOfInput();
    ASSERT_TRUE(reader.failed());
    EXPECT_TRUE(RequestRoutes::answeredOnPoller(reader));
}

TEST_F(RequestRoutesTest, ASearchWithoutItsPageFailsBeforeAnyByte) {
    test::LogCapture log;
    // The exception leaves dispatch(), so there is no Reply. The count of 1 under /search shows
    // that a request is counted even when its handler throws.
    const RequestReader reader = readerOf("GET /search?tf=0&qll=x HTTP/1.0");
    EXPECT_ANY_THROW(RequestRoutes::dispatch(reader.request(), ipv4("10.1.2.3")));
    const Metrics::Snapshot counted = Metrics::snapshot();
    EXPECT_EQ(counted.requests.at("/search"), 1u);
    EXPECT_EQ(counted.searches, 0u);  // no answer, no duration
}

TEST_F(RequestRoutesTest, LabelsAreThePathsAndOther) {
    std::set<std::string> paths;
    // The loop must refer to the table's own entries and not to copies, because find() is compared
    // by address below.
    for (const RequestRoutes::Route& route : RequestRoutes::table()) {
        EXPECT_TRUE(paths.insert(std::string(route.path)).second) << route.path << " listed twice";
        EXPECT_EQ(route.label, route.path);
        EXPECT_EQ(&RequestRoutes::find(std::string(route.path)), &route);
    }
    std::vector<std::string> expected(paths.begin(), paths.end());
    expected.push_back("other");
    std::vector<std::string> labels = RequestRoutes::labels();
    std::sort(labels.begin(), labels.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(labels, expected);
    // The literal list pins the table. The checks above are derived from the table and would
    // follow a route that was added or removed, so such a change has to be made here as well.
    EXPECT_EQ(paths, (std::set<std::string>{"/index_request", "/shutdown", "/version", "/status", "/search",
                                            "/health", "/metrics"}));
}

}  // namespace
}  // namespace veltaro
