// The record of rows in hand at a crash: each case crashes a forked child (a death test, in
// the default style, so that the child writes to this fixture's file) and reads the record
// back as the next start would.
#include "events/CrashedEvents.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <optional>
#include <string>
#include <thread>

namespace veltaro {
namespace {

bool killedBySignal(int status) {
    return WIFSIGNALED(status);
}

class CrashedEventsTest : public ::testing::Test {
  protected:
    void SetUp() override { CrashedEvents::resetForTests(); }
    void TearDown() override { CrashedEvents::resetForTests(); }

    // What a start after the crashes so far reads.
    int crashesOf(const std::string& guid) {
        CrashedEvents::install(path());
        return CrashedEvents::crashesOf(guid);
    }
    std::string path() const { return (dir.path() / "qvserver.crashes").string(); }

    test::TempDir dir{"veltaro-crashes"};
};

TEST_F(CrashedEventsTest, EachCrashWithARowInHandIsRecordedForThatRow) {
    const std::string guid = "it's a \"row\"\n\\ 1";
    for (int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(
            {
                CrashedEvents::install(path());
                CrashedEvents::InHand inHand(guid);
                std::raise(signal);
            },
            killedBySignal, "");
    }
    EXPECT_EQ(crashesOf(guid), 5);
    EXPECT_EQ(CrashedEvents::crashesOf(std::string("another row")), 0);
    EXPECT_EQ(CrashedEvents::crashesOf(std::nullopt), 0);

    CrashedEvents::forget(guid);
    EXPECT_EQ(CrashedEvents::crashesOf(guid), 0);
    CrashedEvents::resetForTests();
    EXPECT_EQ(crashesOf(guid), 0);
}

// Only the thread that holds the row names it: a crash elsewhere, or after the row was let
// go, is not that row's fault.
TEST_F(CrashedEventsTest, CrashesNotOfTheRowInHandLeaveNoRecord) {
    EXPECT_EXIT(
        {
            CrashedEvents::install(path());
            CrashedEvents::InHand inHand(std::string("row"));
            std::thread other([] { std::raise(SIGSEGV); });
            other.join();
        },
        killedBySignal, "");
    EXPECT_EXIT(
        {
            CrashedEvents::install(path());
            { CrashedEvents::InHand inHand(std::string("row")); }
            std::raise(SIGSEGV);
        },
        killedBySignal, "");
    EXPECT_EQ(crashesOf("row"), 0);
}

}  // namespace
}  // namespace veltaro
