#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace veltaro::test {

// One client connection to 127.0.0.1:port for tests that need more control than
// ServerProcess::request: connections held open, input sent in pieces, several at once.
//
//   TcpClient client(server.port());
//   client.send("GET /status HTTP/1.0\r\n\r\n");
//   std::string answer = client.receiveAll();   // every byte until the server closes
class TcpClient {
  public:
    // Connects at once; throws std::runtime_error when the connection is refused.
    explicit TcpClient(int port);
    // The same to another IPv4 address of this machine.
    TcpClient(const std::string& ipv4Address, int port);
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Sends every byte; false when the server has closed or reset the connection.
    bool send(std::string_view bytes);
    // Ends the sending side, so that the server reads the end of the input.
    void shutdownWrite();
    // Every byte received until the server closes the connection. When nothing arrives for
    // `quiet`, stops and leaves closedByServer() false.
    std::string receiveAll(std::chrono::milliseconds quiet = std::chrono::seconds(30));
    // True when the last receiveAll ended because the server closed (FIN or reset).
    bool closedByServer() const { return closed_; }

  private:
    int fd_ = -1;
    bool closed_ = false;
};

}  // namespace veltaro::test
