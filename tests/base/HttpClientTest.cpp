#include "base/HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace veltaro {
namespace {

// A one-connection HTTP server on loopback that answers "OK" and keeps the connection open
// until the client closes it; if the client has not closed within a few seconds it sends
// one more byte and closes itself, so a client that waits for the close reads "OKX".
class LingeringServer {
  public:
    LingeringServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LingeringServer() {
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/index_request"; }

  private:
    void serve() {
        const int client = ::accept(listener_, nullptr, nullptr);
        char buffer[4096];
        ::recv(client, buffer, sizeof buffer, 0);
        const std::string answer = "HTTP/1.0 200 OK\r\nServer: test\r\nContent-Type: text/plain\r\n\r\nOK";
        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        pollfd wait{client, POLLIN, 0};
        while (::poll(&wait, 1, 5000) > 0) {
            if (::recv(client, buffer, sizeof buffer, 0) <= 0) {
                clientClosedFirst_ = true;
                break;
            }
        }
        if (!clientClosedFirst_) {
            ::send(client, "X", 1, MSG_NOSIGNAL);
        }
        ::close(client);
    }

    int listener_ = -1;
    int port_ = 0;
    bool clientClosedFirst_ = false;
    std::thread thread_;
};

TEST(HttpClientTest, AnExpectedBodyEndsTheRequestBeforeTheServerCloses) {
    LingeringServer server;
    EXPECT_EQ(HttpClient::get(server.url(), 512, "OK"), "OK");
}

TEST(HttpClientTest, WithoutAnExpectedBodyTheAnswerIsReadToTheClose) {
    LingeringServer server;
    EXPECT_EQ(HttpClient::get(server.url(), 512), "OKX");
}

}  // namespace
}  // namespace veltaro
