/*
 * Turns the owner's terms, the bytes used and a wall time into a decision on whether sharing must
 * pause. decide() finds the current period, compares the usage with the quota, and asks the
 * schedule only when the quota leaves sharing open. Both kinds of pause get their end from
 * schedule_resumes(), which steps from one schedule boundary to the next and asks
 * schedule_allows() again at each. Changes come in through apply(), which edits a copy and hands
 * it over only when every check passes. No terms are kept between calls: the caller passes them
 * in.
 */
#include "app/sharing_terms.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace brisel::app::terms {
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

// `day` is 0 to 6 and `minute` counts from local midnight; the start is inside the window, the end
// is not. For Monday 22:00 to 06:00 (1320 to 360), Tuesday 05:00 is minute 300: Tuesday's own bit
// is not set, but (1 + 6) % 7 = 0 finds Monday's and 300 < 360, so it is covered.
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

// Rounds down where C++ division rounds toward zero, so that dates before the anchor fall into the
// right period: -1 / 30 gives -1 here, not 0, while -30 / 30 stays -1.
long floor_div(long a, long b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// The first moment at or after `at` at which the schedule lets sharing run.
std::optional<WallTime> schedule_resumes(const Terms& t, WallTime at) {
  if (schedule_allows(t, at)) return at;
  std::optional<WallTime> x = at;
  // Every window with a day recurs within a week: a few dozen steps at most.
  for (int i = 0; i < 64; ++i) {
    // A boundary need not open the schedule: it may be a window's end or a change of the clocks.
    // Each result is strictly later than the last, so the search moves forward.
    x = next_schedule_change(t, *x);
    if (!x) return std::nullopt;
    if (schedule_allows(t, *x)) return x;
  }
  return std::nullopt;
}

}  // namespace

std::int64_t cap_bytes_per_second(double mbps) {
  // Written as a negated comparison so that NaN, too, counts as no cap.
  if (!(mbps > 0)) return 0;
  // Mbit to bytes: 0.05 is raised to 0.1, which gives 0.1 * 1e6 / 8 = 12500.
  return std::llround(std::clamp(mbps, kMinCapMbps, kMaxCapMbps) * 1e6 / 8);
}

std::int64_t quota_bytes(const Terms& t) {
  if (!(t.quota_gb > 0)) return 0;
  // At least one byte: a tiny positive quota would otherwise round to 0, which means no quota.
  return std::max<std::int64_t>(1, std::llround(std::min(t.quota_gb, kMaxQuotaGB) * 1e9));
}

std::optional<int> parse_clock(std::string_view text, bool end) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (const std::size_t i : {0, 1, 3, 4}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const int h = (text[0] - '0') * 10 + (text[1] - '0');
  const int m = (text[3] - '0') * 10 + (text[4] - '0');
  // 24:00 passes only as an end and only with zero minutes; 24:01 is refused either way.
  if (m > 59 || h > 24 || (h == 24 && (m != 0 || !end))) return std::nullopt;
  return h * 60 + m;
}

std::string format_clock(int minutes) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", (minutes / 60) % 100, minutes % 60);
  return buf;
}

const std::error_category& category() {
  struct Category final : std::error_category {
    const char* name() const noexcept override { return "brisel.terms"; }
    std::string message(int ev) const override {
      switch (static_cast<Errc>(ev)) {
        case Errc::kBadCap:
          return "bad_cap";
        case Errc::kBadQuota:
          return "bad_quota";
        case Errc::kBadPeriod:
          return "bad_period";
        case Errc::kBadSchedule:
          return "bad_schedule";
      }
      return "bad_terms";
    }
  };
  // One instance for the whole process, because std::error_code compares categories by address.
  static const Category kCategory;
  return kCategory;
}

std::optional<Window> read_window(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  const auto* days = json::member(o, "days");
  std::string from;
  std::string to;
  if (days == nullptr || !days->is_array() || !json::read_string(o, "from", from) ||
      !json::read_string(o, "to", to)) {
    return std::nullopt;
  }
  Window w;
  for (const auto& d : days->get_array()) {
    if (!d.is_int64() || d.get_int64() < 1 || d.get_int64() > 7) return std::nullopt;
    // Day n sets bit n - 1, so [1,3] becomes 0b101 = 5; a day named twice changes nothing.
    w.days |= static_cast<std::uint8_t>(1u << (d.get_int64() - 1));
  }
  const auto f = parse_clock(from, false);
  const auto t = parse_clock(to, true);
  if (w.days == 0 || !f || !t) return std::nullopt;
  w.from = *f;
  // Ending at midnight is ending at 24:00, whichever way it is written.
  w.to = *t == 0 ? 1440 : *t;
  return w;
}

void write_window(json::Writer& w, const Window& win) {
  w.begin_object();
  w.key("days").begin_array();
  for (const int d : iso_days(win.days)) w.integer(d);
  w.end_array();
  w.key("from").string(format_clock(win.from));
  // An end of 1440 is written as "24:00", which read_window() takes back as 1440.
  w.key("to").string(format_clock(win.to));
  w.end_object();
}

