// The connection poller over real loopback sockets and a real worker pool: connections wait
// for their request without a worker, are dropped after the idle time, past their deadline or
// to make room, and reach the worker once their request is complete.
#include "server/ConnectionPoller.h"

#include "base/DeferredCloser.h"
#include "base/ThreadPool.h"
#include "support/LogCapture.h"
#include "support/ServerAnswers.h"
#include "support/TcpClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veltaro {
namespace {

using namespace std::chrono_literals;
using test::TcpClient;

using test::kOk;
using test::kPlainHeader;
const std::string kRequestTaskWarning = "An error took place while processing a request in MainTask:";

// A listener on a free loopback port whose every connection goes to one poller over a pool
// of `workers` request workers.
class Harness {
  public:
    Harness(std::size_t workers, std::size_t maxConnections, std::chrono::milliseconds idleTimeout,
            std::chrono::milliseconds requestDeadline = 60s)
        : listener_(Socket::listenOn(0, 50)),
          pool_("test", workers),
          poller_(pool_, maxConnections, idleTimeout, requestDeadline) {}
    ~Harness() {
        poller_.stop();
        pool_.shutdown();
        pool_.awaitTermination(10s);
        DeferredCloser::drain();
    }

    // A client whose connection the poller holds once this returns.
    std::unique_ptr<TcpClient> connect() {
        auto client = std::make_unique<TcpClient>(listener_.localPort());
        poller_.add(listener_.accept());
        return client;
    }
    ConnectionPoller& poller() { return poller_; }
    ThreadPool& pool() { return pool_; }

