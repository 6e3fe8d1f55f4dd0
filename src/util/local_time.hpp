// Local civil time: dates and clock times as the people here read them, in
// the time zone that the TZ environment names (the system's zone without it),
// as everywhere else in the program.
//
// Conversions go through the C library's localtime_r, which knows the zone's
// rules and their history; the zone is looked at again on every call, so a
// changed TZ takes effect at once. Any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::local_time {

using WallTime = std::chrono::system_clock::time_point;
using Date = std::chrono::year_month_day;

// The local calendar date and clock time of an instant.
struct Civil {
  Date date;
  std::chrono::seconds time_of_day{0};  // 0 to 86399
  std::chrono::seconds utc_offset{0};   // local time minus UTC
  std::chrono::weekday weekday() const { return std::chrono::weekday(std::chrono::sys_days(date)); }
};

Civil civil(WallTime t);

// Every moment at which the local clock shows `time_of_day` on `date`, in
// order: most days one; two when the clocks fall back over it (a
// daylight-saving change); when they jump forward over it, the moment of the
// jump, the first at which they show a later time. `time_of_day` may be 24 h
// (the next day's midnight) or more.
std::vector<WallTime> instants_at(Date date, std::chrono::minutes time_of_day);

// The earliest instant at which the local clock shows `time_of_day` on
// `date`, or a later time: the first of instants_at().
WallTime first_at_or_after(Date date, std::chrono::minutes time_of_day);

// The moments in (from, to] at which the zone's offset from UTC changes.
std::vector<WallTime> offset_changes(WallTime from, WallTime to);

// The local midnight that starts `date` (the first moment of that date).
inline WallTime start_of(Date date) {
  return first_at_or_after(date, std::chrono::minutes(0));
}

// "2026-05-01"; the form read by parse_date.
std::string format_date(Date date);
// A date written "YYYY-MM-DD" with a year from 1970 to 9999 and a real day;
// nullopt otherwise.
std::optional<Date> parse_date(std::string_view text);

// Days from `from` to `to` (negative when `to` is earlier).
inline long days_between(Date from, Date to) {
  return (std::chrono::sys_days(to) - std::chrono::sys_days(from)).count();
}
inline Date add_days(Date d, long days) {
  return Date(std::chrono::sys_days(d) + std::chrono::days(days));
}

}  // namespace brisel::local_time
