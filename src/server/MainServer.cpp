#include "server/MainServer.h"

#include "base/ConfigReader.h"
#include "base/DeferredCloser.h"
#include "base/LocalAddress.h"
#include "base/Log.h"
#include "base/PeerFilter.h"
#include "base/ServerRole.h"
#include "base/Settings.h"
#include "base/VeltaroError.h"
#include "protocol/MainTask.h"
#include "protocol/ServerControl.h"
#include "server/ConnectionPoller.h"
#include "server/HealthReport.h"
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

namespace veltaro {

std::atomic<bool> MainServer::running_{true};
std::mutex MainServer::socketMutex_;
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
    const std::size_t connections = raiseOpenFilesLimit(maxConnections());
    Socket socket = Socket::listenOn(ConfigReader::get(kListenAddressKey, ""), port_, kBacklog);
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        serverSocket_ = &socket;
    }
    // stop() may come from a worker at any moment; the socket must outlive its use there.
    struct Unpublish {
        ~Unpublish() {
            std::lock_guard<std::mutex> lock(socketMutex_);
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
    ServerControl::installReports(HealthReport::body, MetricsReport::body);
    std::optional<ReplicaPuller> puller;
    if (replica) {
        puller.emplace(ConfigReader::get("directory.search_index"));
    } else {
        ThreadPoolManager::queueEventTask();
    }
    // Connections wait for their request in the poller and reach a MainPool worker only once
    // it is complete.
    ConnectionPoller poller(ThreadPoolManager::getMainPool(), connections, MainTask::kIdleTimeout);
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
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    bool reachable = false;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
        for (addrinfo* entry = found; entry != nullptr && !reachable; entry = entry->ai_next) {
            sockaddr_storage address{};
            std::memcpy(&address, entry->ai_addr, std::min<std::size_t>(entry->ai_addrlen, sizeof address));
            reachable = peers->allows(address);
        }
        ::freeaddrinfo(found);
    }
    if (!reachable) {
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
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (serverSocket_ != nullptr) {
        serverSocket_->shutdownListener();
    }
}

}  // namespace veltaro
