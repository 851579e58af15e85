// Clients that connect and then send nothing, against the real binary. Each holds one of the
// seven request workers only until the server's 60-second read time-out, so seven of them
// cannot keep every later request waiting forever, while a client that sends its request
// slowly but steadily is answered. The server has no setting for the time-out, so this file
// waits it out once (about a minute, running beside the other tests); the request task's
// own tests cover it with a short time-out.
#include "support/EventQueue.h"
#include "support/LogText.h"
#include "support/ServerProcess.h"
#include "support/TcpClient.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

using namespace std::chrono_literals;
using test::ServerProcess;

const std::string kOk = "HTTP/1.0 200 OK\r\nServer: Veltaro\r\nContent-type: text/plain\r\n\r\nOK";
constexpr int kWorkers = 7;

TEST(SilentClientTest, SilentClientsAreDroppedAndCannotHoldAllWorkers) {
    test::TestDatabase database("e2e_silent");
    ServerProcess server(database);
    server.start();

    // A client that trickles its request, a byte every 100 milliseconds, holds a worker
    // meanwhile and is answered in full.
    test::TcpClient slow(server.port());
    std::thread trickle([&] {
        for (char c : std::string("GET /status HTTP/1.0\r\nHost: x\r\n\r\n")) {
            slow.send(std::string(1, c));
            std::this_thread::sleep_for(100ms);
        }
    });

    // Seven clients that never send a byte: six take the other workers, the seventh waits
    // for the trickling client's worker.
    std::vector<std::unique_ptr<test::TcpClient>> silent;
    for (int i = 0; i < kWorkers; ++i) {
        silent.push_back(std::make_unique<test::TcpClient>(server.port()));
    }
    trickle.join();
    EXPECT_EQ(slow.receiveAll(10s), kOk);
    EXPECT_TRUE(slow.closedByServer());

    // A well-formed request now waits until the silent clients are dropped; it is answered
    // after the read time-out, not never.
    test::TcpClient late(server.port());
    late.send("GET /status HTTP/1.0\r\n\r\n");
    EXPECT_EQ(late.receiveAll(150s), kOk);
    EXPECT_TRUE(late.closedByServer());

    for (auto& client : silent) {
        EXPECT_EQ(client->receiveAll(10s), "");
        EXPECT_TRUE(client->closedByServer());
    }
    const std::string log = server.logText();
    EXPECT_EQ(test::countOf(log, "WARN  root - An error took place while processing a request in MainTask:"),
              static_cast<std::size_t>(kWorkers))
        << log;
    EXPECT_EQ(test::countOf(log, "No data arrived on the connection for 60000 milliseconds."),
              static_cast<std::size_t>(kWorkers))
        << log;
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace veltaro
