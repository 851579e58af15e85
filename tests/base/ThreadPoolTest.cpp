#include "base/Interruption.h"
#include "base/ThreadPool.h"
#include "base/VeltaroError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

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

}  // namespace
}  // namespace veltaro
