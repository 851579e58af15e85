/*
 * Checks the two faces of RebuildProgress: the text it makes from a snapshot, and the counting
 * behind the snapshot. The first test fills snapshots by hand, so elapsed time is an input and the
 * lines are exact. The second drives a live object through start, counting and finish while
 * another thread reads it, and captures the log to see when a line is written.
 */
#include "events/RebuildProgress.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

TEST(RebuildProgressTest, LinesGiveCountsRateAndTimeLeft) {
    struct Case {
        // Counts are unsigned, so a done count above its total would wrap to a huge remainder if
        // simply subtracted; the 12 of 10 case guards this.
        std::uint64_t lessons, lessonsTotal, comments, commentsTotal;
        double seconds;
        std::string progress, end;
    };
    // Rate and time left pool lessons with comments. In the second case 1200 + 3100 = 4300
    // documents in 40 s give 107.5/s; the 4655 + 11589 = 16244 left then take about 151 s, or 2
    // min 31 s. With nothing done there is no rate to divide by, hence "not known yet".
    const Case cases[] = {
        {0, 5855, 0, 14689, 0.0,
         "Rebuild progress: 0 of 5855 lessons and 0 of 14689 comments done, 0.0 documents/s, time left not "
         "known "
         "yet.",
         "Rebuild done: 0 of 5855 lessons and 0 of 14689 comments in 0 s, 0.0 documents/s."},
        {1200, 5855, 3100, 14689, 40.0,
         "Rebuild progress: 1200 of 5855 lessons and 3100 of 14689 comments done, 107.5 documents/s, about 2 "
         "min "
         "31 s left.",
         "Rebuild done: 1200 of 5855 lessons and 3100 of 14689 comments in 40 s, 107.5 documents/s."},
        {100, 100000, 0, 0, 10.0,
         "Rebuild progress: 100 of 100000 lessons and 0 of 0 comments done, 10.0 documents/s, about 2 h 46 "
         "min 30 "
         "s left.",
         "Rebuild done: 100 of 100000 lessons and 0 of 0 comments in 10 s, 10.0 documents/s."},
        // More done than counted before the start (rows added meanwhile): nothing is left.
        {12, 10, 0, 0, 2.0,
         "Rebuild progress: 12 of 10 lessons and 0 of 0 comments done, 6.0 documents/s, about 0 s left.",
         "Rebuild done: 12 of 10 lessons and 0 of 0 comments in 2 s, 6.0 documents/s."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progress);
        RebuildProgress::Snapshot s;
        s.what = "profile 3";
        s.lessonsDone = c.lessons;
        s.lessonsTotal = c.lessonsTotal;
        s.commentsDone = c.comments;
        s.commentsTotal = c.commentsTotal;
        s.seconds = c.seconds;
        EXPECT_EQ(RebuildProgress::progressLine(s), c.progress);
        EXPECT_EQ(RebuildProgress::endLine(s, true), c.end);
        // "Rebuild done: " is 14 characters, so a stopped rebuild must report the same counts,
        // time and rate after its own prefix.
        EXPECT_EQ(RebuildProgress::endLine(s, false), "Rebuild stopped: " + c.end.substr(14));
    }
}

TEST(RebuildProgressTest, SnapshotsFollowTheRebuildFromAnyThread) {
    RebuildProgress progress;
    EXPECT_FALSE(progress.snapshot().running);
    EXPECT_TRUE(progress.snapshot().what.empty());

    test::LogCapture log;
    progress.start("all profiles", 2000, 0);
    // Adds to the totals given to start, making 2000 comments expected. It runs before the reader
    // starts, so the reader can demand a constant lesson total.
    progress.addTotals(0, 2000);
    std::thread reader([&] {
        for (int i = 0; i < 1000; ++i) {
            const RebuildProgress::Snapshot s = progress.snapshot();
            ASSERT_LE(s.lessonsDone, 2000u);
            ASSERT_EQ(s.lessonsTotal, 2000u);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        progress.lessonDone();
        progress.commentDone();
    }
    // A failure has its own counter and leaves the done counts alone.
    progress.failed();
    reader.join();
    RebuildProgress::Snapshot running = progress.snapshot();
    EXPECT_TRUE(running.running);
    EXPECT_EQ(running.what, "all profiles");
    EXPECT_EQ(running.commentsTotal, 2000u);
    EXPECT_EQ(running.commentsDone, 2000u);
    EXPECT_EQ(running.failures, 1u);
    EXPECT_TRUE(log.lines().empty());  // nothing logged before 10 seconds have passed

    progress.finish(true);
    const RebuildProgress::Snapshot ended = progress.snapshot();
    EXPECT_FALSE(ended.running);
    EXPECT_EQ(ended.lessonsDone, 2000u);
    ASSERT_EQ(log.lines().size(), 1u);
    // Compares only the beginning, since the seconds and rate that follow depend on the machine.
    EXPECT_EQ(
        log.lines()[0].rfind("INFO Rebuild done: 2000 of 2000 lessons and 2000 of 2000 comments in ", 0), 0u);
    progress.finish(true);  // a second end changes nothing
    EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace veltaro
