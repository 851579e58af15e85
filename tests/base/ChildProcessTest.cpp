/*
 * Starts real programs through ChildProcess::run and checks the Result or the VeltaroError that
 * comes back. Each run gets an argument vector, a stop flag and a time limit, and one cut short by
 * the flag or the limit reports stopped. The programs are named without a path, so sh, printf and
 * sleep have to be found by name.
 */
#include "base/ChildProcess.h"
#include "base/VeltaroError.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace veltaro {
namespace {

// Stays false, so a run given this flag ends by itself or at its time limit.
const std::atomic<bool> kGoOn{false};

// The exit status and both output streams of a program, and what becomes of an argument that a
// shell would have read: the program gets it as it is.
TEST(ChildProcessTest, RunsAnArgumentVectorAndCollectsItsOutput) {
    const ChildProcess::Result result = ChildProcess::run(
        {"sh", "-c", "echo out; echo err >&2; exit 3", "$(touch /x); *"}, kGoOn, std::chrono::seconds(60));
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.output, "out\nerr\n");
    EXPECT_FALSE(result.stopped);

    // printf repeats its format for each argument left, so three arguments give three fields; one
    // split at its blank would add a fourth.
    const ChildProcess::Result echoed =
        ChildProcess::run({"printf", "%s|", "$(id)", "a b", "*"}, kGoOn, std::chrono::seconds(60));
    EXPECT_EQ(echoed.exitStatus, 0);
    EXPECT_EQ(echoed.output, "$(id)|a b|*|");
}

TEST(ChildProcessTest, TheChildGetsNoDescriptorOfTheServer) {
    const int held = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC, as libraries open files
    // 0 to 2 are the child's own standard streams, so an inherited descriptor shows only from 3
    // up.
    ASSERT_GE(held, 3);
    const ChildProcess::Result result =
        ChildProcess::run({"sh", "-c", "ls /proc/$$/fd"}, kGoOn, std::chrono::seconds(60));
    ::close(held);
    EXPECT_EQ(result.output, "0\n1\n2\n") << "inherited: " << result.output;
}

TEST(ChildProcessTest, StopAndTheLimitEndTheChild) {
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    const ChildProcess::Result stopped = ChildProcess::run({"sleep", "60"}, stop, std::chrono::seconds(60));
    // The thread writes to the local flag, so it has to end before that goes out of scope.
    stopper.join();
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(stopped.signal, SIGTERM);

    const ChildProcess::Result limited = ChildProcess::run({"sleep", "60"}, kGoOn, std::chrono::seconds(1));
    EXPECT_TRUE(limited.stopped);
    EXPECT_EQ(limited.exitStatus, -1);
}

TEST(ChildProcessTest, AProgramThatIsNotThereIsAnError) {
    EXPECT_THROW(ChildProcess::run({"veltaro-no-such-program"}, kGoOn, std::chrono::seconds(5)),
                 VeltaroError);
    EXPECT_THROW(ChildProcess::run({}, kGoOn, std::chrono::seconds(5)), VeltaroError);
}

}  // namespace
}  // namespace veltaro
