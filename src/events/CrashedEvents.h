#pragma once

#include <optional>
#include <string>

namespace veltaro {

class SqlQuery;

// Which queue row the event worker had in hand when the process died of a fatal signal
// (SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL) that the process raised itself, so that a row
// whose handling crashes the server does not stop the queue for ever. A signal that another
// process sent (`kill -SEGV`, sigqueue, tgkill from outside) is no fault of the row and is not
// recorded; a fault of the kernel's and the process's own raise() or abort() are. An outside
// SIGKILL or a power loss leaves no record either, so such a row is taken again as always.
//
// The record is the file `qvserver.crashes` in the log folder; backups leave it out, so that a
// restored installation does not inherit this one's crashes. It holds one line per crash, the
// row's key (keyOf), and is padded with empty lines to a size taken when it is opened (at
// least 64 KiB), so the line the signal handler writes, with one pwrite(2) of bytes prepared
// beforehand (async-signal-safe), lands in space the file already has: it is written also
// when the disk is full. No line crosses a 4 KiB page, and every rewrite blanks the old lines
// before it writes the new ones, so a process killed in the middle of one may lose a crash
// but never adds one.
//
// install runs once at start, before the first event task; the rest runs on the event worker.
class CrashedEvents {
  public:
    // Crashes of one row after which it is deleted without being handled again.
    static constexpr int kCrashesToDrop = 2;

    // Opens (creates) the record at `path`, reads the crashes recorded so far, makes room for
    // one more line and installs the signal handlers. Throws VeltaroError when the file
    // cannot be opened; a record without room for another line (a full disk) is kept as it
    // is, with a WARN.
    static void install(const std::string& path);

    // The row's key in the record: its GUID in hex, or for a row without a GUID "null", its
    // ENTRY_DATE_TIME in hex ("-" for none) and a hash of its type and message (the oldest
    // such row is the one the task reads and deletes). "" for a row that cannot be recorded
    // (a GUID longer than 255 bytes).
    static std::string keyOf(const std::optional<std::string>& guid,
                             const std::optional<std::string>& eventType,
                             const std::optional<std::string>& message,
                             const std::optional<std::string>& entryDateTime);

    // Crashes recorded for the row `key` (0 for "" or before install).
    static int crashesOf(const std::string& key);
    // Drops the records of `key` (its row has left the queue).
    static void forget(const std::string& key);
    // Drops the records of rows that are no longer in process_events_queue (deleted from
    // outside, or while the record could not be rewritten). Asks the database only once
    // after each install, and only when something is recorded.
    static void forgetRowsNotQueued(SqlQuery& connection);

    // While one lives, a fatal signal on this thread records `key` as the row in hand.
    class InHand {
      public:
        explicit InHand(const std::string& key);
        ~InHand();
        InHand(const InHand&) = delete;
        InHand& operator=(const InHand&) = delete;
    };

    // Tests only: forgets the record file and what was read from it (the handlers stay).
    static void resetForTests();
};

}  // namespace veltaro
