// What the owner's terms decide, without I/O or clock: the quota's period at
// a moment, whether the schedule lets sharing run, and whether the terms
// pause sharing now, why, until when, and when that answer may change by
// itself.
//
// Local time is the zone of util/local_time.hpp; across daylight-saving
// changes the windows follow the clock on the wall: a window from 02:30 on a
// night the clocks jump from 02:00 to 03:00 starts at 03:00.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "terms/terms.hpp"

namespace brisel::terms {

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

enum class PauseReason { kQuota, kSchedule, kBattery, kMetered };
// "quota", "schedule", "battery", "metered"
std::string_view to_string(PauseReason r);
// Every reason, for those that list them all (the metrics): one line per reason.
inline constexpr std::array kPauseReasons{PauseReason::kQuota, PauseReason::kSchedule,
                                          PauseReason::kBattery, PauseReason::kMetered};

// What the machine is doing now, as far as the terms care (the platform
// layer watches it).
struct Conditions {
  bool on_battery = false;
  bool metered = false;  // the connection in use costs by the byte or is capped
  bool operator==(const Conditions&) const = default;
};

struct Decision {
  // When several hold: the quota, then the schedule, the battery, a metered
  // connection.
  std::optional<PauseReason> pause;
  std::optional<WallTime> until;  // when sharing may run again; none: not known
  Period period;
  // When the answer may change without more traffic: the period's end or
  // the next change of the schedule, whichever comes first.
  WallTime next_check;
};

// `used` is what was relayed in the current period, both directions. The
// battery and a metered connection pause only while they last, with no
// `until`: nobody knows when the plug or the network comes back.
Decision decide(const Terms& t, std::int64_t used, WallTime now, const Conditions& now_is = {});

}  // namespace brisel::terms