std::error_code apply(const Change& c, Terms& t, local_time::Date today) {
  // All edits go to this copy, so an early return leaves `t` as it was even when earlier fields of
  // the change were valid.
  Terms next = t;
  const auto in = [](double v, double max) { return v >= 0 && v <= max; };
  if (c.cap_up_mbps) next.cap_up_mbps = *c.cap_up_mbps;
  if (c.cap_down_mbps) next.cap_down_mbps = *c.cap_down_mbps;
  // Checks the merged value, whether it came from the change or was there before. NaN fails each
  // comparison and is refused.
  const auto cap = [&in](double v) { return v == 0 || (v >= kMinCapMbps && in(v, kMaxCapMbps)); };
  if (!cap(next.cap_up_mbps) || !cap(next.cap_down_mbps)) {
    return Errc::kBadCap;
  }
  if (c.quota_gb) next.quota_gb = *c.quota_gb;
  if (!in(next.quota_gb, kMaxQuotaGB)) return Errc::kBadQuota;
  if (c.period) {
    if (*c.period == "month") {
      next.period = PeriodKind::kMonth;
    } else if (*c.period == "days") {
      next.period = PeriodKind::kDays;
    } else {
      return Errc::kBadPeriod;
    }
  }
  if (c.start_day) {
    if (*c.start_day < 1 || *c.start_day > 31) return Errc::kBadPeriod;
    next.start_day = static_cast<int>(*c.start_day);
  }
  if (c.every_days) {
    if (*c.every_days < 1 || *c.every_days > kMaxEveryDays) return Errc::kBadPeriod;
    next.every_days = static_cast<int>(*c.every_days);
  }
  // Sending the same length again keeps the first day, so the running period is not cut short. A
  // new length, a switch from months or a missing date starts the count today.
  if (next.period == PeriodKind::kDays &&
      (t.period != PeriodKind::kDays || next.every_days != t.every_days || !t.from.ok())) {
    next.from = today;
  }
  if (c.windows) {
    if (!c.windows->is_array() || c.windows->get_array().size() > kMaxWindows) {
      return Errc::kBadSchedule;
    }
    next.windows.clear();
    for (const auto& e : c.windows->get_array()) {
      const auto w = read_window(e);
      if (!w) return Errc::kBadSchedule;
      next.windows.push_back(*w);
    }
  }
  if (c.schedule_on) next.schedule_on = *c.schedule_on;
  // Checked after both fields are merged: one change may bring the windows and turn the schedule
  // on, and clearing the windows of a schedule that stays on is refused.
  if (next.schedule_on && next.windows.empty()) return Errc::kBadSchedule;
  t = std::move(next);
  return {};
}

std::vector<int> iso_days(std::uint8_t days) {
  std::vector<int> out;
  for (int d = 0; d < 7; ++d) {
    if (((days >> d) & 1) != 0) out.push_back(d + 1);
  }
  return out;
}

Period period_at(const Terms& t, WallTime now) {
  const Date today = local_time::civil(now).date;
  Period p;
  if (t.period == PeriodKind::kMonth) {
    const int day = std::clamp(t.start_day, 1, 31);
    const year_month ym = today.year() / today.month();
    p.first = day_in(ym, day);
    // The chosen day is still ahead this month, so the period began last month. With start day 31
    // on 10 March, `first` is the last day of February.
    if (sys_days(today) < sys_days(p.first)) p.first = day_in(ym - months(1), day);
    // Works from the chosen day, not from `first`, whose day may have been shortened: after 28
    // February the next period starts on 31 March, not on the 28th.
    p.next = day_in(p.first.year() / p.first.month() + months(1), day);
  } else {
    const Date anchor = t.from.ok() ? t.from : Date(1970y / January / 1);
    const long n = std::clamp(t.every_days, 1, kMaxEveryDays);
    // The number of whole periods since the anchor, negative before it. With 30 days from 1
    // January, 5 February is 35 days on, so k = 1 and the period starts on 31 January.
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
    // Strictly later than `after`: a caller that passes the last result back in would otherwise
    // get the same moment again.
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
      // `d` is the day the window starts; when it runs past midnight, its end is looked up on the
      // following date even if that day has no bit of its own.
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
  return r == PauseReason::kQuota ? "quota" : "schedule";
}

Decision decide(const Terms& t, std::int64_t used, WallTime now) {
  Decision d;
  d.period = period_at(t, now);
  const std::int64_t quota = quota_bytes(t);
  // Reaching the quota exactly counts as reached; without the first test, a quota of 0 would pause
  // sharing at once.
  const bool quota_reached = quota > 0 && used >= quota;
  if (quota_reached) {
    d.pause = PauseReason::kQuota;
    // A new period starts with nothing used; then only the schedule holds it back.
    d.until = schedule_resumes(t, d.period.ends);
  } else if (!schedule_allows(t, now)) {
    d.pause = PauseReason::kSchedule;
    d.until = schedule_resumes(t, now);
  }
  // Set whether or not sharing is paused, so the caller always has a time to ask again.
  d.next_check = d.period.ends;
  if (const auto change = next_schedule_change(t, now))
    d.next_check = std::min(d.next_check, *change);
  return d;
}

}  // namespace brisel::app::terms
