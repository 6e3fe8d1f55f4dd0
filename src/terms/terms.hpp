// The owner's terms for sharing as one value, and the range of each term:
// bandwidth caps, a data quota per period, and a weekly schedule.
//
// - Caps: toward the hub ("up") and from it ("down"), in Mbit/s over all
//   relayed traffic together; 0 means none.
// - Quota: GB (10^9 bytes) relayed per period, both directions counted; 0
//   means none. A period is a calendar month starting on a chosen day (a day
//   a month lacks means its last day), or a run of N days counted from a
//   date. Periods start at local midnight.
// - Schedule: when it is on, sharing runs only inside its windows, in local
//   time. A window names days of the week and a clock time from and to; a
//   window that ends at or before its start runs past midnight into the next
//   day ("22:00" to "06:00"; "08:00" to "08:00" is a whole day from 08:00).
// - The machine's conditions: sharing pauses while the machine runs on
//   battery (off unless chosen) and while its connection is metered (on
//   unless turned off).
//
// What the terms decide (pause or share, until when) is in decide.hpp; their
// JSON, in the settings file and in the control API, in terms_json.hpp.
// Nothing here does I/O or reads a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/json/value.hpp>

#include "util/local_time.hpp"

namespace brisel::terms {

using WallTime = std::chrono::system_clock::time_point;

// A schedule window. Days are bits, Monday bit 0 to Sunday bit 6 (in JSON,
// ISO numbers: 1 Monday to 7 Sunday).
struct Window {
  std::uint8_t days = 0;
  int from = 0;  // minutes after midnight, 0 to 1439
  int to = 0;    // 1 to 1440; at or before `from`: on the next day
  bool operator==(const Window&) const = default;
};

enum class PeriodKind { kMonth, kDays };

// The terms; a default value is no cap, no quota, no schedule, sharing on
// battery, and a pause on a metered connection.
struct Terms {
  double cap_up_mbps = 0;
  double cap_down_mbps = 0;
  double quota_gb = 0;
  PeriodKind period = PeriodKind::kMonth;
  int start_day = 1;        // kMonth: the day of the month a period starts, 1 to 31
  int every_days = 30;      // kDays: the length of a period, 1 to 366
  local_time::Date from{};  // kDays: the first day of a period (not ok(): 1970-01-01)
  bool schedule_on = false;
  std::vector<Window> windows;
  bool pause_on_battery = false;
  bool pause_on_metered = true;
  bool operator==(const Terms&) const = default;
};

// ---- the range of each term ----
//
// One rule for each term, wherever the value comes from: a change (apply) is
// refused with the term's error when a value breaks it; the settings file
// (terms_json.hpp) reads such a value as the term's default, keeping the
// rest.

inline constexpr double kMinCapMbps = 0.1;        // 12 500 bytes a second
inline constexpr double kMaxCapMbps = 100'000;    // 100 Gbit/s
inline constexpr double kMaxQuotaGB = 1'000'000;  // 1 PB a period
inline constexpr int kMaxStartDay = 31;
inline constexpr int kMaxEveryDays = 366;
inline constexpr std::size_t kMaxWindows = 14;

// A cap is 0 (none) or kMinCapMbps to kMaxCapMbps: a smaller one could not
// be honoured (it would round to no bytes at all).
bool cap_in_range(double mbps);
// 0 (none) to kMaxQuotaGB.
bool quota_in_range(double gb);
// "month" or "days"; nullopt for any other name.
std::optional<PeriodKind> period_named(std::string_view name);
// 1 to kMaxStartDay.
bool start_day_in_range(std::int64_t day);
// 1 to kMaxEveryDays.
bool every_days_in_range(std::int64_t days);
// A window's JSON form is read by read_window (terms_json.hpp); a schedule
// has at most kMaxWindows, and is not on without one.

// A cap in bytes per second: 0 for none (0 or less); a positive cap below
// kMinCapMbps counts as kMinCapMbps, never as none.
std::int64_t cap_bytes_per_second(double mbps);
// The quota in bytes (0 for none).
std::int64_t quota_bytes(const Terms& t);

// "HH:MM" (00:00 to 23:59, and "24:00" where `end` allows it) as minutes;
// nullopt for anything else.
std::optional<int> parse_clock(std::string_view text, bool end);
std::string format_clock(int minutes);

// The days of a window as ISO numbers, in order.
std::vector<int> iso_days(std::uint8_t days);

// ---- changes ----

// A change of the terms, as the owner asks for it: what it names replaces
// what is there, the rest stays. `windows`, when given, is the schedule's
// windows as JSON (an array of read_window's form).
struct Change {
  std::optional<double> cap_up_mbps;
  std::optional<double> cap_down_mbps;
  std::optional<double> quota_gb;
  std::optional<std::string> period;  // "month" or "days"
  std::optional<std::int64_t> start_day;
  std::optional<std::int64_t> every_days;
  std::optional<bool> schedule_on;
  std::optional<boost::json::value> windows;
  std::optional<bool> pause_on_battery;
  std::optional<bool> pause_on_metered;
};

// Why a change is refused; message() is the code the control API answers.
enum class Errc {
  kBadCap = 1,   // "bad_cap": a cap out of its range
  kBadQuota,     // "bad_quota": a quota out of its range
  kBadPeriod,    // "bad_period": an unknown period, a start day or a length
                 // out of its range
  kBadSchedule,  // "bad_schedule": a window that does not read, more than
                 // kMaxWindows, or a schedule turned on without a window
};
const std::error_category& category();
inline std::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), category()};
}

// Applies `c` to `t`, checking every value against its term's range; on an
// error `t` is left as it was. Runs of N days count from `today` when they
// are chosen anew or their length changes.
std::error_code apply(const Change& c, Terms& t, local_time::Date today);

}  // namespace brisel::terms

template <>
struct std::is_error_code_enum<brisel::terms::Errc> : std::true_type {};
