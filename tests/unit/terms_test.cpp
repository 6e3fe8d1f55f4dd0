// The owner's terms without a clock: local time across daylight-saving
// changes, schedule windows, quota periods, checking a change, and what the
// terms decide.
#include "terms/terms.hpp"
#include "terms/decide.hpp"
#include "terms/terms_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace brisel::terms {
namespace {

using namespace std::chrono;
using local_time::Date;

// Runs a test in the zone `tz`, and gives the previous one back after it.
class InZone {
 public:
  // Saves the old TZ as a copy before setenv, which may overwrite the text getenv points to. tzset
  // then makes the C library take up the new zone. TZ belongs to the whole process, so no other
  // thread may work with local time meanwhile.
  explicit InZone(const char* tz) {
    if (const char* was = std::getenv("TZ")) was_ = was;  // NOLINT(concurrency-mt-unsafe)
    ::setenv("TZ", tz, 1);                                // NOLINT(concurrency-mt-unsafe)
    ::tzset();                                            // NOLINT(concurrency-mt-unsafe)
  }
  ~InZone() {
    // A TZ that was not set is removed again, since an empty one would be a different setting.
    // Guards nest: with two in a test, the later one goes first and restores the earlier one's
    // zone, which then restores the original.
    if (was_) {
      ::setenv("TZ", was_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      ::unsetenv("TZ");  // NOLINT(concurrency-mt-unsafe)
    }
    ::tzset();  // NOLINT(concurrency-mt-unsafe)
  }
  InZone(const InZone&) = delete;
  InZone& operator=(const InZone&) = delete;

 private:
  std::optional<std::string> was_;
};

// The first moment the local clock shows "HH:MM" on `d`.
WallTime at(Date d, const char* clock) {
  // True lets the clock text be "24:00", the end of the day. The text must parse, as the result is
  // dereferenced unchecked.
  return local_time::first_at_or_after(d, minutes(*parse_clock(clock, true)));
}
// A moment built by plain arithmetic in UTC, whatever TZ is, so expected values do not pass
// through the local-time code under test.
WallTime utc(int y, unsigned m, unsigned d, int hh, int mm) {
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm);
}
std::string shown(WallTime t) {
  const local_time::Civil c = local_time::civil(t);
  return local_time::format_date(c.date) + " " +
         format_clock(static_cast<int>(c.time_of_day.count() / 60));
}

Window window(std::initializer_list<int> days, const char* from, const char* to) {
  Window w;
  // Monday (1) is bit 0 and Sunday (7) bit 6, so {1, 7} gives 1 + 64 = 65.
  for (const int d : days) w.days |= static_cast<std::uint8_t>(1u << (d - 1));
  w.from = *parse_clock(from, false);
  w.to = *parse_clock(to, true);
  // An end at 00:00 means midnight at the end of the day, stored as 1440 minutes; 0 would put the
  // end at the day's beginning.
  if (w.to == 0) w.to = 1440;
  return w;
}

Terms schedule(std::vector<Window> windows) {
  Terms t;
  t.schedule_on = true;
  t.windows = std::move(windows);
  return t;
}

// A Monday, so add_days(kMonday, n) falls on weekday n + 1: 4 gives Friday. Its week lies before
// the clock change of 29 March.
constexpr Date kMonday = 2026y / March / 2;

TEST(LocalTime, ClockReadingsAcrossDaylightSavingChanges) {
  const InZone berlin("Europe/Berlin");
  // An ordinary day: one moment, one hour ahead of UTC.
  EXPECT_EQ(local_time::instants_at(kMonday, 9h), std::vector<WallTime>{utc(2026, 3, 2, 8, 0)});
  // 2026-03-29: 02:00 CET becomes 03:00 CEST. 02:30 never shows: the jump is
  // the first moment with a later time.
  EXPECT_EQ(local_time::instants_at(2026y / March / 29, 150min),
            std::vector<WallTime>{utc(2026, 3, 29, 1, 0)});
  // 2026-10-25: 03:00 CEST becomes 02:00 CET. 02:30 shows twice.
  EXPECT_EQ(local_time::instants_at(2026y / October / 25, 150min),
            (std::vector<WallTime>{utc(2026, 10, 25, 0, 30), utc(2026, 10, 25, 1, 30)}));
  // The search spans both changes of the year, each at 01:00 UTC. That is why 02:30 in autumn is
  // 00:30 UTC while the clock is still two hours ahead, and 01:30 UTC once it is one hour ahead.
  EXPECT_EQ(local_time::offset_changes(utc(2026, 3, 28, 0, 0), utc(2026, 10, 26, 0, 0)),
            (std::vector<WallTime>{utc(2026, 3, 29, 1, 0), utc(2026, 10, 25, 1, 0)}));

  // A zone whose clocks jump at midnight: the day starts at the jump.
  const InZone santiago("America/Santiago");
  // The jump day is looked up rather than written down, so the test needs just that the zone has
  // one change within these two months.
  const auto changes = local_time::offset_changes(utc(2026, 8, 1, 0, 0), utc(2026, 10, 1, 0, 0));
  ASSERT_EQ(changes.size(), 1u);
  const Date jump_day = local_time::civil(changes[0]).date;
  EXPECT_EQ(shown(local_time::start_of(jump_day)), local_time::format_date(jump_day) + " 01:00");
  EXPECT_EQ(local_time::civil(local_time::start_of(jump_day) - 1s).date,
            local_time::add_days(jump_day, -1));
}

TEST(Schedule, WindowsInLocalTime) {
  const InZone berlin("Europe/Berlin");
  const Date tue = local_time::add_days(kMonday, 1);
  const Date sat = local_time::add_days(kMonday, 5);
  const Date sun = local_time::add_days(kMonday, 6);
  struct Case {
    const char* name;
    Window w;
    Date day;
    const char* clock;
    bool on;
  };
  const Window office = window({1, 2, 3, 4, 5}, "09:00", "17:00");
  // An end before the start runs into the next day, and the window belongs to the day it starts
  // on: Saturday is not named, yet Saturday 05:59 is inside.
  const Window nights = window({5}, "22:00", "06:00");  // Friday night into Saturday
  const Window sunday = window({7}, "00:00", "24:00");
  // An equal start and end mean 24 hours, not an empty window.
  const Window day_from_eight = window({3}, "08:00", "08:00");  // Wednesday 08:00 to Thursday 08:00
  // The start belongs to the window and the end does not: 09:00 is on, 17:00 is off. Two windows
  // that touch therefore neither overlap nor leave a gap.
  const std::vector<Case> cases = {
      {"before the start", office, kMonday, "08:59", false},
      {"at the start", office, kMonday, "09:00", true},
      {"inside", office, tue, "16:59", true},
      {"at the end", office, tue, "17:00", false},
      {"a day not named", office, sat, "10:00", false},
      {"evening of the night", nights, local_time::add_days(kMonday, 4), "23:00", true},
      {"morning after", nights, sat, "05:59", true},
      {"the night's end", nights, sat, "06:00", false},
      {"the evening before", nights, local_time::add_days(kMonday, 3), "23:00", false},
      {"a whole day to 24:00", sunday, sun, "23:59", true},
      {"the next midnight", sunday, local_time::add_days(sun, 1), "00:00", false},
      {"from 08:00 round the clock", day_from_eight, local_time::add_days(kMonday, 3), "07:59",
       true},
      {"until 08:00 the next day", day_from_eight, local_time::add_days(kMonday, 3), "08:00",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schedule_allows(schedule({c.w}), at(c.day, c.clock)), c.on) << c.name;
  }
  // Off, or no schedule: always.
  Terms off = schedule({office});
  off.schedule_on = false;
  // Saturday 03:00 is outside the office hours, so it is the switch that allows it.
  EXPECT_TRUE(schedule_allows(off, at(sat, "03:00")));

  // The next change is the next start or end, whichever comes first.
  const Terms both = schedule({office, nights});
  EXPECT_EQ(next_schedule_change(both, at(kMonday, "12:00")), at(kMonday, "17:00"));
  // Asked at the very moment of a change, the answer is the next one after it: 17:00 gives Tuesday
  // 09:00, not 17:00 again. A caller that sleeps until the answer would otherwise wake at once.
  EXPECT_EQ(next_schedule_change(both, at(kMonday, "17:00")), at(tue, "09:00"));
  EXPECT_EQ(next_schedule_change(both, at(local_time::add_days(kMonday, 4), "17:30")),
            at(local_time::add_days(kMonday, 4), "22:00"));
  // Saturday 01:00 is inside the window begun on Friday, so its end comes first; from 06:00 on
  // nothing changes until Monday, two days later.
  EXPECT_EQ(next_schedule_change(both, at(sat, "01:00")), at(sat, "06:00"));
  EXPECT_EQ(next_schedule_change(both, at(sat, "06:00")),
            at(local_time::add_days(sat, 2), "09:00"));
}

TEST(Schedule, DaylightSavingBothWays) {
  const InZone berlin("Europe/Berlin");
  // Spring: 02:00 CET jumps to 03:00 CEST. A window from 02:30 opens at the
  // jump; one until 02:30 closes at it.
  const Terms late = schedule({window({7}, "02:30", "04:00")});
  // 00:59 UTC is 01:59 CET; one minute later the clock shows 03:00 CEST, already past 02:30.
  EXPECT_FALSE(schedule_allows(late, utc(2026, 3, 29, 0, 59)));
  EXPECT_TRUE(schedule_allows(late, utc(2026, 3, 29, 1, 0)));
  EXPECT_EQ(next_schedule_change(late, utc(2026, 3, 28, 22, 0)), utc(2026, 3, 29, 1, 0));
  // 04:00 CEST is 02:00 UTC, so this window lasts one hour that day instead of one and a half.
  EXPECT_EQ(next_schedule_change(late, utc(2026, 3, 29, 1, 0)), utc(2026, 3, 29, 2, 0));
  const Terms early = schedule({window({7}, "01:00", "02:30")});
  EXPECT_TRUE(schedule_allows(early, utc(2026, 3, 29, 0, 59)));
  EXPECT_FALSE(schedule_allows(early, utc(2026, 3, 29, 1, 0)));
  EXPECT_EQ(next_schedule_change(early, utc(2026, 3, 29, 0, 30)), utc(2026, 3, 29, 1, 0));

  // Autumn: 03:00 CEST falls back to 02:00 CET. 02:00 to 02:30 comes twice,
  // and the window is open both times.
  const Terms twice = schedule({window({7}, "02:00", "02:30")});
  // In local time these are 01:59, 02:10 and 02:40 CEST, then 02:10 and 02:40 CET. Writing them in
  // UTC is what tells the two passes apart.
  const std::vector<std::pair<WallTime, bool>> autumn = {
      {utc(2026, 10, 24, 23, 59), false}, {utc(2026, 10, 25, 0, 10), true},
      {utc(2026, 10, 25, 0, 40), false},  {utc(2026, 10, 25, 1, 10), true},
      {utc(2026, 10, 25, 1, 40), false},
  };
  for (const auto& [when, on] : autumn) EXPECT_EQ(schedule_allows(twice, when), on) << shown(when);
  EXPECT_EQ(next_schedule_change(twice, utc(2026, 10, 25, 0, 10)), utc(2026, 10, 25, 0, 30));
  // Here the clock going back is itself a change: at 01:00 UTC it reads 02:00 again and the window
  // reopens, although its start already passed an hour before.
  EXPECT_EQ(next_schedule_change(twice, utc(2026, 10, 25, 0, 30)), utc(2026, 10, 25, 1, 0));
  EXPECT_EQ(next_schedule_change(twice, utc(2026, 10, 25, 1, 0)), utc(2026, 10, 25, 1, 30));
  // Paused in between: sharing resumes when the clocks go back.
  const Decision d = decide(twice, 0, utc(2026, 10, 25, 0, 40));
  EXPECT_EQ(d.pause, PauseReason::kSchedule);
  EXPECT_EQ(d.until, utc(2026, 10, 25, 1, 0));
}

TEST(Period, MonthsAndRunsOfDays) {
  const InZone berlin("Europe/Berlin");
  struct Case {
    const char* name;
    PeriodKind kind;
    // The day of the month a period starts on for kMonth, the number of days in a run for kDays.
    int day_or_length;
    Date from;
    Date today;
    Date first;
    Date next;
  };
  // A start day the month does not have becomes its last day: with 31, 28 February 2026 opens a
  // period, and 27 February still belongs to the one from 31 January. The next start is worked out
  // from 31 again, so it is 31 March and not 28 March. Runs of days also extend backwards from
  // their date: 7 days from 1 May give 24 April to 1 May for 30 April.
  const std::vector<Case> cases = {
      {"from the 1st",
       PeriodKind::kMonth,
       1,
       {},
       2026y / May / 20,
       2026y / May / 1,
       2026y / June / 1},
      {"on its first day",
       PeriodKind::kMonth,
       15,
       {},
       2026y / May / 15,
       2026y / May / 15,
       2026y / June / 15},
      {"the day before it",
       PeriodKind::kMonth,
       15,
       {},
       2026y / May / 14,
       2026y / April / 15,
       2026y / May / 15},
      {"across the year",
       PeriodKind::kMonth,
       10,
       {},
       2027y / January / 3,
       2026y / December / 10,
       2027y / January / 10},
      {"the 31st in a short month",
       PeriodKind::kMonth,
       31,
       {},
       2026y / February / 28,
       2026y / February / 28,
       2026y / March / 31},
      {"the 31st before a short month's last",
       PeriodKind::kMonth,
       31,
       {},
       2026y / February / 27,
       2026y / January / 31,
       2026y / February / 28},
      {"the 30th in a leap February",
       PeriodKind::kMonth,
       30,
       {},
       2028y / February / 29,
       2028y / February / 29,
       2028y / March / 30},
      {"7 days from a date", PeriodKind::kDays, 7, 2026y / May / 1, 2026y / May / 20,
       2026y / May / 15, 2026y / May / 22},
      {"a day before the first", PeriodKind::kDays, 7, 2026y / May / 1, 2026y / April / 30,
       2026y / April / 24, 2026y / May / 1},
      {"one day", PeriodKind::kDays, 1, 2026y / May / 1, 2026y / May / 20, 2026y / May / 20,
       2026y / May / 21},
  };
  for (const Case& c : cases) {
    Terms t;
    t.period = c.kind;
    // Both fields get the number; the kind decides which one counts.
    t.start_day = c.day_or_length;
    t.every_days = c.day_or_length;
    t.from = c.from;
    const Period p = period_at(t, at(c.today, "12:00"));
    EXPECT_EQ(p.first, c.first) << c.name;
    EXPECT_EQ(p.next, c.next) << c.name;
    EXPECT_EQ(p.starts, local_time::start_of(c.first)) << c.name;
    EXPECT_EQ(p.ends, local_time::start_of(c.next)) << c.name;
  }
  // A period across the spring change is an hour shorter, and ends at local midnight.
  Terms t;
  const Period march = period_at(t, utc(2026, 3, 15, 12, 0));
  // 31 days less one hour is 743 hours; adding 31 times 24 hours to the start would end the period
  // at 01:00 on 1 April.
  EXPECT_EQ(march.ends - march.starts, days(31) - 1h);
  EXPECT_EQ(shown(march.ends), "2026-04-01 00:00");
}

TEST(Decide, QuotaScheduleAndWhenSharingResumes) {
  const InZone berlin("Europe/Berlin");
  Terms t = schedule({window({1, 2, 3, 4, 5}, "09:00", "17:00")});
  // In units of 1,000,000,000 bytes, so the limit is 2,000,000,000: one byte less still shares,
  // the exact amount pauses.
  t.quota_gb = 2;
  const Date may20 = 2026y / May / 20;  // a Wednesday
  // Inside the hours, under the quota: no pause; the next look is at 17:00.
  Decision d = decide(t, 1'999'999'999, at(may20, "12:00"));
  EXPECT_FALSE(d.pause);
  EXPECT_EQ(d.next_check, at(may20, "17:00"));
  // Outside the hours: until the next morning.
  d = decide(t, 0, at(may20, "18:00"));
  EXPECT_EQ(d.pause, PauseReason::kSchedule);
  EXPECT_EQ(d.until, at(local_time::add_days(may20, 1), "09:00"));
  // The quota wins, and lasts until the period's end; June 1st is a Monday:
  // sharing resumes at its 09:00.
  d = decide(t, 2'000'000'000, at(may20, "12:00"));
  EXPECT_EQ(d.pause, PauseReason::kQuota);
  // The period ends on 1 June at 00:00, but the schedule is shut until 09:00, so the pause lasts
  // until both allow sharing again.
  EXPECT_EQ(d.until, at(2026y / June / 1, "09:00"));
  t.schedule_on = false;
  d = decide(t, 2'000'000'000, at(may20, "12:00"));
  EXPECT_EQ(d.until, at(2026y / June / 1, "00:00"));
  EXPECT_EQ(d.next_check, d.period.ends);
  // No quota: any amount.
  t.quota_gb = 0;
  // A quota of 0 means no limit, so even the largest possible count must not pause.
  EXPECT_FALSE(decide(t, INT64_MAX, at(may20, "12:00")).pause);
}

// The machine's conditions pause only when the owner chose so, after the
// quota and the schedule, with no end known; a new setting's defaults are a
// pause on a metered connection and none on battery.
TEST(Decide, BatteryAndMeteredAfterQuotaAndSchedule) {
  const InZone berlin("Europe/Berlin");
  const Date may20 = 2026y / May / 20;  // a Wednesday
  // Battery is the first flag, metered the second.
  const Conditions battery{true, false};
  const Conditions metered{false, true};
  const Conditions both{true, true};
  Terms t;
  EXPECT_FALSE(decide(t, 0, at(may20, "12:00"), battery).pause) << "battery is off by default";
  Decision d = decide(t, 0, at(may20, "12:00"), metered);
  EXPECT_EQ(d.pause, PauseReason::kMetered) << "metered is on by default";
  EXPECT_FALSE(d.until);
  t.pause_on_battery = true;
  struct Case {
    const char* name;
    bool battery_on, metered_on;
    std::int64_t used;
    const char* time;
    Conditions now_is;
    std::optional<PauseReason> want;
  };
  t = schedule({window({1, 2, 3, 4, 5}, "09:00", "17:00")});
  t.quota_gb = 1;
  // Where several reasons hold, the rank is quota, schedule, battery, metered. In the last row all
  // four hold: 1,000,000,000 bytes used, 18:00, on battery and metered.
  const std::vector<Case> cases = {
      {"nothing holds", true, true, 0, "12:00", {}, std::nullopt},
      {"battery", true, true, 0, "12:00", battery, PauseReason::kBattery},
      {"battery before metered", true, true, 0, "12:00", both, PauseReason::kBattery},
      {"metered alone", true, true, 0, "12:00", metered, PauseReason::kMetered},
      {"battery off: metered", false, true, 0, "12:00", both, PauseReason::kMetered},
      {"both off", false, false, 0, "12:00", both, std::nullopt},
      {"the schedule before both", true, true, 0, "18:00", both, PauseReason::kSchedule},
      {"the quota before all", true, true, 1'000'000'000, "18:00", both, PauseReason::kQuota},
  };
  for (const Case& c : cases) {
    t.pause_on_battery = c.battery_on;
    t.pause_on_metered = c.metered_on;
    d = decide(t, c.used, at(may20, c.time), c.now_is);
    EXPECT_EQ(d.pause, c.want) << c.name;
    if (d.pause == PauseReason::kBattery || d.pause == PauseReason::kMetered) {
      EXPECT_FALSE(d.until) << c.name;
    }
  }
  // These words also appear as the reason label in the metrics, so renaming one changes that
  // output.
  EXPECT_EQ(to_string(PauseReason::kQuota), "quota");
  EXPECT_EQ(to_string(PauseReason::kSchedule), "schedule");
  EXPECT_EQ(to_string(PauseReason::kBattery), "battery");
  EXPECT_EQ(to_string(PauseReason::kMetered), "metered");
}

// Makes a Change in one expression, so that a table row can name just the values it tries; what
// the function leaves alone stays unnamed, and apply() does not touch it.
template <class F>
Change with(F set) {
  Change c;
  set(c);
  return c;
}

TEST(Change, EveryValueIsChecked) {
  const Date today = 2026y / May / 20;
  const auto windows = [](const char* json) {
    boost::json::value v;
    // The text must be valid JSON, for the faults tried below lie in its content, which apply()
    // judges.
    EXPECT_FALSE(json::parse_first(json, v)) << json;
    return v;
  };
  struct Case {
    const char* name;
    Change c;
    std::error_code want;
  };
  // The smallest cap is tried from both sides: 0.1 is accepted and 0.0999 is not. NaN has its own
  // row because it compares false with any number, so a test for too small or too large would let
  // it through.
  const std::vector<Case> cases = {
      {"negative cap", with([&](Change& c) { c.cap_up_mbps = -1; }), Errc::kBadCap},
      {"absurd cap", with([&](Change& c) { c.cap_down_mbps = 1e9; }), Errc::kBadCap},
      {"a cap too small to honour", with([&](Change& c) { c.cap_up_mbps = 0.000001; }),
       Errc::kBadCap},
      {"just under the smallest cap", with([&](Change& c) { c.cap_down_mbps = 0.0999; }),
       Errc::kBadCap},
      {"not a number", with([&](Change& c) { c.cap_up_mbps = std::nan(""); }), Errc::kBadCap},
      {"the smallest cap", with([&](Change& c) { c.cap_up_mbps = 0.1; }), {}},
      {"negative quota", with([&](Change& c) { c.quota_gb = -0.5; }), Errc::kBadQuota},
      {"absurd quota", with([&](Change& c) { c.quota_gb = 1e12; }), Errc::kBadQuota},
      {"unknown period", with([&](Change& c) { c.period = "week"; }), Errc::kBadPeriod},
      {"start day 0", with([&](Change& c) { c.start_day = 0; }), Errc::kBadPeriod},
      {"start day 32", with([&](Change& c) { c.start_day = 32; }), Errc::kBadPeriod},
      {"no days", with([&](Change& c) { c.every_days = 0; }), Errc::kBadPeriod},
      {"a year and more", with([&](Change& c) { c.every_days = 367; }), Errc::kBadPeriod},
      {"day 8", with([&](Change& c) {
         c.windows = windows(R"([{"days":[8],"from":"09:00","to":"10:00"}])");
       }),
       Errc::kBadSchedule},
      {"day 0", with([&](Change& c) {
         c.windows = windows(R"([{"days":[0],"from":"09:00","to":"10:00"}])");
       }),
       Errc::kBadSchedule},
      {"no day", with([&](Change& c) {
         c.windows = windows(R"([{"days":[],"from":"09:00","to":"10:00"}])");
       }),
       Errc::kBadSchedule},
      {"25 o'clock", with([&](Change& c) {
         c.windows = windows(R"([{"days":[1],"from":"09:00","to":"25:00"}])");
       }),
       Errc::kBadSchedule},
      {"from 24:00", with([&](Change& c) {
         // 24:00 is good as an end but not as a start, which would already be the next day.
         c.windows = windows(R"([{"days":[1],"from":"24:00","to":"10:00"}])");
       }),
       Errc::kBadSchedule},
      {"not a time",
       with([&](Change& c) { c.windows = windows(R"([{"days":[1],"from":"9","to":"10:00"}])"); }),
       Errc::kBadSchedule},
      {"no end", with([&](Change& c) { c.windows = windows(R"([{"days":[1],"from":"09:00"}])"); }),
       Errc::kBadSchedule},
      {"a window that is no object",
       with([&](Change& c) { c.windows = windows(R"([[1,"09:00","10:00"]])"); }),
       Errc::kBadSchedule},
      {"a day as text", with([&](Change& c) {
         c.windows = windows(R"([{"days":["1"],"from":"09:00","to":"10:00"}])");
       }),
       Errc::kBadSchedule},
      {"15 windows", with([&](Change& c) {
         // Each window is fine by itself, so the number of them is what is refused.
         c.windows = windows(R"([)"
                             R"({"days":[1],"from":"01:00","to":"02:00"},)"
                             R"({"days":[1],"from":"01:00","to":"02:00"},)"
                             R"({"days":[1],"from":"01:00","to":"02:00"},)"
                             R"({"days":[1],"from":"01:00","to":"02:00"},)"
                             R"({"days":[1],"from":"01:00","to":"02:00"},)"
                             R"({"days":[1],"from":"01:00","to":"02:00"},)"
                             R"({"days":[1],"from":"01:00","to":"02:00"},)"
                             R"({"days":[1],"from":"01:00","to":"02:00"},)"
                             R"({"days":[1],"from":"01:00","to":"02:00"},)"
                             R"({"days":[1],"from":"01:00","to":"02:00"},)"
                             R"({"days":[1],"from":"01:00","to":"02:00"},)"
                             R"({"days":[1],"from":"01:00","to":"02:00"},)"
                             R"({"days":[1],"from":"01:00","to":"02:00"},)"
                             R"({"days":[1],"from":"01:00","to":"02:00"},)"
                             R"({"days":[1],"from":"01:00","to":"02:00"}])");
       }),
       Errc::kBadSchedule},
      {"on without a window", with([&](Change& c) { c.schedule_on = true; }), Errc::kBadSchedule},
      {"a good change",
       with([&](Change& c) {
         c.cap_up_mbps = 12.5;
         c.quota_gb = 100;
         c.period = "days";
         c.every_days = 7;
         c.schedule_on = true;
         // Key names match regardless of letter case, days may come unsorted and repeated, and the
         // end may lie before the start.
         c.windows = windows(R"([{"DAYS":[7,1,1],"From":"22:00","to":"06:30"}])");
       }),
       {}},
  };
  for (const Case& c : cases) {
    Terms t;
    // A value that is not the default, so a refusal that resets the terms would show as well as
    // one that changes them.
    t.cap_down_mbps = 3;
    const Terms before = t;
    EXPECT_EQ(apply(c.c, t, today), c.want) << c.name;
    if (c.want) {
      EXPECT_EQ(t, before) << c.name << ": a refused change changed the terms";
    }
  }
  // No cap that is there means none: not the smallest accepted, nor one
  // below it that a settings file may hold.
  for (const double mbps : {0.1, 0.0999, 0.000001, 1e-300}) {
    // 0.000001 Mbit/s is 1 bit or 0.125 bytes per second and would round down to 0, which means no
    // cap, so a tiny cap must come out as at least 1.
    EXPECT_GT(cap_bytes_per_second(mbps), 0) << mbps;
  }
  // 0.1 Mbit/s is 100,000 bits, and divided by 8 that is 12,500 bytes.
  EXPECT_EQ(cap_bytes_per_second(0.1), 12'500);
  EXPECT_EQ(cap_bytes_per_second(0), 0);
  EXPECT_EQ(cap_bytes_per_second(-1), 0);
  Terms t;
  t.cap_down_mbps = 3;
  // Uses the good change, which has to stay the last row of the table.
  ASSERT_FALSE(apply(cases.back().c, t, today));
  EXPECT_EQ(t.cap_up_mbps, 12.5);
  EXPECT_EQ(t.cap_down_mbps, 3) << "what a change does not name stays";
  EXPECT_EQ(t.period, PeriodKind::kDays);
  EXPECT_EQ(t.from, today) << "a new run of days counts from today";
  EXPECT_EQ(t.windows, std::vector<Window>{window({1, 7}, "22:00", "06:30")});
  EXPECT_EQ(make_error_code(Errc::kBadSchedule).message(), "bad_schedule");
  // The same run of days later keeps its first day; another length starts anew.
  ASSERT_FALSE(apply(with([](Change& c) { c.quota_gb = 5; }), t, 2026y / June / 1));
  // Twelve days later, a change of the quota alone leaves the first day at 20 May, so the current
  // run is not cut short; going from 7 to 10 days moves it to 1 June.
  EXPECT_EQ(t.from, today);
  ASSERT_FALSE(apply(with([](Change& c) { c.every_days = 10; }), t, 2026y / June / 1));
  EXPECT_EQ(t.from, 2026y / June / 1);
}

// The two switches: each changes alone, what a change leaves out stays, and
// the "limits" action's JSON reads them (null: unchanged) and lists both.
TEST(Change, PauseSwitches) {
  const Date today = 2026y / May / 20;
  Terms t;
  // Starts from the defaults, battery off and metered on, so each switch is moved away from its
  // default once while the other is checked.
  ASSERT_FALSE(apply(with([](Change& c) { c.pause_on_battery = true; }), t, today));
  EXPECT_TRUE(t.pause_on_battery);
  EXPECT_TRUE(t.pause_on_metered);
  ASSERT_FALSE(apply(with([](Change& c) { c.pause_on_metered = false; }), t, today));
  EXPECT_TRUE(t.pause_on_battery);
  EXPECT_FALSE(t.pause_on_metered);
  // An empty change is accepted and alters nothing, so a switch has three settings in a Change:
  // on, off and not named.
  ASSERT_FALSE(apply(Change{}, t, today));
  EXPECT_TRUE(t.pause_on_battery);
  EXPECT_FALSE(t.pause_on_metered);

  Change c;
  ASSERT_FALSE(change_members().decode(R"({"pauseOnBattery":false,"pauseOnMetered":null})", c));
  // A false that was sent is a value, while null leaves the member empty; the next check asks
  // whether a value is there, not whether it is false.
  EXPECT_EQ(c.pause_on_battery, false);
  EXPECT_FALSE(c.pause_on_metered);
  json::Writer w;
  w.begin_object();
  write_members(w, t);
  w.end_object();
  // The values are those of t from the steps above; the decoded change was not applied to it.
  EXPECT_NE(w.str().find(R"("pauseOnBattery":true,"pauseOnMetered":false)"), std::string::npos)
      << w.str();
}

}  // namespace
}  // namespace brisel::terms