  private:
    Socket listener_;
    ThreadPool pool_;
    ConnectionPoller poller_;
};

// True when the poller holds `count` waiting connections within a few seconds.
bool waitingBecomes(ConnectionPoller& poller, std::size_t count) {
    for (int i = 0; i < 500 && poller.waiting() != count; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return poller.waiting() == count;
}

TEST(ConnectionPollerTest, IdleAndSlowClientsHoldNoWorker) {
    test::LogCapture log;
    Harness harness(1, 100, 60s);
    std::vector<std::unique_ptr<TcpClient>> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(harness.connect());
    }
    std::vector<std::unique_ptr<TcpClient>> halfSent;  // the request line, not the line after it
    for (int i = 0; i < 5; ++i) {
        halfSent.push_back(harness.connect());
        halfSent.back()->send("GET /status HTTP/1.0\r\n");
    }
    ASSERT_TRUE(waitingBecomes(harness.poller(), 25));

    // The one worker is free for a complete request.
    auto client = harness.connect();
    client->send("GET /version HTTP/1.0\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client->receiveAll(10s),
              "HTTP/1.0 200 OK\r\nServer: Veltaro\r\nContent-type: text/plain\r\n\r\n" VELTARO_VERSION);
    EXPECT_TRUE(client->closedByServer());

    // A request trickled in pieces, its line ends split between them, is answered in full.
    auto trickling = harness.connect();
    for (const char* piece : {"GET /sta", "tus HTTP/1.0\r", "\n", "Host: x\r", "\n\r", "\n"}) {
        trickling->send(piece);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(trickling->receiveAll(10s), kOk);

    // A header line far longer than one read is taken over several rounds.
    auto large = harness.connect();
    std::thread sender(
        [&] { large->send("GET /status\r\nX: " + std::string(300 * 1024, 'x') + "\r\n\r\n"); });
    EXPECT_EQ(large->receiveAll(10s), kOk);
    sender.join();

    for (auto& half : halfSent) {
        half->send("\r\n");
        EXPECT_EQ(half->receiveAll(10s), kOk);
    }
    EXPECT_EQ(harness.poller().waiting(), 20u);
    EXPECT_EQ(log.count("WARN", kRequestTaskWarning), 0u);
}

// The control requests and the reports need no worker: with the only worker held (as a search
// waiting for a database that does not answer holds it), they are answered on the poller's
// thread, while a search and a stop wait for the worker. (No reports are installed here, so
// /health and /metrics answer with empty bodies.)
TEST(ConnectionPollerTest, ControlRequestsAnswerWhileEveryWorkerIsBusy) {
    test::LogCapture log;
    Harness harness(1, 100, 60s);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    harness.pool().execute([released] { released.wait(); });

    auto search = harness.connect();
    search->send("GET /search?qll=x HTTP/1.0\r\n\r\n");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET /status HTTP/1.0\r\n\r\n", kOk},
        {"GET /version HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 OK\r\nServer: Veltaro\r\nContent-type: text/plain\r\n\r\n" VELTARO_VERSION},
        {"GET /index_request HTTP/1.0\r\n\r\n", kOk},
        {"GET /health HTTP/1.0\r\n\r\n", kPlainHeader},
        {"GET /metrics HTTP/1.0\r\n\r\n", kPlainHeader},
        {"GET /no_such_command HTTP/1.0\r\n\r\n", ""},
    };
    for (const auto& [request, answer] : cases) {
        auto client = harness.connect();
        client->send(request);
        EXPECT_EQ(client->receiveAll(5s), answer) << request;
        EXPECT_TRUE(client->closedByServer()) << request;
    }
    auto stop = harness.connect();
    stop->send("GET /shutdown HTTP/1.0\r\n\r\n");
    EXPECT_EQ(search->receiveAll(200ms), "");
    EXPECT_FALSE(search->closedByServer());  // still waiting for the worker
    EXPECT_EQ(stop->receiveAll(50ms), "");
    EXPECT_FALSE(stop->closedByServer());
    release.set_value();
}

// However steadily its bytes come, a request must be complete within the deadline from its
// first byte; a connection that has sent nothing yet is bound by the idle time alone.
TEST(ConnectionPollerTest, ARequestThatTricklesPastItsDeadlineIsDropped) {
    test::LogCapture log;
    Harness harness(1, 100, 60s, 600ms);
    auto silent = harness.connect();
    auto trickling = harness.connect();
    auto quick = harness.connect();
    // One byte every 50 ms, never an empty line: the silence is never long, the request never
    // complete.
    std::atomic<bool> received{false};
    std::thread sender([&] {
        const std::string line = "GET /status HTTP/1.0\r\nX: " + std::string(400, 'x');
        for (char c : line) {
            if (received.load() || !trickling->send(std::string(1, c))) {
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    quick->send("GET /status HTTP/1.0\r\n\r\n");
    EXPECT_EQ(quick->receiveAll(10s), kOk);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(trickling->receiveAll(15s), "");
    received.store(true);
    EXPECT_TRUE(trickling->closedByServer());
    // Generous: only catches a deadline that does not hold (the whole line takes 20 s).
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    sender.join();
    DeferredCloser::drain();
    EXPECT_EQ(log.count("WARN", kRequestTaskWarning), 1u);
    EXPECT_EQ(log.count("WARN", "The request was not complete 600 milliseconds after its first byte."), 1u);
    // The silent connection is still waiting: its idle time has not passed.
    EXPECT_EQ(harness.poller().waiting(), 1u);
    EXPECT_FALSE(silent->closedByServer());
}

TEST(ConnectionPollerTest, ConnectionsAreDroppedAfterTheIdleTime) {
    test::LogCapture log;
    Harness harness(2, 100, 500ms);
    auto silent = harness.connect();
    auto halfSent = harness.connect();
    halfSent->send("GET /status HTTP/1.0\r\n");
    auto cutOff = harness.connect();
    cutOff->send("GET /status HTTP/1.0\r\n\r\nHos");
    // Input now and then keeps a connection: the idle time counts from its last byte.
    auto steady = harness.connect();
    for (const char* piece : {"GET /st", "atus HTTP/1.0\r\n", "Host: a\r\n", "Accept: *", "/*\r\n"}) {
        steady->send(piece);
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_EQ(steady->receiveAll(10s), kOk);

    for (TcpClient* client : {silent.get(), halfSent.get(), cutOff.get()}) {
        EXPECT_EQ(client->receiveAll(10s), "");
        EXPECT_TRUE(client->closedByServer());
    }
    DeferredCloser::drain();
    EXPECT_EQ(log.count("WARN", kRequestTaskWarning), 3u);
    EXPECT_EQ(log.count("WARN", "No data arrived on the connection for 500 milliseconds."), 3u);
    EXPECT_EQ(harness.poller().waiting(), 0u);
}

TEST(ConnectionPollerTest, PastTheBoundTheLongestIdleConnectionGivesWay) {
    test::LogCapture log;
    Harness harness(1, 4, 60s);
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(harness.connect());
    }
    ASSERT_TRUE(waitingBecomes(harness.poller(), 4));
    // The first connection sends a byte, so the second is now the one idle longest.
    clients[0]->send("G");
    std::this_thread::sleep_for(300ms);

    clients.push_back(harness.connect());
    EXPECT_EQ(clients[1]->receiveAll(10s), "");
    EXPECT_TRUE(clients[1]->closedByServer());
    clients.push_back(harness.connect());
    EXPECT_EQ(clients[2]->receiveAll(10s), "");
    EXPECT_TRUE(clients[2]->closedByServer());
    ASSERT_TRUE(waitingBecomes(harness.poller(), 4));

    // The connections kept are served as usual.
    clients[0]->send("ET /status HTTP/1.0\r\n\r\n");
    EXPECT_EQ(clients[0]->receiveAll(10s), kOk);
    clients[5]->send("GET /status HTTP/1.0\r\n\r\n");
    EXPECT_EQ(clients[5]->receiveAll(10s), kOk);
    DeferredCloser::drain();
    EXPECT_EQ(log.count("WARN", kRequestTaskWarning), 2u);
    EXPECT_EQ(
        log.count("WARN", "The connection was closed to make room for a new one: 4 connections are open."),
        2u);
}

TEST(ConnectionPollerTest, FailedRequestsAreLoggedAndClosedWithoutBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "http request sent is empty."},
        {"GET ??\r\n", kRequestTaskWarning},  // refused at once, without waiting for a further line
    };
    for (const auto& [sent, warning] : cases) {
        test::LogCapture log;
        Harness harness(1, 10, 60s);
        auto client = harness.connect();
        client->send(sent);
        if (sent.empty()) {
            client->shutdownWrite();
        }
        EXPECT_EQ(client->receiveAll(10s), "") << sent;
        EXPECT_TRUE(client->closedByServer()) << sent;
        DeferredCloser::drain();
        EXPECT_TRUE(log.contains("WARN", kRequestTaskWarning)) << sent;
        EXPECT_TRUE(log.contains("WARN", warning)) << sent;
    }
}

TEST(ConnectionPollerTest, StopClosesWaitingConnectionsUnanswered) {
    test::LogCapture log;
    Harness harness(1, 10, 60s);
    auto silent = harness.connect();
    auto halfSent = harness.connect();
    halfSent->send("GET /status HTTP/1.0\r\n");
    ASSERT_TRUE(waitingBecomes(harness.poller(), 2));
    harness.poller().stop();
    for (TcpClient* client : {silent.get(), halfSent.get()}) {
        EXPECT_EQ(client->receiveAll(10s), "");
        EXPECT_TRUE(client->closedByServer());
    }
    // A connection handed over after the stop is closed as well.
    auto late = harness.connect();
    EXPECT_EQ(late->receiveAll(10s), "");
    EXPECT_TRUE(late->closedByServer());
    EXPECT_EQ(log.count("WARN", kRequestTaskWarning), 0u);
}

}  // namespace
}  // namespace veltaro
