/*
 * Turns a time-frame code into two 14-digit local timestamps, and also writes and reads such
 * timestamps. forTimeFrame works out both bounds as time_t values, by adding seconds, by stepping
 * back through the local calendar or by parsing custom bounds, and formats them at the end.
 * customBound puts a date in the same digit order from separate request values. Every conversion
 * uses the process's local time zone.
 */
#include "protocol/DateRange.h"

#include "base/VeltaroError.h"
#include "protocol/SearchParameter.h"

#include <cstdio>

namespace veltaro {

namespace {

// A fixed 86400 seconds, so across a daylight saving change a bound moved by kDay lands on a
// different local clock time, unlike one from daysBefore.
constexpr std::time_t kDay = 24 * 60 * 60;

std::tm localParts(std::time_t time) {
    std::tm parts{};
    if (localtime_r(&time, &parts) == nullptr) {
        throw VeltaroError("The time [" + std::to_string(time) + "] cannot be shown in local time.");
    }
    return parts;
}

// mktime brings out-of-range fields back into the calendar; daysBefore and parse both rely on
// that.
std::time_t localTime(std::tm parts) {
    parts.tm_isdst = -1;  // let the calendar decide whether daylight saving applies
    return std::mktime(&parts);
}

// The characters of a UTF-8 text (decoded request values are well-formed): its bytes that
// do not continue a multi-byte sequence.
std::size_t characterCount(const std::string& text) {
    std::size_t count = 0;
    for (char c : text) {
        // Continuation bytes have 10 as their top two bits, so "é" (C3 A9) counts once, for its
        // first byte.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

// `days` calendar days before `now`, at the same time of day.
std::time_t daysBefore(std::time_t now, int days) {
    std::tm parts = localParts(now);
    // This may reach zero or below: 7 days before 5 March gives day -2, which mktime turns into 26
    // February in a common year.
    parts.tm_mday -= days;
    return localTime(parts);
}

}  // namespace

std::optional<DateRange> DateRange::forTimeFrame(const std::string& timeFrame, const std::string& from,
                                                 const std::string& to, std::time_t now) {
    if (timeFrame == "0") {
        return std::nullopt;
    }
    std::time_t lower = now;
    std::time_t upper = now + kDay;
    if (timeFrame == "1") {
        lower = now - kDay;
    } else if (timeFrame == "2") {
        lower = now - 2 * kDay;
    } else if (timeFrame == "3") {
        lower = daysBefore(now, 7);
    } else if (timeFrame == "4") {
        lower = daysBefore(now, 30);
    } else if (timeFrame == "5") {
        lower = daysBefore(now, 90);
    } else if (timeFrame == "6") {
        lower = daysBefore(now, 365);
    } else if (timeFrame == "7" && !from.empty() && !to.empty()) {
        lower = parse(from);
        upper = parse(to);
    }
    return DateRange(format(lower), format(upper));
}

std::string DateRange::customBound(const std::string& prefix, const std::optional<std::string>& year,
                                   const std::optional<std::string>& month,
                                   const std::optional<std::string>& day, const std::string& timeOfDay) {
    // Only the length of the year is checked here. Its number is read last, so a four-character
    // year that is not a number still gives an empty result when the month or day is out of range.
    if (characterCount(SearchParameter::required(year, prefix + "yy")) != 4) {
        return "";
    }
    int monthNumber = SearchParameter::decimal(month, prefix + "mm");
    if (monthNumber < 1 || monthNumber > 12) {
        return "";
    }
    int dayNumber = SearchParameter::decimal(day, prefix + "dd");
    // The day is not checked against the month: 2023, 2 and 31 give 20230231, which parse later
    // rolls over to 3 March 2023.
    if (dayNumber < 1 || dayNumber > 31) {
        return "";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d", SearchParameter::decimal(year, prefix + "yy"),
                  monthNumber, dayNumber);
    return text + timeOfDay;
}

std::string DateRange::format(std::time_t time) {
    std::tm parts = localParts(time);
    char text[32];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 202401. Zero padding keeps
    // each field at a fixed width, which parse needs to cut by position.
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::time_t DateRange::parse(const std::string& time) {
    // The exact length keeps every substr below within the text; whether the pieces are numbers is
    // left to decimal.
    if (time.size() != 14) {
        throw VeltaroError("The time [" + time + "] is not 14 digits long.");
    }
    auto part = [&time](std::size_t position, std::size_t length) {
        return SearchParameter::decimal(time.substr(position, length), "time " + time);
    };
    std::tm parts{};
    parts.tm_year = part(0, 4) - 1900;
    parts.tm_mon = part(4, 2) - 1;
    parts.tm_mday = part(6, 2);
    parts.tm_hour = part(8, 2);
    parts.tm_min = part(10, 2);
    parts.tm_sec = part(12, 2);
    return localTime(parts);
}

}  // namespace veltaro
