#pragma once

#include <optional>
#include <string>

namespace veltaro {

// Which queue row the event worker had in hand when the process died of a fatal signal
// (SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL), so that a row whose handling crashes the
// server does not stop the queue for ever. The record is one line per crash, the row's GUID in
// hex, appended by the signal handler to a file opened at start; the handler only writes
// bytes prepared beforehand (async-signal-safe). An outside SIGKILL or a power loss leaves no
// record, so such a row is taken again as always.
//
// install runs once at start, before the first event task; the rest runs on the event worker.
class CrashedEvents {
  public:
    // Crashes of one row after which it is deleted without being handled again.
    static constexpr int kCrashesToDrop = 2;

    // Opens (creates) the record at `path`, reads the crashes recorded so far and installs
    // the signal handlers. Throws VeltaroError when the file cannot be opened.
    static void install(const std::string& path);

    // Crashes recorded for the row `guid` (0 for a NULL GUID or before install).
    static int crashesOf(const std::optional<std::string>& guid);
    // Drops the records of `guid` (its row has left the queue).
    static void forget(const std::optional<std::string>& guid);

    // While one lives, a fatal signal on this thread records `guid` as the row in hand.
    class InHand {
      public:
        explicit InHand(const std::optional<std::string>& guid);
        ~InHand();
        InHand(const InHand&) = delete;
        InHand& operator=(const InHand&) = delete;
    };

    // Tests only: forgets the record file and what was read from it (the handlers stay).
    static void resetForTests();
};

}  // namespace veltaro
