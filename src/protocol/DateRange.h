#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace veltaro {

// The time frame of a search ("tf") as an inclusive pair of 14-digit local times on
// last_modified. Preset frames reach one day into the future, so a document whose clock
// runs slightly ahead still counts as recent.
class DateRange {
  public:
    DateRange(std::string lower, std::string upper) : lower_(std::move(lower)), upper_(std::move(upper)) {}

    // "0" gives none. "1".."6" reach back 24 h, 48 h, 7, 30, 90 or 365 calendar days from
    // `now`; "7" spans `from`..`to` when both are given; every other case (also "7" with
    // an empty bound) is now .. now + 24 h. The upper bound of the presets is now + 24 h.
    static std::optional<DateRange> forTimeFrame(const std::string& timeFrame, const std::string& from,
                                                 const std::string& to, std::time_t now);

    // The first or last second of a custom-range day, as the request gives it: `year` must be
    // exactly 4 characters, `month` 1..12 and `day` 1..31, checked in this order; the month is
    // read only when the year passes, the day only when the month does. Empty when a check
    // fails; throws when a value that is read is missing or not a decimal number. `prefix`
    // ("f_" or "t_") names the parameters in the messages.
    static std::string customBound(const std::string& prefix, const std::optional<std::string>& year,
                                   const std::optional<std::string>& month,
                                   const std::optional<std::string>& day, const std::string& timeOfDay);

    // A time as 14 digits in local time: year (4), month, day, hour 00-23, minute, second.
    static std::string format(std::time_t time);
    // The local time that a 14-digit text names; out-of-range parts roll over into the
    // next unit, as a lenient calendar does (day 31 of month 2 is early March).
    static std::time_t parse(const std::string& time);

    const std::string& lower() const { return lower_; }
    const std::string& upper() const { return upper_; }

  private:
    std::string lower_;
    std::string upper_;
};

}  // namespace veltaro
