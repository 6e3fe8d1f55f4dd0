#include "terms/decide.hpp"

#include <algorithm>

namespace brisel::terms {
namespace {

using namespace std::chrono;
using local_time::Date;

// Monday 0 to Sunday 6.
int day_index(weekday wd) {
  return static_cast<int>(wd.iso_encoding()) - 1;
}

bool has_day(const Window& w, int day) {
  return ((w.days >> day) & 1) != 0;
}

bool covers(const Window& w, int day, int minute) {
  if (w.from < w.to) return has_day(w, day) && minute >= w.from && minute < w.to;
  // Past midnight: the evening of its own days and the morning after.
  return (has_day(w, day) && minute >= w.from) || (has_day(w, (day + 6) % 7) && minute < w.to);
}

// `date`'s day `day` of its month, or its last day when the month is shorter.
Date day_in(year_month ym, int day) {
  const unsigned last =
      static_cast<unsigned>(year_month_day_last(ym.year(), month_day_last(ym.month())).day());
  return Date(ym.year(), ym.month(), std::chrono::day(std::min(static_cast<unsigned>(day), last)));
}

long floor_div(long a, long b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// The first moment at or after `at` at which the schedule lets sharing run.
std::optional<WallTime> schedule_resumes(const Terms& t, WallTime at) {
  if (schedule_allows(t, at)) return at;
  std::optional<WallTime> x = at;
  // Every window with a day recurs within a week: a few dozen steps at most.
  for (int i = 0; i < 64; ++i) {
    x = next_schedule_change(t, *x);
    if (!x) return std::nullopt;
    if (schedule_allows(t, *x)) return x;
  }
  return std::nullopt;
}

}  // namespace

Period period_at(const Terms& t, WallTime now) {
  const Date today = local_time::civil(now).date;
  Period p;
  if (t.period == PeriodKind::kMonth) {
    const int day = std::clamp(t.start_day, 1, kMaxStartDay);
    const year_month ym = today.year() / today.month();
    p.first = day_in(ym, day);
    if (sys_days(today) < sys_days(p.first)) p.first = day_in(ym - months(1), day);
    p.next = day_in(p.first.year() / p.first.month() + months(1), day);
  } else {
    const Date anchor = t.from.ok() ? t.from : Date(1970y / January / 1);
    const long n = std::clamp(t.every_days, 1, kMaxEveryDays);
    const long k = floor_div(local_time::days_between(anchor, today), n);
    p.first = local_time::add_days(anchor, k * n);
    p.next = local_time::add_days(p.first, n);
  }
  p.starts = local_time::start_of(p.first);
  p.ends = local_time::start_of(p.next);
  return p;
}

bool schedule_allows(const Terms& t, WallTime at) {
  if (!t.schedule_on) return true;
  const local_time::Civil c = local_time::civil(at);
  const int day = day_index(c.weekday());
  const int minute = static_cast<int>(c.time_of_day.count() / 60);
  return std::any_of(t.windows.begin(), t.windows.end(),
                     [&](const Window& w) { return covers(w, day, minute); });
}

std::optional<WallTime> next_schedule_change(const Terms& t, WallTime after) {
  if (!t.schedule_on || t.windows.empty()) return std::nullopt;
  const Date today = local_time::civil(after).date;
  std::optional<WallTime> best;
  const auto consider = [&](WallTime x) {
    if (x > after && (!best || x < *best)) best = x;
  };
  // From yesterday (a window past midnight ends today) to a week ahead:
  // every moment the clock shows a window's start or end (twice when the
  // clocks fall back over it) ...
  for (long k = -1; k <= 8; ++k) {
    const Date d = local_time::add_days(today, k);
    const int day = day_index(weekday(sys_days(d)));
    for (const Window& w : t.windows) {
      if (!has_day(w, day)) continue;
      for (const WallTime x : local_time::instants_at(d, minutes(w.from))) consider(x);
      const Date end_day = w.from < w.to ? d : local_time::add_days(d, 1);
      for (const WallTime x : local_time::instants_at(end_day, minutes(w.to))) consider(x);
    }
  }
  // ... and every change of the clocks, which may move it into or out of a
  // window without passing either.
  for (const WallTime x : local_time::offset_changes(after, after + days(9))) consider(x);
  return best;
}

std::string_view to_string(PauseReason r) {
  switch (r) {
    case PauseReason::kQuota:
      return "quota";
    case PauseReason::kSchedule:
      return "schedule";
    case PauseReason::kBattery:
      return "battery";
    case PauseReason::kMetered:
      return "metered";
  }
  return "quota";
}

Decision decide(const Terms& t, std::int64_t used, WallTime now, const Conditions& now_is) {
  Decision d;
  d.period = period_at(t, now);
  const std::int64_t quota = quota_bytes(t);
  const bool quota_reached = quota > 0 && used >= quota;
  if (quota_reached) {
    d.pause = PauseReason::kQuota;
    // A new period starts with nothing used; then only the schedule holds it back.
    d.until = schedule_resumes(t, d.period.ends);
  } else if (!schedule_allows(t, now)) {
    d.pause = PauseReason::kSchedule;
    d.until = schedule_resumes(t, now);
  } else if (t.pause_on_battery && now_is.on_battery) {
    d.pause = PauseReason::kBattery;
  } else if (t.pause_on_metered && now_is.metered) {
    d.pause = PauseReason::kMetered;
  }
  d.next_check = d.period.ends;
  if (const auto change = next_schedule_change(t, now))
    d.next_check = std::min(d.next_check, *change);
  return d;
}

}  // namespace brisel::terms
