#include "base/Interruption.h"
#include "base/ThreadPool.h"
#include "base/VeltaroError.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

using namespace std::chrono_literals;

// Workers are started for new tasks up to the fixed size even while one of them is idle: a
// task queued right behind a long one must not wait for it.
TEST(ThreadPoolTest, TaskBehindALongOneRunsOnAFurtherWorker) {
    ThreadPool pool("test", 2);
    std::promise<void> warmedUp;
    pool.execute([&] { warmedUp.set_value(); });
    warmedUp.get_future().wait();
    std::this_thread::sleep_for(50ms);  // the one worker is back waiting for work

    std::mutex mutex;
    std::condition_variable changed;
    bool secondRan = false;
    std::atomic<bool> sawSecond{false};
    pool.execute([&] {
        std::unique_lock<std::mutex> lock(mutex);
        sawSecond = changed.wait_for(lock, 10s, [&] { return secondRan; });
    });
    pool.execute([&] {
        std::lock_guard<std::mutex> lock(mutex);
        secondRan = true;
        changed.notify_all();
    });
    pool.shutdown();
    ASSERT_TRUE(pool.awaitTermination(30s));
    EXPECT_TRUE(sawSecond);
}

TEST(ThreadPoolTest, ShutdownFinishesQueuedTasksAndRefusesNewOnes) {
    ThreadPool pool("test", 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> done{0};
    pool.execute([&, released] {
        released.wait();
        ++done;
    });
    pool.execute([&] { ++done; });
    pool.shutdown();
    EXPECT_FALSE(pool.execute([&] { done += 100; }));
    EXPECT_FALSE(pool.awaitTermination(10ms));
    release.set_value();
    ASSERT_TRUE(pool.awaitTermination(30s));
    EXPECT_EQ(done.load(), 2);
}

TEST(ThreadPoolTest, ShutdownNowInterruptsTheRunningTaskAndDropsQueuedOnes) {
    ThreadPool pool("test", 1);
    std::promise<void> started;
    std::atomic<bool> interrupted{false};
    std::atomic<bool> queuedRan{false};
    pool.execute([&] {
        started.set_value();
        try {
            Interruption::sleepFor(60s);
        } catch (const InterruptedError&) {
            interrupted = true;
        }
    });
    pool.execute([&] { queuedRan = true; });
    started.get_future().wait();
    pool.shutdownNow();
    ASSERT_TRUE(pool.awaitTermination(30s));
    EXPECT_TRUE(interrupted);
    EXPECT_FALSE(queuedRan);
}

// While it lives, the process's address space may grow by no more than 1 MiB, so a new
// thread cannot get its stack. The C library keeps the stacks of ended threads for reuse;
// threads that hold them while the limit is in force take them out of its reach.
class ThreadStacksRefused {
  public:
    ThreadStacksRefused() {
        std::shared_future<void> released = release_.get_future().share();
        for (int i = 0; i < kHolders; ++i) {
            holders_.emplace_back([released] { released.wait(); });
        }
        getrlimit(RLIMIT_AS, &saved_);
        std::ifstream status("/proc/self/status");
        std::string line;
        unsigned long long kib = 0;
        while (std::getline(status, line)) {
            if (line.rfind("VmSize:", 0) == 0) {
                kib = std::stoull(line.substr(7));
            }
        }
        rlimit limited = saved_;
        limited.rlim_cur = (kib + 1024) * 1024;
        set_ = kib > 0 && setrlimit(RLIMIT_AS, &limited) == 0;
    }
    ~ThreadStacksRefused() {
        setrlimit(RLIMIT_AS, &saved_);
        release_.set_value();
        for (auto& holder : holders_) {
            holder.join();
        }
    }
    ThreadStacksRefused(const ThreadStacksRefused&) = delete;
    ThreadStacksRefused& operator=(const ThreadStacksRefused&) = delete;
    bool set() const { return set_; }

  private:
    static constexpr int kHolders = 16;
    std::promise<void> release_;
    std::vector<std::thread> holders_;
    rlimit saved_{};
    bool set_ = false;
};

// A worker whose thread could not be started is not counted: otherwise the pool would never
// be seen to terminate. With no worker at all the failure reaches the caller; with one, the
// task waits for it.
TEST(ThreadPoolTest, AWorkerCountsOnceItsThreadExists) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves address space of its own; no limit can be set";
#endif
    std::atomic<int> ran{0};
    ThreadPool empty("test", 2);
    {
        ThreadStacksRefused refused;
        ASSERT_TRUE(refused.set());
        EXPECT_THROW(empty.execute([&] { ++ran; }), std::system_error);
    }
    EXPECT_TRUE(empty.execute([&] { ++ran; }));
    empty.shutdown();
    EXPECT_TRUE(empty.awaitTermination(30s));
    EXPECT_EQ(ran.load(), 1);

    ThreadPool one("test", 2);
    std::promise<void> warmedUp;
    one.execute([&] { warmedUp.set_value(); });
    warmedUp.get_future().wait();
    {
        ThreadStacksRefused refused;
        ASSERT_TRUE(refused.set());
        EXPECT_TRUE(one.execute([&] { ++ran; }));
    }
    one.shutdown();
    EXPECT_TRUE(one.awaitTermination(30s));
    EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace veltaro
