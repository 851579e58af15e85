#include "server/MainServer.h"

#include "base/ConfigReader.h"
#include "base/DeferredCloser.h"
#include "base/LocalAddress.h"
#include "base/Log.h"
#include "base/MutexLock.h"
#include "base/PeerFilter.h"
#include "base/ServerRole.h"
#include "base/Settings.h"
#include "base/VeltaroError.h"
#include "protocol/MainTask.h"
#include "protocol/ServerControl.h"
#include "server/ConnectionPoller.h"
#include "server/HealthReport.h"
#include "server/HealthState.h"
#include "server/MetricsReport.h"
#include "server/ReplicaPuller.h"
#include "server/ServiceNotifier.h"
#include "server/ThreadPoolManager.h"

#include <langinfo.h>
#include <netdb.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace veltaro {

std::atomic<bool> MainServer::running_{true};
Mutex MainServer::socketMutex_;
Socket* MainServer::serverSocket_ = nullptr;

namespace {
constexpr std::chrono::seconds kTerminationStep{5};
// Descriptors kept free beside the client connections: the listener, the poller, the log,
// database connections, index files, backups.
constexpr rlim_t kReservedDescriptors = 128;
}  // namespace

std::size_t MainServer::maxConnections() {
    return static_cast<std::size_t>(Settings::number(kMaxConnectionsKey));
}

std::chrono::milliseconds MainServer::requestDeadline() {
    return Settings::milliseconds(kRequestDeadlineKey);
}

std::size_t MainServer::raiseOpenFilesLimit(std::size_t connections) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return connections;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        } else {
            const int error = errno;
            Log::warn(
                "The limit of open files could not be raised to " + std::to_string(limit.rlim_max) + ":",
                VeltaroError(std::strerror(error)));
        }
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= connections + kReservedDescriptors) {
        return connections;
    }
    const std::size_t fitting = limit.rlim_cur > kReservedDescriptors
                                    ? static_cast<std::size_t>(limit.rlim_cur - kReservedDescriptors)
                                    : 1;
    Log::warn("The limit of " + std::to_string(limit.rlim_cur) + " open files leaves room for " +
              std::to_string(fitting) + " connections; " + kMaxConnectionsKey + " is " +
              std::to_string(connections) + ".");
    return fitting;
}

