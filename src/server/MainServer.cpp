#include "server/MainServer.h"

#include "base/DeferredCloser.h"
#include "base/Log.h"
#include "protocol/MainTask.h"
#include "protocol/ServerControl.h"
#include "server/ServiceNotifier.h"
#include "server/ThreadPoolManager.h"

#include <langinfo.h>

#include <cerrno>
#include <memory>
#include <thread>

namespace veltaro {

std::atomic<bool> MainServer::running_{true};
std::mutex MainServer::socketMutex_;
Socket* MainServer::serverSocket_ = nullptr;

namespace {
constexpr std::chrono::seconds kTerminationStep{5};
}

void MainServer::listen() {
    Socket socket = Socket::listenOn(port_, kBacklog);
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

    ServerControl::install([] { ThreadPoolManager::queueEventTask(); }, [] { MainServer::shutdownServer(); });
    ThreadPoolManager::queueEventTask();
    ServiceNotifier::ready(socket.localPort());

    while (running_.load()) {
        try {
            Socket client = socket.accept();
            auto task = std::make_shared<MainTask>(std::move(client));
            ThreadPoolManager::getMainPool().execute([task] { task->run(); });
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
        }
    }

    awaitPool("IndexPool", ThreadPoolManager::getIndexPool());
    awaitPool("MainPool", ThreadPoolManager::getMainPool());
    DeferredCloser::drain();
    Log::info("Server shutdown gracefully.");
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
