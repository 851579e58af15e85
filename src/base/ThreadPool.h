#pragma once

#include "base/Interruption.h"
#include "base/Mutex.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {

// A fixed number of workers over an unbounded first-in first-out queue. Workers start on
// demand up to the fixed size. Tasks must not throw; one that does is logged at ERROR.
// All members are safe to call from any thread.
class ThreadPool {
  public:
    using Task = std::function<void()>;

    ThreadPool(std::string name, std::size_t workers);
    ~ThreadPool();  // stops now and joins every worker
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues a task; returns false (and drops it) once the pool has been shut down. Below
    // the fixed size it also starts a worker; when that fails, the task waits for the
    // workers already running (logged at WARN), or, with none, it is dropped and the failure
    // thrown (std::system_error).
    bool execute(Task task) EXCLUDES(mutex_);
    // Takes no new tasks; queued and running tasks finish.
    void shutdown() EXCLUDES(mutex_);
    // Takes no new tasks, discards the queued ones and interrupts the running ones.
    void shutdownNow() EXCLUDES(mutex_);
    // Waits until every worker has ended after a shutdown; false on time-out.
    bool awaitTermination(std::chrono::milliseconds timeout) EXCLUDES(mutex_);
    bool isShutdown() const EXCLUDES(mutex_);
    const std::string& name() const { return name_; }

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<Interruption::StopState> stop = std::make_shared<Interruption::StopState>();
    };
    void workerLoop(std::shared_ptr<Interruption::StopState> stop) EXCLUDES(mutex_);

    const std::string name_;
    const std::size_t maxWorkers_;
    mutable Mutex mutex_;
    std::condition_variable_any available_;   // a task was queued or the pool shut down
    std::condition_variable_any terminated_;  // a worker ended
    std::deque<Task> queue_ GUARDED_BY(mutex_);
    std::vector<Worker> workers_ GUARDED_BY(mutex_);
    std::size_t live_ GUARDED_BY(mutex_) = 0;
    bool shutdown_ GUARDED_BY(mutex_) = false;
};

}  // namespace veltaro
