#pragma once

#include "base/VeltaroError.h"

#include <chrono>
#include <string>
#include <string_view>

namespace veltaro {

// One configuration key: where it may come from, whether it must be there, its default, its
// range and what it means. The README's settings table shows the same rows (a test checks it).
struct Setting {
    enum class Source {
        File,        // the configuration file (a `settings` row of the same name still wins)
        Table,       // the `settings` table only
        FileOrTable  // either; a `settings` row wins
    };
    enum class Need {
        Required,            // must be there and not empty (the file's keys are checked at
                             // start, the table's where they are read)
        RequiredMayBeEmpty,  // must be there, may be empty
        Optional             // the default stands in when absent or NULL
    };
    // What a reader does with an optional number outside its range.
    enum class BadValue {
        Warn,  // logs "The setting [key] holds [value], which is not <unit> from <min> to <max>;
               // <default> is used." and goes on with the default
        Fail   // fails with the number reader's error (a start failure)
    };

    std::string_view key;
    Source source;
    Need need;
    // Optional numbers: a whole number from min to max (no sign), `fallback` when absent.
    bool number;
    long long fallback;
    long long min;
    long long max;
    BadValue badValue;
    std::string_view unit;  // of a number, for the WARN: "a number of milliseconds"
    std::string_view meaning;

    // The kinds of entry, for a table that reads as a list.
    static constexpr Setting required(std::string_view key, Source source, std::string_view meaning,
                                      Need need = Need::Required) {
        return {key, source, need, false, 0, 0, 0, BadValue::Fail, "", meaning};
    }
    // An optional text; its default is the empty text.
    static constexpr Setting optionalText(std::string_view key, std::string_view meaning) {
        return {key, Source::FileOrTable, Need::Optional, false, 0, 0, 0, BadValue::Fail, "", meaning};
    }
    static constexpr Setting optionalNumber(std::string_view key, long long fallback, long long min,
                                            long long max, BadValue badValue, std::string_view unit,
                                            std::string_view meaning) {
        return {key, Source::FileOrTable, Need::Optional, true, fallback, min, max, badValue, unit, meaning};
    }
};

// The settings table and its readers. A new setting is one entry of kTable and one reader call
// (number, milliseconds or text) where it is used, plus its README row and its test.
class Settings {
  public:
    using S = Setting;
    static constexpr const char* kMilliseconds = "a number of milliseconds";

    // Keys the file must hold come first, in the order their absence is reported.
    static constexpr Setting kTable[] = {
        S::required("db.host", S::Source::File, "database host, optionally `host:port`"),
        S::required("db.user", S::Source::File, "database user"),
        S::required("db.password", S::Source::File, "database password", S::Need::RequiredMayBeEmpty),
        S::required("db.name", S::Source::File, "database name"),
        S::required("qvserver.host", S::Source::File,
                    "host by which the server reaches its own control port"),
        S::required("qvserver.port", S::Source::File, "TCP port of the control protocol, in decimal"),
        S::optionalText("qvserver.listen_address",
                        "the one local IP address to listen on; empty: every interface"),
        S::optionalText("qvserver.allowed_peers", "addresses and networks that may connect; empty: everyone"),
        S::required("directory.logs", S::Source::Table, "directory of the daily rolling log"),
        S::required("directory.search_index", S::Source::Table, "directory of the search index"),
        S::required("directory.backups", S::Source::Table, "where backup archives are written and read"),
        S::required("directory.attachments", S::Source::Table, "the lesson attachments"),
        S::optionalNumber("queue.pause_ms", 500, 0, 600000, S::BadValue::Warn, kMilliseconds,
                          "pause after each handled event, before its row is deleted"),
        S::optionalNumber("qvserver.linger_ms", 100, 0, 600000, S::BadValue::Warn, kMilliseconds,
                          "delay between an answer and the close of its connection"),
        S::optionalNumber("qvserver.max_connections", 1024, 1, 999999999, S::BadValue::Fail, "",
                          "bound on open client connections"),
        S::optionalNumber("qvserver.request_deadline_ms", 60000, 0, 600000, S::BadValue::Warn, kMilliseconds,
                          "time from a request's first byte until it must be complete"),
        S::optionalNumber("db.request_timeout_ms", 3000, 1, 600000, S::BadValue::Warn, kMilliseconds,
                          "how long a request worker waits for the database"),
        S::optionalNumber("rebuild.threads", 0, 0, 64, S::BadValue::Warn, "a number of threads",
                          "threads that convert and analyse a whole rebuild's documents; 0: the CPUs "
                          "the process may use, at most 8"),
        S::optionalText("qvserver.role", "`indexer` (empty: the same) or `replica`"),
        S::optionalText("replication.snapshot_dir",
                        "indexer: where each commit's snapshot is linked; empty: no snapshots"),
        S::optionalNumber("replication.keep_snapshots", 3, 1, 1000, S::BadValue::Warn,
                          "a number of snapshots", "indexer: the newest snapshots kept"),
        S::optionalText("replication.source", "replica: the rsync source of the indexer's snapshots"),
        S::optionalNumber("replication.pull_seconds", 5, 1, 86400, S::BadValue::Warn, "a number of seconds",
                          "replica: the pause between two pulls"),
    };

    // The declaration of `key`; a key that is not declared is a fault of the caller (and a
    // compile-time error where the lookup is a constant expression).
    static constexpr const Setting& declared(std::string_view key) {
        for (const Setting& setting : kTable) {
            if (setting.key == key) {
                return setting;
            }
        }
        throw VeltaroError("The setting [" + std::string(key) + "] is not declared.");
    }

    // An optional number: its value, its default when absent or NULL, and for a value that is
    // not a whole number in range the WARN and the default, or the failure (see BadValue).
    static long long number(std::string_view key);
    static std::chrono::milliseconds milliseconds(std::string_view key);
    // Throws the number reader's error when an optional number that is present is not a whole
    // number in its range, whatever its BadValue (the configuration check reports it).
    static void checkNumber(const Setting& setting);
    // A text: for an optional key its default when absent or NULL; a required key that is
    // absent fails with "[" + key + "] : No such configuration variable.".
    static std::string text(std::string_view key);
};

}  // namespace veltaro
