// Who may talk to the server: one listening address and a list of allowed peers, from the
// configuration file. The loopback network stands in for the front end and a stranger:
// 127.0.0.1 is allowed, 127.0.0.2 is not (a client can take any 127.x source address).
#include "support/ServerAnswers.h"
#include "support/ServerProcess.h"
#include "support/ServerSuite.h"
#include "support/TestDatabase.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace veltaro {
namespace {

using test::ServerProcess;

using test::kOk;

// Plays the peers of a running server over raw IPv4 sockets, because the source address of a
// connection decides whether it gets an answer. One helper binds a chosen source address, sends a
// request and records either the connect error or the bytes that came back. The suite starts a
// single server with a listening address and a peer list added to its configuration, and the first
// two tests connect to it. The last test starts servers of its own on the suite's database, each
// with one bad setting, and checks the exit status and error text.
struct Exchange {
    bool connected = false;
    int connectError = 0;
    std::string received;
};

// Connects from `source` to `destination`:port, sends `raw` and reads until the server closes.
Exchange exchange(const char* source, const char* destination, int port, const std::string& raw) {
    Exchange result;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, destination, &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    // Binding before connecting fixes the address the server sees as its peer; the port in `from`
    // stays 0, so the kernel picks a free one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        // Saved before close(), which may overwrite errno.
        result.connectError = errno;
        ::close(fd);
        return result;
    }
    // The server may close before the request is sent: MSG_NOSIGNAL turns the SIGPIPE that would
    // end the test process into an error, which is ignored because only the received bytes count.
    result.connected = true;
    (void)::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (;;) {
        pollfd descriptor{fd, POLLIN, 0};
        // The 10 seconds apply to each wait, not to the whole answer; a timeout ends the loop with
        // the bytes received so far.
        if (::poll(&descriptor, 1, 10000) <= 0) {
            break;
        }
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        // 0 is an orderly close and -1 an error such as a reset; both end the exchange and keep
        // what came before.
        if (count <= 0) {
            break;
        }
        result.received.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return result;
}

class PeerAccessTest : public test::ServerSuite<PeerAccessTest> {
  protected:
    static void SetUpTestSuite() {
        startServer({.database = "e2e_peers",
                     .beforeStart =
                         [](ServerProcess& server) {
                             server.writeConfig(server.defaultConfig() +
                                                "qvserver.listen_address=127.0.0.1\n"
                                                "qvserver.allowed_peers=127.0.0.1, 10.0.0.0/8 fd00::/8\n");
                         },
                     .drain = false});
    }
    static void TearDownTestSuite() { stopServer(); }
};

TEST_F(PeerAccessTest, AllowedPeerIsAnsweredAndOthersAreClosedWithoutAByte) {
    const Exchange allowed =
        exchange("127.0.0.1", "127.0.0.1", server->port(), "GET /status HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(allowed.connected) << allowed.connectError;
    EXPECT_EQ(allowed.received, kOk);

    for (const char* request : {"GET /status HTTP/1.0\r\n\r\n", "GET /shutdown HTTP/1.0\r\n\r\n",
                                "GET /search?qll=x&liu=1&pid=1 HTTP/1.0\r\n\r\n"}) {
        const Exchange refused = exchange("127.0.0.2", "127.0.0.1", server->port(), request);
        // Without this check a failed connect would also leave `received` empty and pass as a
        // refusal.
        ASSERT_TRUE(refused.connected) << refused.connectError;
        EXPECT_EQ(refused.received, "") << request;
    }
    EXPECT_TRUE(server->waitForLog(
        "WARN  root - Connection from [127.0.0.2] was refused: the peer is not in qvserver.allowed_peers."))
        << server->logText();
    // Nothing of the refused requests was read: no command ran.
    EXPECT_EQ(server->logText().find("/shutdown request"), std::string::npos) << server->logText();
    EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kOk);
    // The command line reaches the server through qvserver.host, which is allowed.
    EXPECT_EQ(server->run({"status"}).status, 0);
}

TEST_F(PeerAccessTest, ListensOnTheConfiguredAddressOnly) {
    const Exchange other = exchange("127.0.0.1", "127.0.0.3", server->port(), "GET /status HTTP/1.0\r\n\r\n");
    EXPECT_FALSE(other.connected);
    EXPECT_EQ(other.connectError, ECONNREFUSED);
}

TEST_F(PeerAccessTest, WrongSettingsAreStartFailures) {
    struct Case {
        const char* lines;
        const char* message;
    };
    const Case cases[] = {
        {"qvserver.allowed_peers=127.0.0.1, intranet\n",
         "qvserver.allowed_peers: [intranet] is neither an IP address nor a network such as 10.0.0.0/8."},
        {"qvserver.allowed_peers=10.0.0.0/8\n",
         "qvserver.allowed_peers does not let in qvserver.host [127.0.0.1], by which the server reaches "
         "itself."},
        {"qvserver.listen_address=localhost\n", "[localhost] is not an IP address to listen on."},
    };
    for (const Case& c : cases) {
        ServerProcess broken(*database);
        broken.writeConfig(broken.defaultConfig() + c.lines);
        const ServerProcess::CommandResult result = broken.run({"start"});
        EXPECT_EQ(result.status, 2) << c.lines;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.lines << result.err;
    }
}

}  // namespace
}  // namespace veltaro
