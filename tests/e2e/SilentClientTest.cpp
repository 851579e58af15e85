// Clients that connect and then send nothing, against the real binary. They wait for their
// request in the server's connection poller and hold no request worker, so a request sent
// beside them is answered at once; they are dropped after the server's 60-second read
// time-out, and past the configured bound on open connections the one idle longest gives
// way at once. A client that trickles a request that never ends is dropped at the request
// deadline (qvserver.request_deadline_ms, 10 s here) although it is never silent for long.
// The server has no setting for the time-out, so this file waits it out once (about a
// minute, running beside the other tests); the poller's and the request task's own tests
// cover it with a short time-out.
#include "db/SqlQuery.h"
#include "support/LogText.h"
#include "support/ServerAnswers.h"
#include "support/ServerProcess.h"
#include "support/TcpClient.h"
#include "support/TestDatabase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

using namespace std::chrono_literals;
using test::ServerProcess;

using test::kOk;
const std::string kRequestTaskWarning =
    "WARN  root - An error took place while processing a request in MainTask:";
constexpr int kSilent = 20;  // well over the seven request workers
constexpr int kBound = 30;
constexpr auto kDeadline = 10s;
const std::string kDeadlineWarning = "The request was not complete 10000 milliseconds after its first byte.";

// True when `client` is still open: nothing arrives and the server has not closed it.
bool stillOpen(test::TcpClient& client) {
    return client.receiveAll(200ms).empty() && !client.closedByServer();
}

TEST(SilentClientTest, SilentClientsHoldNoWorkerAndAreDropped) {
    test::TestDatabase database("e2e_silent");
    database.sql().execute("INSERT INTO settings (NAME, VALUE) VALUES ('qvserver.max_connections', '" +
                           std::to_string(kBound) + "')");
    database.sql().execute("INSERT INTO settings (NAME, VALUE) VALUES ('qvserver.request_deadline_ms', '" +
                           std::to_string(std::chrono::milliseconds(kDeadline).count()) + "')");
    ServerProcess server(database);
    server.start();

    std::vector<std::unique_ptr<test::TcpClient>> silent;
    for (int i = 0; i < kSilent; ++i) {
        silent.push_back(std::make_unique<test::TcpClient>(server.port()));
    }
    // A client that trickles its request, a byte every 100 milliseconds, is answered in full.
    test::TcpClient slow(server.port());
    std::thread trickle([&] {
        for (char c : std::string("GET /status HTTP/1.0\r\nHost: x\r\n\r\n")) {
            slow.send(std::string(1, c));
            std::this_thread::sleep_for(100ms);
        }
    });
    // A client that sends a byte every 200 milliseconds and never ends its request line.
    test::TcpClient endless(server.port());
    std::atomic<bool> endlessDropped{false};
    std::thread endlessSender([&] {
        for (int i = 0; i < 1000 && !endlessDropped.load(); ++i) {
            if (!endless.send(i == 0 ? "GET /status?x=" : "x")) {
                return;
            }
            std::this_thread::sleep_for(200ms);
        }
    });
    // A well-formed request beside them is answered at once, while they are still open.
    test::TcpClient late(server.port());
    late.send("GET /status HTTP/1.0\r\n\r\n");
    EXPECT_EQ(late.receiveAll(10s), kOk);
    EXPECT_TRUE(late.closedByServer());
    trickle.join();
    EXPECT_EQ(slow.receiveAll(10s), kOk);
    EXPECT_TRUE(slow.closedByServer());
    EXPECT_TRUE(stillOpen(*silent.front()));

    // The deadline drops the endless request without a byte, long before the read time-out
    // (generous bound: the silent clients' 60 s).
    const auto endlessStarted = std::chrono::steady_clock::now();
    EXPECT_EQ(endless.receiveAll(45s), "");
    endlessDropped.store(true);
    EXPECT_TRUE(endless.closedByServer());
    EXPECT_LT(std::chrono::steady_clock::now() - endlessStarted, 45s);
    endlessSender.join();
    ASSERT_TRUE(server.waitForLog(kDeadlineWarning));
    EXPECT_TRUE(stillOpen(*silent.front()));

    // The read time-out drops each silent client without a byte.
    for (auto& client : silent) {
        EXPECT_EQ(client->receiveAll(90s), "");
        EXPECT_TRUE(client->closedByServer());
    }
    silent.clear();
    ASSERT_TRUE(server.waitForLog("No data arrived on the connection for 60000 milliseconds."));
    std::this_thread::sleep_for(500ms);
    std::string log = server.logText();
    // Each silent client and the endless one.
    EXPECT_EQ(test::countOf(log, kRequestTaskWarning), static_cast<std::size_t>(kSilent + 1)) << log;
    EXPECT_EQ(test::countOf(log, kDeadlineWarning), 1u) << log;
    EXPECT_EQ(test::countOf(log, "No data arrived on the connection for 60000 milliseconds."),
              static_cast<std::size_t>(kSilent))
        << log;

    // Past the bound the longest idle connections are closed at once, and requests are still
    // served: the request's own connection makes one more give way.
    constexpr int kOver = 5;
    for (int i = 0; i < kBound + kOver; ++i) {
        silent.push_back(std::make_unique<test::TcpClient>(server.port()));
    }
    EXPECT_EQ(server.request("GET /status HTTP/1.0\r\n\r\n"), kOk);
    for (int i = 0; i <= kOver; ++i) {
        EXPECT_EQ(silent[i]->receiveAll(10s), "") << i;
        EXPECT_TRUE(silent[i]->closedByServer()) << i;
    }
    EXPECT_TRUE(stillOpen(*silent[kOver + 1]));
    std::this_thread::sleep_for(500ms);
    log = server.logText();
    EXPECT_EQ(test::countOf(log, "The connection was closed to make room for a new one: " +
                                     std::to_string(kBound) + " connections are open."),
              static_cast<std::size_t>(kOver + 1))
        << log;
    EXPECT_EQ(test::countOf(log, kRequestTaskWarning), static_cast<std::size_t>(kSilent + 1 + kOver + 1));

    // The stop does not wait for the connections still idle; they close unanswered.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(silent.back()->receiveAll(10s), "");
    EXPECT_TRUE(silent.back()->closedByServer());
    EXPECT_EQ(test::countOf(server.logText(), "5 seconds timout while waiting"), 0u);
}

}  // namespace
}  // namespace veltaro
