#include "base/ThreadPool.h"

#include "base/Log.h"
#include "base/MutexLock.h"

namespace veltaro {

ThreadPool::ThreadPool(std::string name, std::size_t workers)
    : name_(std::move(name)), maxWorkers_(workers) {}

ThreadPool::~ThreadPool() {
    shutdownNow();
    std::vector<Worker> workers;
    {
        MutexLock lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) {
        if (worker.thread.joinable()) {
            worker.thread.join();
        }
    }
}

bool ThreadPool::execute(Task task) {
    MutexLock lock(mutex_);
    if (shutdown_) {
        return false;
    }
    // Below the fixed size every task starts a worker of its own: an idle worker that has
    // not woken yet may be about to take an earlier task.
    if (workers_.size() < maxWorkers_) {
        workers_.reserve(maxWorkers_);  // so that the push_back below cannot fail
        queue_.push_back(std::move(task));
        Worker worker;
        auto stop = worker.stop;
        try {
            worker.thread = std::thread([this, stop] { workerLoop(stop); });
        } catch (const std::exception& e) {
            // A worker counts once its thread exists. Without any, the task goes back to the
            // caller with the failure; otherwise it waits for the workers there are.
            if (workers_.empty()) {
                queue_.pop_back();
                throw;
            }
            Log::warn("Could not start another worker of " + name_ + ":", e);
            available_.notify_one();
            return true;
        }
        ++live_;
        workers_.push_back(std::move(worker));
    } else {
        queue_.push_back(std::move(task));
        available_.notify_one();
    }
    return true;
}

void ThreadPool::workerLoop(std::shared_ptr<Interruption::StopState> stop) {
    Interruption::bindCurrentThread(stop);
    MutexLock lock(mutex_);
    for (;;) {
        available_.wait(lock, [this]() REQUIRES(mutex_) { return shutdown_ || !queue_.empty(); });
        if (queue_.empty()) {
            break;  // shut down and nothing left to do
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            Log::error("A task of " + name_ + " failed:", e);
        } catch (...) {
            Log::error("A task of " + name_ + " failed with an unknown error.");
        }
        lock.lock();
    }
    --live_;
    Interruption::bindCurrentThread(nullptr);
    terminated_.notify_all();
}

void ThreadPool::shutdown() {
    MutexLock lock(mutex_);
    shutdown_ = true;
    available_.notify_all();
}

void ThreadPool::shutdownNow() {
    MutexLock lock(mutex_);
    shutdown_ = true;
    queue_.clear();
    for (auto& worker : workers_) {
        Interruption::requestStop(*worker.stop);
    }
    available_.notify_all();
}

bool ThreadPool::awaitTermination(std::chrono::milliseconds timeout) {
    MutexLock lock(mutex_);
    return terminated_.wait_for(lock, timeout, [this]() REQUIRES(mutex_) { return shutdown_ && live_ == 0; });
}

bool ThreadPool::isShutdown() const {
    MutexLock lock(mutex_);
    return shutdown_;
}

}  // namespace veltaro