void MainServer::listen() {
    const PeerFilter peers = allowedPeers();
    requireReachableListenAddress();
    const std::size_t connections = raiseOpenFilesLimit(maxConnections());
    Socket socket = bind(ConfigReader::get(kListenAddressKey, ""), port_);
    {
        MutexLock lock(socketMutex_);
        serverSocket_ = &socket;
    }
    // stop() may come from a worker at any moment; the socket must outlive its use there.
    struct Unpublish {
        ~Unpublish() {
            MutexLock lock(socketMutex_);
            serverSocket_ = nullptr;
        }
    } unpublish;

    Log::info(std::string("Veltaro Server ") + ServerControl::kVersion + " started...");
    Log::info(std::string("Default charset encoding ") + nl_langinfo(CODESET));
    Log::info("Accepting connections on port " + std::to_string(socket.localPort()));

    // A replica answers /index_request with OK but takes no rows: it runs no event task.
    const bool replica = ServerRole::replica();
    ServerControl::install(
        replica ? std::function<void()>([] {}) : [] { ThreadPoolManager::queueEventTask(); },
        [] { MainServer::shutdownServer(); });
    // /health and /metrics are answered on the poller's thread from this state, which its own
    // threads keep up to date.
    HealthState health;
    ServerControl::installReports([&health] { return HealthReport::body(health.current()); },
                                  [&health] { return MetricsReport::body(health.current()); });
    struct Uninstall {
        ~Uninstall() { ServerControl::installReports({}, {}); }
    } uninstall;
    std::optional<ReplicaPuller> puller;
    if (replica) {
        puller.emplace(ConfigReader::get("directory.search_index"));
    } else {
        ThreadPoolManager::queueEventTask();
    }
    // Connections wait for their request in the poller and reach a MainPool worker only once
    // it is complete.
    ConnectionPoller poller(ThreadPoolManager::getMainPool(), connections, MainTask::kIdleTimeout,
                            requestDeadline());
    ServiceNotifier::ready(socket.localPort());
    while (running_.load()) {
        try {
            Socket client = socket.accept();
            if (!peers.allows(client.peerAddress())) {
                refuse(client);
                continue;
            }
            poller.add(std::move(client));
        } catch (const Socket::IoError& e) {
            if (running_.load()) {
                Log::warn("The following error occurred and will be ignored:", e);
                if (e.code() == EMFILE || e.code() == ENFILE) {
                    // Out of descriptors: give the workers a moment to close some.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            } else {
                Log::info("Shutting down server...");
                break;
            }
        } catch (const std::exception& e) {
            // Anything else (no memory for the connection, say) costs this one connection,
            // which closes; the server goes on.
            Log::warn("The following error occurred and will be ignored:", e);
        } catch (...) {
            Log::warn("The following error occurred and will be ignored:");
        }
    }

    poller.stop();
    puller.reset();
    awaitPool("IndexPool", ThreadPoolManager::getIndexPool());
    awaitPool("MainPool", ThreadPoolManager::getMainPool());
    DeferredCloser::drain();
    Log::info("Server shutdown gracefully.");
}

Socket MainServer::bind(const std::string& address, int port) {
    try {
        return Socket::listenOn(address, port, kBacklog);
    } catch (const Socket::IoError& e) {
        const std::string where = isEveryInterface(address) ? "every interface" : "[" + address + "]";
        throw Socket::IoError("Cannot listen on " + where + " port " + std::to_string(port) + ": " + e.what(),
                              e.code());
    }
}

bool MainServer::isEveryInterface(const std::string& address) {
    return address.empty() || address == "*" || address == "0.0.0.0" || address == "::";
}

namespace {

// Every address `host` resolves to (none when it does not resolve).
std::vector<sockaddr_storage> resolve(const std::string& host) {
    std::vector<sockaddr_storage> addresses;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return addresses;
    }
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        sockaddr_storage address{};
        std::memcpy(&address, entry->ai_addr, std::min<std::size_t>(entry->ai_addrlen, sizeof address));
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

bool sameAddress(const sockaddr_storage& left, const sockaddr_storage& right) {
    int leftFamily = 0;
    int rightFamily = 0;
    unsigned char leftBytes[16] = {0};
    unsigned char rightBytes[16] = {0};
    return LocalAddress::plainForm(left, leftFamily, leftBytes) &&
           LocalAddress::plainForm(right, rightFamily, rightBytes) && leftFamily == rightFamily &&
           std::memcmp(leftBytes, rightBytes, leftFamily == AF_INET ? 4 : 16) == 0;
}

}  // namespace

void MainServer::requireReachableListenAddress() {
    const std::string address = ConfigReader::get(kListenAddressKey, "");
    if (isEveryInterface(address)) {
        return;
    }
    // The event task posts its successor to qvserver.host, and the command line asks and
    // stops the server there: a listener on another address leaves queued rows waiting and
    // has `status` and `stop` speak to nobody.
    const std::string host = ConfigReader::get("qvserver.host");
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* listening = nullptr;
    if (::getaddrinfo(address.c_str(), nullptr, &hints, &listening) != 0) {
        throw VeltaroError("[" + address + "] is not an IP address to listen on.");
    }
    sockaddr_storage own{};
    std::memcpy(&own, listening->ai_addr, std::min<std::size_t>(listening->ai_addrlen, sizeof own));
    ::freeaddrinfo(listening);
    for (const sockaddr_storage& reached : resolve(host)) {
        if (sameAddress(reached, own)) {
            return;
        }
    }
    throw VeltaroError(std::string(kListenAddressKey) + " [" + address +
                       "] is not an address that qvserver.host [" + host +
                       "] reaches: the server posts its own event requests and the command line reaches " +
                       "it by qvserver.host.");
}

PeerFilter MainServer::allowedPeers() {
    std::optional<PeerFilter> peers;
    try {
        peers.emplace(ConfigReader::get(kAllowedPeersKey, ""));
    } catch (const VeltaroError& e) {
        throw VeltaroError(std::string(kAllowedPeersKey) + ": " + e.what());
    }
    if (peers->allowsEveryone()) {
        return *peers;
    }
    // The event task posts its successor to qvserver.host, and the command line stops the
    // server there: a list that shuts that address out would stall the queue for good.
    const std::string host = ConfigReader::get("qvserver.host");
    const std::vector<sockaddr_storage> addresses = resolve(host);
    if (std::none_of(addresses.begin(), addresses.end(),
                     [&](const sockaddr_storage& address) { return peers->allows(address); })) {
        throw VeltaroError(std::string(kAllowedPeersKey) + " does not let in qvserver.host [" + host +
                           "], by which the server reaches itself.");
    }
    return *peers;
}

void MainServer::refuse(Socket& client) {
    Log::warn("Connection from [" + LocalAddress::toText(client.peerAddress()) +
              "] was refused: the peer is not in " + kAllowedPeersKey + ".");
    // Not a byte: the socket closes as it goes.
}

void MainServer::awaitPool(const char* name, ThreadPool& pool) {
    try {
        while (!pool.awaitTermination(kTerminationStep)) {
            Log::warn(std::string("5 seconds timout while waiting for termination of ") + name + ".");
        }
    } catch (const std::exception& e) {
        Log::warn(std::string(name) + ".awaitTermination(...):", e);
    }
}

void MainServer::shutdownServer() {
    stop();
    ThreadPoolManager::getIndexPool().shutdownNow();
    ThreadPoolManager::getMainPool().shutdown();
}

void MainServer::stop() {
    running_.store(false);
    ServiceNotifier::stopping();
    MutexLock lock(socketMutex_);
    if (serverSocket_ != nullptr) {
        serverSocket_->shutdownListener();
    }
}

}  // namespace veltaro
