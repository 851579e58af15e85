// The record of rows in hand at a crash: each case crashes a forked child (a death test, in
// the default style, so that the child writes to this fixture's file) and reads the record
// back as the next start would.
#include "events/CrashedEvents.h"
#include "support/TempDir.h"
#include "support/TmpfsMount.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

namespace fs = std::filesystem;

bool killedBySignal(int status) {
    return WIFSIGNALED(status);
}

std::string keyOf(const std::string& guid) {
    return CrashedEvents::keyOf(guid, std::string("TEST_CRASH"), std::string("signal=SEGV"),
                                std::string("2026-01-01 00:00:01"));
}

// Runs `send` in a process of its own (a child of the caller), which then ends; the caller
// waits for it and sleeps until the signal ends it.
void fromAnotherProcess(const std::function<void(pid_t process, pid_t thread)>& send) {
    const pid_t self = ::getpid();
    const auto thread = static_cast<pid_t>(::syscall(SYS_gettid));
    const pid_t child = ::fork();
    if (child == 0) {
        send(self, thread);
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    for (;;) {
        ::pause();
    }
}

void sigqueueTo(pid_t process, int signal) {
    union sigval value {};
    ::sigqueue(process, signal, value);
}

class CrashedEventsTest : public ::testing::Test {
  protected:
    void SetUp() override { CrashedEvents::resetForTests(); }
    void TearDown() override { CrashedEvents::resetForTests(); }

    // What a start after the crashes so far reads.
    int crashesOf(const std::string& key) {
        CrashedEvents::install(path());
        return CrashedEvents::crashesOf(key);
    }
    // A child that installs the record at `at`, takes the row `key` and crashes with `crash`.
    void crashWith(const std::string& key, const std::function<void()>& crash, const std::string& at = "") {
        EXPECT_EXIT(
            {
                CrashedEvents::install(at.empty() ? path() : at);
                CrashedEvents::InHand inHand(key);
                crash();
            },
            killedBySignal, "");
    }
    std::string path() const { return (dir.path() / "qvserver.crashes").string(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string text = test::readFile(path());
        std::size_t start = 0;
        for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            if (end > start) {
                out.push_back(text.substr(start, end - start));
            }
            start = end + 1;
        }
        return out;
    }

    test::TempDir dir{"veltaro-crashes"};
};

TEST_F(CrashedEventsTest, EachCrashWithARowInHandIsRecordedForThatRow) {
    const std::string key = keyOf("it's a \"row\"\n\\ 1");
    for (int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) {
        SCOPED_TRACE(signal);
        crashWith(key, [signal] { std::raise(signal); });
    }
    EXPECT_EQ(crashesOf(key), 5);
    EXPECT_EQ(CrashedEvents::crashesOf(keyOf("another row")), 0);
    EXPECT_EQ(CrashedEvents::crashesOf(""), 0);

    CrashedEvents::forget(key);
    EXPECT_EQ(CrashedEvents::crashesOf(key), 0);
    CrashedEvents::resetForTests();
    EXPECT_EQ(crashesOf(key), 0);
    EXPECT_TRUE(lines().empty());
}

// A row without a GUID is named by its entry time, type and message; each of them tells two
// such rows apart, and the GUID's key is the one of the earlier record format (its hex).
TEST_F(CrashedEventsTest, RowsWithoutAGuidAreRecordedByTheirEntryTimeTypeAndMessage) {
    using Text = std::optional<std::string>;
    const Text time = "2026-01-01 00:00:05";
    const std::string key = CrashedEvents::keyOf(std::nullopt, Text("TEST_CRASH"), Text("signal=SEGV"), time);
    EXPECT_EQ(key.rfind("null ", 0), 0u) << key;
    EXPECT_EQ(CrashedEvents::keyOf(Text("ab"), Text("TEST_CRASH"), Text("signal=SEGV"), time), "6162");
    EXPECT_EQ(CrashedEvents::keyOf(Text(std::string(256, 'g')), std::nullopt, std::nullopt, time), "");
    const std::vector<std::string> others = {
        CrashedEvents::keyOf(std::nullopt, Text("TEST_CRASH"), Text("signal=SEGV"),
                             Text("2026-01-01 00:00:06")),
        CrashedEvents::keyOf(std::nullopt, Text("TEST_CRASHES"), Text("signal=SEGV"), time),
        CrashedEvents::keyOf(std::nullopt, Text("TEST_CRASH"), Text("signal=ABRT"), time),
        CrashedEvents::keyOf(std::nullopt, std::nullopt, Text("signal=SEGV"), time),
        CrashedEvents::keyOf(std::nullopt, Text("TEST_CRASH"), std::nullopt, time),
        CrashedEvents::keyOf(std::nullopt, Text("TEST_CRASH"), Text("signal=SEGV"), std::nullopt),
    };
    for (const std::string& other : others) {
        EXPECT_NE(other, key);
        EXPECT_NE(other, "");
    }
    crashWith(key, [] { std::raise(SIGSEGV); });
    crashWith(key, [] { std::abort(); });
    EXPECT_EQ(crashesOf(key), 2);
    for (const std::string& other : others) {
        EXPECT_EQ(CrashedEvents::crashesOf(other), 0);
    }
}

// Only the thread that holds the row names it: a crash elsewhere, or after the row was let
// go, is not that row's fault.
TEST_F(CrashedEventsTest, CrashesNotOfTheRowInHandLeaveNoRecord) {
    crashWith(keyOf("row"), [] {
        std::thread other([] { std::raise(SIGSEGV); });
        other.join();
    });
    EXPECT_EXIT(
        {
            CrashedEvents::install(path());
            { CrashedEvents::InHand inHand(keyOf("row")); }
            std::raise(SIGSEGV);
        },
        killedBySignal, "");
    EXPECT_EQ(crashesOf(keyOf("row")), 0);
}

// A fault of the kernel's and a signal the process sends itself count; one that another
// process sends to the thread holding the row, by any of the three calls, does not.
TEST_F(CrashedEventsTest, OnlyFaultsRaisedByTheProcessItselfCount) {
    struct Case {
        std::string name;
        std::function<void()> crash;
        int counted;
    };
    const std::vector<Case> cases = {
        {"raise", [] { std::raise(SIGSEGV); }, 1},
        {"abort", [] { std::abort(); }, 1},
        {"write to a page that may not be written",
         [] {
             void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             *static_cast<volatile char*>(page) = 1;
         },
         1},
        {"kill of its own process", [] { ::kill(::getpid(), SIGSEGV); }, 1},
        {"sigqueue to its own process", [] { sigqueueTo(::getpid(), SIGBUS); }, 1},
        {"kill from another process",
         [] { fromAnotherProcess([](pid_t process, pid_t) { ::kill(process, SIGSEGV); }); }, 0},
        {"tgkill from another process",
         [] {
             fromAnotherProcess(
                 [](pid_t process, pid_t thread) { ::syscall(SYS_tgkill, process, thread, SIGABRT); });
         },
         0},
        {"sigqueue from another process",
         [] { fromAnotherProcess([](pid_t process, pid_t) { sigqueueTo(process, SIGSEGV); }); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        crashWith(keyOf(c.name), c.crash);
        crashWith(keyOf(c.name), c.crash);
    }
    CrashedEvents::install(path());
    for (const Case& c : cases) {
        EXPECT_EQ(CrashedEvents::crashesOf(keyOf(c.name)), 2 * c.counted) << c.name;
    }
}

// A record of the earlier format (lines only) is read as it was and then takes its room; no
// line of the record crosses a 4 KiB page, and forgetting one row keeps the others.
TEST_F(CrashedEventsTest, TheRecordTakesItsRoomAndKeepsEveryLineInOnePage) {
    std::string old;
    std::vector<std::string> keys;
    for (int i = 0; i < 20; ++i) {
        keys.push_back(keyOf(std::string(250, 'a') + std::to_string(100 + i)));  // 507 hex digits
        old += keys.back() + "\n";
    }
    old += keys[0] + "\n";
    test::writeFile(path(), old);
    EXPECT_EQ(crashesOf(keys[0]), 2);
    EXPECT_EQ(CrashedEvents::crashesOf(keys[19]), 1);
    EXPECT_GE(fs::file_size(path()), 64u * 1024u);
    crashWith(keys[19], [] { std::raise(SIGSEGV); });

    auto eachLineInOnePage = [this] {
        const std::string text = test::readFile(path());
        std::size_t start = 0;
        for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            if (end > start) {
                EXPECT_EQ(start / 4096, end / 4096) << "a line from " << start << " to " << end;
            }
            start = end + 1;
        }
        EXPECT_EQ(text.find('\0'), std::string::npos);
    };
    eachLineInOnePage();
    EXPECT_EQ(lines().size(), 22u);
    CrashedEvents::resetForTests();
    EXPECT_EQ(crashesOf(keys[19]), 2);
    CrashedEvents::forget(keys[0]);
    eachLineInOnePage();
    EXPECT_EQ(lines().size(), 20u);
    CrashedEvents::resetForTests();
    EXPECT_EQ(crashesOf(keys[0]), 0);
    EXPECT_EQ(CrashedEvents::crashesOf(keys[1]), 1);
    EXPECT_EQ(CrashedEvents::crashesOf(keys[19]), 2);
}

// The record on a file system of its own (a tmpfs mounted by the test) that is then filled to
// the last byte: the crashes are still recorded, read and forgotten, in the space the record
// took when it was opened.
TEST_F(CrashedEventsTest, CrashesAreRecordedOnAFullDisk) {
    const fs::path mountPoint = dir.path() / "disk";
    fs::create_directory(mountPoint);
    test::TmpfsMount disk(mountPoint, 512 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here; the full disk is not tested";
    }
    const std::string record = (mountPoint / "qvserver.crashes").string();
    const std::string key = keyOf("poison");
    CrashedEvents::install(record);
    CrashedEvents::resetForTests();
    disk.leaveFree(0);
    ASSERT_EQ(disk.freeBytes(), 0u);

    crashWith(
        key, [] { std::raise(SIGSEGV); }, record);
    crashWith(
        key, [] { std::raise(SIGABRT); }, record);
    CrashedEvents::install(record);
    EXPECT_EQ(CrashedEvents::crashesOf(key), 2);
    CrashedEvents::forget(key);
    CrashedEvents::resetForTests();
    CrashedEvents::install(record);
    EXPECT_EQ(CrashedEvents::crashesOf(key), 0);
    EXPECT_EQ(disk.freeBytes(), 0u);
}

}  // namespace
}  // namespace veltaro
