/*
 * Maps the terms to and from JSON. One member table reads a Change and leaves the range checks to
 * apply; the other reads and writes the settings file's Terms, where a value that cannot be used
 * becomes a default instead of an error. Writers in the settings table return false, with nothing
 * written, when a member is to be left out. write_members bypasses the tables and writes defaults
 * too. Windows go through read_window and write_window on all these paths.
 */
#include "terms/terms_json.hpp"

#include <string>
#include <vector>

namespace brisel::terms {
namespace {

// What each term holds when the settings file leaves it out.
const Terms kNoTerms{};

// No cap, unless one in range (or one too small to honour, which reads as
// what it is honoured as).
double stored_cap(const json::MemberValue& v) {
  const auto* mbps = std::get_if<double>(&v);
  // A value that is not a number reads as no cap.
  if (mbps == nullptr) return 0;
  if (cap_in_range(*mbps)) return *mbps;
  // Reading it as 0 would turn a very tight cap into none: 0.05 becomes 0.1, while -1 and 200000
  // become 0.
  if (*mbps > 0 && *mbps < kMinCapMbps) return kMinCapMbps;
  return 0;
}

// Serves the caps and the quota alike, as 0 is the default of all three.
bool write_number(json::Writer& w, double d) {
  if (d == 0) return false;
  w.number(d);
  return true;
}

double stored_quota(const json::MemberValue& v) {
  const auto* gb = std::get_if<double>(&v);
  // Unlike a small cap, a quota out of range is not moved to the nearest bound: 2000000 reads as
  // 0, no quota.
  return gb != nullptr && quota_in_range(*gb) ? *gb : kNoTerms.quota_gb;
}

PeriodKind stored_period(const json::MemberValue& v) {
  const auto* name = std::get_if<std::string>(&v);
  // A value that is not a string and an unknown name both end as nullopt, and so as the default
  // period.
  const std::optional<PeriodKind> kind = name != nullptr ? period_named(*name) : std::nullopt;
  return kind.value_or(kNoTerms.period);
}

bool write_period(json::Writer& w, PeriodKind kind) {
  // With months as the default, days is the one kind left to write; a third kind would need its
  // own name here.
  if (kind == kNoTerms.period) return false;
  w.string("days");
  return true;
}

int stored_start_day(const json::MemberValue& v) {
  const auto* day = std::get_if<std::int64_t>(&v);
  // The range is checked on the 64-bit value before the cast, as 4294967297 could otherwise narrow
  // to 1.
  return day != nullptr && start_day_in_range(*day) ? static_cast<int>(*day) : kNoTerms.start_day;
}

int stored_every_days(const json::MemberValue& v) {
  const auto* days = std::get_if<std::int64_t>(&v);
  // A length out of range gives the default, not the nearest bound: 400 reads as 30, not 366.
  return days != nullptr && every_days_in_range(*days) ? static_cast<int>(*days)
                                                       : kNoTerms.every_days;
}

local_time::Date stored_from(const json::MemberValue& v) {
  const auto* text = std::get_if<std::string>(&v);
  const auto date = text != nullptr ? local_time::parse_date(*text) : std::nullopt;
  // The default date is not ok(), which period_at takes as counting from 1970-01-01.
  return date.value_or(kNoTerms.from);
}

bool write_from(json::Writer& w, const local_time::Date& from) {
  // A date that is not ok() stands for no first day, so there is nothing to format.
  if (!from.ok()) return false;
  w.string(local_time::format_date(from));
  return true;
}

std::vector<Window> stored_windows(const json::MemberValue& v) {
  std::vector<Window> out;
  const auto* j = std::get_if<boost::json::value>(&v);
  if (j == nullptr || !j->is_array()) return out;
  // Each window that reads is kept; a hand-edited bad one costs only itself.
  for (const auto& e : j->get_array()) {
    // Counts the windows kept, not the entries seen: two unreadable entries followed by 14 good
    // ones still give 14.
    if (out.size() == kMaxWindows) break;
    if (auto w = read_window(e)) out.push_back(*w);
  }
  return out;
}

bool write_windows(json::Writer& w, const std::vector<Window>& windows) {
  // Decided before begin_array, because returning false must leave the writer untouched.
  if (windows.empty()) return false;
  w.begin_array();
  for (const auto& win : windows) write_window(w, win);
  w.end_array();
  return true;
}

// A switch with a default of its own: a value that is not true or false
// reads as the default, and the default is left out.
json::Members<Terms>& switch_member(json::Members<Terms>& m, std::string_view name,
                                    bool Terms::*field) {
  // The default is looked up per field, so one function serves both kinds of switch:
  // pause_on_metered is written only when false, pause_on_battery only when true.
  const bool fallback = kNoTerms.*field;
  return m.converted<bool>(
      name, json::MemberType::kBool, field,
      [fallback](const json::MemberValue& v) {
        const auto* b = std::get_if<bool>(&v);
        return b != nullptr ? *b : fallback;
      },
      [fallback](json::Writer& w, bool on) {
        if (on == fallback) return false;
        w.boolean(on);
        return true;
      });
}

}  // namespace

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
    // One bad day refuses the whole window. The kind is tested before get_int64, so 1.0, which
    // parses as a double, is refused; the range is tested before the shift below, which day 0
    // would make negative.
    if (!d.is_int64() || d.get_int64() < 1 || d.get_int64() > 7) return std::nullopt;
    // Day 1 sets bit 0 and day 7 bit 6; a repeated day changes nothing, so [1,1,3] gives bits 0
    // and 2.
    w.days |= static_cast<std::uint8_t>(1u << (d.get_int64() - 1));
  }
  // "24:00" is accepted as an end but not as a start, which keeps `from` within 0 to 1439.
  const auto f = parse_clock(from, false);
  const auto t = parse_clock(to, true);
  // An empty "days" array leaves no bit set and is refused here.
  if (w.days == 0 || !f || !t) return std::nullopt;
  w.from = *f;
  // Ending at midnight is ending at 24:00, whichever way it is written.
  w.to = *t == 0 ? 1440 : *t;
  // "22:00" to "00:00" is now 1320 to 1440, so `from` is below `to` and the window ends within its
  // own day instead of running past midnight.
  return w;
}

