// The owner's terms for sharing, and what they decide, without I/O or clock:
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
//
// Local time is the zone of util/local_time.hpp; across daylight-saving
// changes the windows follow the clock on the wall: a window from 02:30 on a
// night the clocks jump from 02:00 to 03:00 starts at 03:00.
//
// `decide` says whether the terms pause sharing now, why, until when, and
// when its answer may change by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/json.hpp"
#include "util/local_time.hpp"

namespace brisel::app::terms {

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
  bool operator==(const Terms&) const = default;
};

// What is accepted. A cap is 0 (none) or at least kMinCapMbps: a smaller one
// could not be honoured (it would round to no bytes at all).
inline constexpr double kMinCapMbps = 0.1;        // 12 500 bytes a second
inline constexpr double kMaxCapMbps = 100'000;    // 100 Gbit/s
inline constexpr double kMaxQuotaGB = 1'000'000;  // 1 PB a period
inline constexpr int kMaxEveryDays = 366;
inline constexpr std::size_t kMaxWindows = 14;

// A cap in bytes per second: 0 for none (0 or less); a positive cap below
// kMinCapMbps (a settings file may hold one) counts as kMinCapMbps, never as none.
std::int64_t cap_bytes_per_second(double mbps);
// The quota in bytes (0 for none).
std::int64_t quota_bytes(const Terms& t);

// "HH:MM" (00:00 to 23:59, and "24:00" where `end` allows it) as minutes;
// nullopt for anything else.
std::optional<int> parse_clock(std::string_view text, bool end);
std::string format_clock(int minutes);

// The days of a window as ISO numbers, in order, and back (nullopt for a
// number out of 1 to 7, or none at all).
std::vector<int> iso_days(std::uint8_t days);

// A window as JSON: {"days":[1,...],"from":"HH:MM","to":"HH:MM"}, names
// matched leniently; nullopt when it is not one (no day, a day out of 1 to
// 7, a time that is not a clock time).
std::optional<Window> read_window(const boost::json::value& v);
void write_window(json::Writer& w, const Window& win);

// A change of the terms: what it names replaces what is there, the rest
// stays. `windows`, when given, is the schedule's windows as JSON (an array
// of read_window's form).
struct Change {
  std::optional<double> cap_up_mbps;
  std::optional<double> cap_down_mbps;
  std::optional<double> quota_gb;
  std::optional<std::string> period;  // "month" or "days"
  std::optional<std::int64_t> start_day;
  std::optional<std::int64_t> every_days;
  std::optional<bool> schedule_on;
  std::optional<boost::json::value> windows;
};

// Why a change is refused; message() is the code the control API answers.
enum class Errc {
  kBadCap = 1,   // "bad_cap": a cap other than 0 or kMinCapMbps to kMaxCapMbps
  kBadQuota,     // "bad_quota": a quota below 0 or above kMaxQuotaGB
  kBadPeriod,    // "bad_period": not "month" or "days", a start day out of 1
                 // to 31, a length out of 1 to kMaxEveryDays
  kBadSchedule,  // "bad_schedule": a window that does not read, more than
                 // kMaxWindows, or a schedule turned on without a window
};
const std::error_category& category();
inline std::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), category()};
}

// Applies `c` to `t`, checking every value; on an error `t` is left as it
// was. Runs of N days count from `today` when they are chosen anew or their
// length changes.
std::error_code apply(const Change& c, Terms& t, local_time::Date today);

struct Period {
  local_time::Date first;  // its first day
  local_time::Date next;   // the first day of the next period
  WallTime starts;         // local midnight of `first`
  WallTime ends;           // local midnight of `next`
};
Period period_at(const Terms& t, WallTime now);

// Whether the schedule lets sharing run at `t` (always, when it is off).
bool schedule_allows(const Terms& t, WallTime at);
// The first moment after `t` at which a window starts or ends; nullopt with
// the schedule off or without windows.
std::optional<WallTime> next_schedule_change(const Terms& t, WallTime after);

enum class PauseReason { kQuota, kSchedule };
std::string_view to_string(PauseReason r);  // "quota", "schedule"

struct Decision {
  std::optional<PauseReason> pause;  // the quota wins when both hold
  std::optional<WallTime> until;     // when sharing may run again; none: not known
  Period period;
  // When the answer may change without more traffic: the period's end or
  // the next change of the schedule, whichever comes first.
  WallTime next_check;
};

// `used` is what was relayed in the current period, both directions.
Decision decide(const Terms& t, std::int64_t used, WallTime now);

}  // namespace brisel::app::terms

template <>
struct std::is_error_code_enum<brisel::app::terms::Errc> : std::true_type {};
