#include "base/DeferredCloser.h"
#include "base/ThreadPool.h"
#include "protocol/MainTask.h"
#include "server/ConnectionPoller.h"
#include "support/LogCapture.h"
#include "support/ServerAnswers.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <string>
#include <thread>
#include <utility>

namespace veltaro {
namespace {

using namespace std::chrono_literals;

// The server's own locale, so that the log passes UTF-8 text through unchanged.
const bool kUtf8Locale = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;

// One connection on one end of a socket pair, read and answered as the server reads and
// answers its connections: by a connection poller that hands the complete request to a
// MainTask on a request worker, or answers it itself. The test is the client on the other end.
class Connection {
  public:
    explicit Connection(std::chrono::milliseconds idleTimeout = MainTask::kIdleTimeout)
        : workers_("test", 1), poller_(workers_, 16, idleTimeout, 60s) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        client_ = fds[0];
        poller_.add(Socket(fds[1]));
    }
    ~Connection() {
        finish();
        if (client_ >= 0)
            ::close(client_);
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void endInput() { ::shutdown(client_, SHUT_WR); }
    // Every byte until the server's side closes.
    std::string receiveAll() {
        std::string received;
        char buffer[4096];
        for (;;) {
            pollfd descriptor{client_, POLLIN, 0};
            if (::poll(&descriptor, 1, 20000) <= 0)
                break;
            ssize_t count = ::recv(client_, buffer, sizeof buffer, 0);
            if (count <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(count));
        }
        finish();
        return received;
    }

  private:
    // The request is done: the worker has ended its task and the deferred close is made.
    void finish() {
        if (finished_)
            return;
        finished_ = true;
        workers_.shutdown();
        workers_.awaitTermination(20s);
        poller_.stop();
        DeferredCloser::drain();
    }

    int client_ = -1;
    ThreadPool workers_;
    ConnectionPoller poller_;
    bool finished_ = false;
};

using test::kOk;

TEST(MainTaskTest, StatusAnswerIsByteExact) {
    test::LogCapture log;
    Connection connection;
    connection.send("GET /status HTTP/1.0\r\n\r\n");
    EXPECT_EQ(connection.receiveAll(), kOk);
    EXPECT_TRUE(log.lines().empty());
}

TEST(MainTaskTest, VersionAnswer) {
    Connection connection;
    connection.send("GET /version HTTP/1.0\r\n\r\n");
    EXPECT_EQ(connection.receiveAll(),
              "HTTP/1.0 200 OK\r\nServer: Veltaro\r\nContent-type: text/plain\r\n\r\n" VELTARO_VERSION);
}

TEST(MainTaskTest, HeaderLinesAndBodyAreDrained) {
    for (const std::string request :
         {"POST /status?x=1 HTTP/1.0\r\nHost: h\r\nContent-Length: 6\r\n\r\nbody\r\n", "GET /status\n\n",
          "GET /status\rHost: h\r\r"}) {
        Connection connection;
        connection.send(request);
        EXPECT_EQ(connection.receiveAll(), kOk) << request;
    }
}

TEST(MainTaskTest, RequestLineInPiecesIsAnswered) {
    Connection connection;
    connection.send("GET /sta");
    std::this_thread::sleep_for(50ms);
    connection.send("tus HTTP/1.0\r");
    std::this_thread::sleep_for(50ms);
    connection.send("\n\r\n");
    EXPECT_EQ(connection.receiveAll(), kOk);
}

TEST(MainTaskTest, UnknownPathsCloseWithoutBytes) {
    for (const std::string path : {"/STATUS", "/", "/status/", "/index_request/"}) {
        test::LogCapture log;
        Connection connection;
        connection.send("GET " + path + "?a=1 HTTP/1.0\r\n\r\n");
        EXPECT_EQ(connection.receiveAll(), "") << path;
        EXPECT_TRUE(log.contains("WARN", "Unknown command [" + path + "] sent to QvServer.")) << path;
    }
}

// The request line is read as UTF-8: each longest start of a well-formed sequence and each
// other ill-formed byte reads as one U+FFFD.
TEST(MainTaskTest, IllFormedBytesReadAsReplacementCharacters) {
    ASSERT_TRUE(kUtf8Locale);
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"/caf\xC3\xA9", "/caf\xC3\xA9"},          {"/a\xE2\x82z", "/a" + r + "z"},
        {"/a\xF0\x9F\x98z", "/a" + r + "z"},       {"/a\xFF\xFEz", "/a" + r + r + "z"},
        {"/a\xC3\xC3\xA9", "/a" + r + "\xC3\xA9"}, {"/a\xE0\x80z", "/a" + r + r + "z"},
    };
    for (const auto& [sent, logged] : cases) {
        test::LogCapture log;
        Connection connection;
        connection.send("GET " + sent + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(connection.receiveAll(), "");
        EXPECT_TRUE(log.contains("WARN", "Unknown command [" + logged + "] sent to QvServer.")) << sent;
    }
}

TEST(MainTaskTest, EmptyConnectionIsLogged) {
    test::LogCapture log;
    Connection connection;
    connection.endInput();
    EXPECT_EQ(connection.receiveAll(), "");
    EXPECT_TRUE(log.contains("WARN", "An error took place while processing a request in MainTask:"));
    EXPECT_TRUE(log.contains("WARN", "http request sent is empty."));
}

TEST(MainTaskTest, UnparsableLinesCloseWithoutBytes) {
    for (const std::string line : {"GET", "GET /s?q=%zz HTTP/1.0", "GET ??", "\r"}) {
        test::LogCapture log;
        Connection connection;
        connection.send(line + "\r\n\r\n");
        EXPECT_EQ(connection.receiveAll(), "") << line;
        EXPECT_TRUE(log.contains("WARN", "An error took place while processing a request in MainTask:"))
            << line;
    }
}

TEST(MainTaskTest, OverlongRequestLineIsRefused) {
    test::LogCapture log;
    Connection connection;
    // Sent from a thread of its own: the task stops reading at the limit.
    std::thread sender(
        [&] { connection.send("GET /status?q=" + std::string(MainTask::kMaxRequestLine, 'a')); });
    EXPECT_EQ(connection.receiveAll(), "");
    sender.join();
    EXPECT_TRUE(log.contains("WARN", "An error took place while processing a request in MainTask:"));
    EXPECT_TRUE(log.contains("WARN", "longer than 65536 bytes"));
}

TEST(MainTaskTest, RequestLineAtTheLimitIsAnswered) {
    Connection connection;
    std::string line = "GET /status?q=";
    line += std::string(MainTask::kMaxRequestLine - line.size(), 'a');
    std::thread sender([&] { connection.send(line + "\r\n\r\n"); });
    EXPECT_EQ(connection.receiveAll(), kOk);
    sender.join();
}

TEST(MainTaskTest, SilentConnectionIsDroppedAfterTheIdleTime) {
    {
        test::LogCapture log;
        Connection connection(200ms);  // nothing at all
        EXPECT_EQ(connection.receiveAll(), "");
        EXPECT_TRUE(log.contains("WARN", "An error took place while processing a request in MainTask:"));
        EXPECT_TRUE(log.contains("WARN", "No data arrived on the connection"));
    }
    {
        test::LogCapture log;
        Connection connection(200ms);  // the request line, but never the line after it
        connection.send("GET /status HTTP/1.0\r\n");
        EXPECT_EQ(connection.receiveAll(), "");
        EXPECT_TRUE(log.contains("WARN", "No data arrived on the connection"));
    }
}

TEST(MainTaskTest, ShutdownFromAPeerWithoutAnAddressOfThisMachineIsRefused) {
    test::LogCapture log;
    Connection connection;  // a socket pair has no network address at all
    connection.send("GET /shutdown HTTP/1.0\r\n\r\n");
    EXPECT_EQ(connection.receiveAll(), "");
    EXPECT_TRUE(log.contains("WARN", "/shutdown request from [unknown] was refused"));
    EXPECT_FALSE(log.contains("INFO", "/shutdown request was received. OK."));
}

}  // namespace
}  // namespace veltaro