// Writes the form read_window takes; an end of 1440 comes out as "24:00" and reads back as 1440.
void write_window(json::Writer& w, const Window& win) {
  w.begin_object();
  w.key("days").begin_array();
  for (const int d : iso_days(win.days)) w.integer(d);
  w.end_array();
  w.key("from").string(format_clock(win.from));
  w.key("to").string(format_clock(win.to));
  w.end_object();
}

const json::Members<Change>& change_members() {
  using Windows = std::optional<boost::json::value>;
  static const auto kMembers = json::Members<Change>()
                                   .optional_number("capUpMbps", &Change::cap_up_mbps)
                                   .optional_number("capDownMbps", &Change::cap_down_mbps)
                                   .optional_number("quotaGB", &Change::quota_gb)
                                   .optional_text("quotaPeriod", &Change::period)
                                   .optional_integer("quotaStartDay", &Change::start_day)
                                   .optional_integer("quotaDays", &Change::every_days)
                                   .optional_flag("scheduleOn", &Change::schedule_on)
                                   .converted<Windows>(
                                       "schedule", json::MemberType::kArray, &Change::windows,
                                       [](const json::MemberValue& v) -> Windows {
                                         // The array is kept as raw JSON, so that apply can refuse
                                         // the whole change over one bad window, where
                                         // stored_windows would just drop it.
                                         const auto* j = std::get_if<boost::json::value>(&v);
                                         return j != nullptr ? Windows(*j) : std::nullopt;
                                       },
                                       [](json::Writer& w, const Windows& windows) {
                                         if (!windows) return false;
                                         w.value(*windows);
                                         return true;
                                       })
                                   .optional_flag("pauseOnBattery", &Change::pause_on_battery)
                                   .optional_flag("pauseOnMetered", &Change::pause_on_metered);
  return kMembers;
}

const json::Members<Terms>& stored_members() {
  // Built in a lambda because switch_member is a free function that adds to a named table and
  // cannot be part of the chain.
  static const auto kMembers = [] {
    auto m = json::Members<Terms>()
                 .converted<double>("capUpMbps", json::MemberType::kNumber, &Terms::cap_up_mbps,
                                    stored_cap, write_number)
                 .converted<double>("capDownMbps", json::MemberType::kNumber, &Terms::cap_down_mbps,
                                    stored_cap, write_number)
                 .converted<double>("quotaGB", json::MemberType::kNumber, &Terms::quota_gb,
                                    stored_quota, write_number)
                 .converted<PeriodKind>("quotaPeriod", json::MemberType::kString, &Terms::period,
                                        stored_period, write_period)
                 .converted<int>("quotaStartDay", json::MemberType::kInt64, &Terms::start_day,
                                 stored_start_day,
                                 [](json::Writer& w, int day) {
                                   // Compared with the same constant stored_start_day falls back
                                   // to; if the two differed, a value left out would read back as
                                   // another.
                                   if (day == kNoTerms.start_day) return false;
                                   w.integer(day);
                                   return true;
                                 })
                 .converted<int>("quotaDays", json::MemberType::kInt64, &Terms::every_days,
                                 stored_every_days,
                                 [](json::Writer& w, int days) {
                                   if (days == kNoTerms.every_days) return false;
                                   w.integer(days);
                                   return true;
                                 })
                 .converted<local_time::Date>("quotaFrom", json::MemberType::kString, &Terms::from,
                                              stored_from, write_from)
                 .flag("scheduleOn", &Terms::schedule_on)
                 .converted<std::vector<Window>>("schedule", json::MemberType::kArray,
                                                 &Terms::windows, stored_windows, write_windows);
    // Adds to `m` in place, so the returned reference is not needed; the order of these calls is
    // the members' order.
    switch_member(m, "pauseOnBattery", &Terms::pause_on_battery);
    switch_member(m, "pauseOnMetered", &Terms::pause_on_metered);
    return m;
  }();
  return kMembers;
}

// Does not use stored_members, since that table leaves defaults out and a reader of this output
// gets every term spelled out.
void write_members(json::Writer& w, const Terms& t) {
  w.key("capUpMbps").number(t.cap_up_mbps);
  w.key("capDownMbps").number(t.cap_down_mbps);
  w.key("quotaGB").number(t.quota_gb);
  // These are the two names period_named accepts, so the value can be sent back in a change.
  w.key("quotaPeriod").string(t.period == PeriodKind::kDays ? "days" : "month");
  w.key("quotaStartDay").integer(t.start_day);
  w.key("quotaDays").integer(t.every_days);
  w.key("scheduleOn").boolean(t.schedule_on);
  // Written as an empty array when there are no windows, not left out.
  w.key("schedule").begin_array();
  for (const Window& win : t.windows) write_window(w, win);
  w.end_array();
  w.key("pauseOnBattery").boolean(t.pause_on_battery);
  w.key("pauseOnMetered").boolean(t.pause_on_metered);
}

}  // namespace brisel::terms
