/*
 * Converts the usage record to JSON text and back, and loads or saves it in a given directory.
 * Decoding has two layers: the outer object is read first, with the period and the days kept as
 * plain JSON values, then each of these is written out as text and decoded through its own member
 * table. A bad period therefore does not cost the days, nor a bad day its neighbours. The period
 * and day tables also drive the encoding, so both directions use the same names.
 */
#include "usage/usage_file.hpp"

#include <algorithm>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/local_time.hpp"

namespace brisel::usage {
namespace {

// Written to every record; decode_usage does not compare it, so the members alone decide what is
// read.
constexpr std::int64_t kVersion = 1;

struct File {
  std::int64_t version = 0;
  boost::json::value period;
  boost::json::value days;
};

const json::Members<File>& file_members() {
  static const auto kMembers = json::Members<File>()
                                   .integer("version", &File::version)
                                   .value("period", json::MemberType::kObject, &File::period)
                                   .value("days", json::MemberType::kArray, &File::days);
  return kMembers;
}

const json::Members<PeriodUsage>& period_members() {
  static const auto kMembers = json::Members<PeriodUsage>()
                                   .text("first", &PeriodUsage::first)
                                   .text("next", &PeriodUsage::next)
                                   .integer("up", &PeriodUsage::up)
                                   .integer("down", &PeriodUsage::down);
  return kMembers;
}

const json::Members<DayUsage>& day_members() {
  static const auto kMembers = json::Members<DayUsage>()
                                   .text("date", &DayUsage::date)
                                   .integer("up", &DayUsage::up)
                                   .integer("down", &DayUsage::down);
  return kMembers;
}

// A count as read: one out of range counts for nothing.
std::int64_t count(std::int64_t n) {
  // Both limits are accepted. A count of -5 becomes 0 while the rest of its entry is kept.
  return n >= 0 && n <= kMaxUsageCount ? n : 0;
}

// The days that read, by date, the newest kUsageDays; a date given twice
// keeps its last entry.
std::vector<DayUsage> decode_days(const boost::json::value& v) {
  std::vector<DayUsage> days;
  if (!v.is_array()) return days;
  for (const boost::json::value& item : v.get_array()) {
    if (!item.is_object()) continue;
    json::Writer text;
    text.value(item);
    DayUsage d;
    if (day_members().decode(text.str(), d, json::kStoredFile)) continue;
    const auto date = local_time::parse_date(d.date);
    if (!date) continue;
    // Rewritten in one form before the comparison and the sort below, which work on plain strings.
    d.date = local_time::format_date(*date);
    d.up = count(d.up);
    d.down = count(d.down);
    std::erase_if(days, [&d](const DayUsage& e) { return e.date == d.date; });
    days.push_back(std::move(d));
  }
  std::sort(days.begin(), days.end(),
            [](const DayUsage& a, const DayUsage& b) { return a.date < b.date; });
  // Counts entries, not calendar days: of 95 dates, the 5 oldest go, however far apart they are.
  if (days.size() > kUsageDays) {
    days.erase(days.begin(), days.end() - static_cast<std::ptrdiff_t>(kUsageDays));
  }
  return days;
}

}  // namespace

std::string encode_usage(const Usage& u) {
  json::Writer period;
  period_members().encode(period, u.period);
  json::Writer w;
  w.begin_object();
  w.key("version").integer(kVersion);
  w.key("period").raw(period.str());
  // Left out when empty; decode_days then finds no array and returns no days.
  if (!u.days.empty()) {
    w.key("days").begin_array();
    for (const DayUsage& d : u.days) day_members().encode(w, d);
    w.end_array();
  }
  w.end_object();
  return w.take();
}

Usage decode_usage(std::string_view text) {
  File f;
  Usage u;
  if (file_members().decode(text, f, json::kStoredFile)) return u;
  // Stored before the period is examined, so the early returns below still deliver the days.
  u.days = decode_days(f.days);
  if (!f.period.is_object()) return u;
  // The nested record is read by the same rules, from its own text.
  json::Writer period;
  period.value(f.period);
  PeriodUsage p;
  if (period_members().decode(period.str(), p, json::kStoredFile)) return u;
  // Counts belong to a period: without both of its days they count for none.
  if (!local_time::parse_date(p.first) || !local_time::parse_date(p.next)) return u;
  p.up = count(p.up);
  p.down = count(p.down);
  u.period = std::move(p);
  return u;
}

Usage load_usage(const std::filesystem::path& dir) {
  if (const auto text = files::read_file(dir / kUsageFileName, kMaxUsageFileSize)) {
    return decode_usage(*text);
  }
  return {};
}

std::error_code save_usage(const std::filesystem::path& dir_in, const Usage& u) {
  // An empty path means the current directory, which gives make_dirs a real name to work on.
  const std::filesystem::path dir = dir_in.empty() ? std::filesystem::path(".") : dir_in;
  // Both modes are octal and admit the owner only: 0700 for directories, 0600 for the file.
  if (std::error_code ec = files::make_dirs(dir, 0700)) return ec;
  return files::replace_file(dir / kUsageFileName, encode_usage(u), 0600);
}

}  // namespace brisel::usage
