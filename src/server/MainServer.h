#pragma once

#include "base/Mutex.h"
#include "base/PeerFilter.h"
#include "base/Settings.h"
#include "base/Socket.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

namespace veltaro {

// The listener: binds the control port, queues the first event task, hands every accepted
// connection to the connection poller (which passes each complete request to a MainTask on
// MainPool), and after a stop waits for both pools.
class MainServer {
  public:
    static constexpr int kBacklog = 50;
    // The setting that bounds the open client connections, and its value when absent.
    static constexpr const char* kMaxConnectionsKey = "qvserver.max_connections";
    static constexpr std::size_t kDefaultMaxConnections = Settings::declared(kMaxConnectionsKey).fallback;
    // Optional settings: the one local address to listen on (default: every interface) and
    // the peers that may connect (addresses and networks; default: everyone). A refused peer
    // is closed without a byte and logged.
    static constexpr const char* kListenAddressKey = "qvserver.listen_address";
    static constexpr const char* kAllowedPeersKey = "qvserver.allowed_peers";
    // The optional setting that bounds the time from a request's first byte until it is
    // complete.
    static constexpr const char* kRequestDeadlineKey = "qvserver.request_deadline_ms";

    explicit MainServer(int port) : port_(port) {}

    // Binds, logs the three start-up lines, queues one event task on IndexPool and accepts
    // connections until `stop`; then waits for IndexPool and MainPool in 5-second steps.
    // Throws Socket::IoError when binding fails.
    void listen() EXCLUDES(socketMutex_);

    // Clears `running`, then closes the listening socket so that the waiting accept fails
    // and the loop ends. Safe from any thread.
    static void stop() EXCLUDES(socketMutex_);
    static bool isRunning() { return running_.load(); }
    // The whole stop of the server after the client of /shutdown has been answered: `stop`,
    // then IndexPool stops at once (its running task is interrupted, queued ones are
    // dropped) and MainPool takes no new tasks while queued and running ones finish.
    static void shutdownServer();

    // The bound on open client connections from the configuration. Throws VeltaroError
    // "qvserver.max_connections should be a whole number from 1 to 999999999: [<value>]"
    // otherwise (a start failure).
    static std::size_t maxConnections();
    // The request deadline from the configuration (a wrong value is logged and gives the
    // default).
    static std::chrono::milliseconds requestDeadline();

    // The allowed peers from the configuration; throws naming the key for a wrong entry, and
    // when the list shuts out qvserver.host.
    static PeerFilter allowedPeers();
    // Throws, naming both, when qvserver.listen_address is one address and qvserver.host does
    // not resolve to it.
    static void requireReachableListenAddress();

  private:
    // Binds the listener; a failure names the address and the port.
    static Socket bind(const std::string& address, int port);
    static bool isEveryInterface(const std::string& address);
    // Raises the soft limit of open files to the hard one; returns `connections`, or fewer
    // when the limit leaves no room for that many (with a WARN).
    static std::size_t raiseOpenFilesLimit(std::size_t connections);
    static void refuse(Socket& client);
    static void awaitPool(const char* name, class ThreadPool& pool);

    const int port_;
    static std::atomic<bool> running_;
    static Mutex socketMutex_;
    static Socket* serverSocket_ GUARDED_BY(socketMutex_);  // set while listen runs
};

}  // namespace veltaro
