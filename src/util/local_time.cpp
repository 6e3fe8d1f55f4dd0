#include "util/local_time.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

namespace brisel::local_time {
namespace {

using std::chrono::seconds;
using std::chrono::sys_days;

// The zone's offset from UTC in force at `t`, in seconds.
long offset_at(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// What the local clock shows at `t`, as seconds since 1970-01-01 00:00 of
// the local calendar.
std::time_t local_seconds(std::time_t t) {
  return t + offset_at(t);
}

}  // namespace

Civil civil(WallTime t) {
  // The zone is read again, so that a changed TZ applies from now on.
  tzset();  // NOLINT(concurrency-mt-unsafe): glibc guards the zone state with a lock
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(t));
  std::tm tm{};
  Civil c;
  if (localtime_r(&secs, &tm) == nullptr) {
    c.date = Date(std::chrono::floor<std::chrono::days>(t));
    return c;
  }
  c.date = Date(std::chrono::year(tm.tm_year + 1900),
                std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                std::chrono::day(static_cast<unsigned>(tm.tm_mday)));
  c.time_of_day = seconds(tm.tm_hour * 3600 + tm.tm_min * 60 + std::min(tm.tm_sec, 59));
  c.utc_offset = seconds(tm.tm_gmtoff);
  return c;
}

std::vector<WallTime> instants_at(Date date, std::chrono::minutes time_of_day) {
  tzset();  // NOLINT(concurrency-mt-unsafe): glibc guards the zone state with a lock
  // The wanted clock reading, as if local time were UTC.
  const std::time_t target =
      static_cast<std::time_t>((sys_days(date).time_since_epoch() + time_of_day) / seconds(1));
  // The offsets in force around it: no zone changes its offset twice within
  // six hours, so samples that far apart see every one.
  std::set<long> offsets;
  for (int h = -30; h <= 30; h += 6) offsets.insert(offset_at(target + h * 3600L));
  // Where an offset in force shows exactly the wanted reading, that is a
  // moment at which the clock shows it.
  std::set<std::time_t> found;
  for (const long o : offsets) {
    if (offset_at(target - o) == o) found.insert(target - o);
  }
  if (found.empty()) {
    // The clocks jump over the reading: the first moment they show a later
    // one is the jump itself. Between the two readings of the jump the clock
    // only moves forward, so a bisection finds it.
    std::time_t lo = target - *offsets.rbegin() - 1;  // shows an earlier time
    std::time_t hi = target - *offsets.begin();       // shows a later one
    while (hi - lo > 1) {
      const std::time_t mid = lo + (hi - lo) / 2;
      if (local_seconds(mid) >= target) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    found.insert(hi);
  }
  std::vector<WallTime> out;
  out.reserve(found.size());
  for (const std::time_t t : found) out.push_back(std::chrono::system_clock::from_time_t(t));
  return out;
}

WallTime first_at_or_after(Date date, std::chrono::minutes time_of_day) {
  return instants_at(date, time_of_day).front();
}

std::vector<WallTime> offset_changes(WallTime from, WallTime to) {
  tzset();  // NOLINT(concurrency-mt-unsafe): glibc guards the zone state with a lock
  std::vector<WallTime> out;
  std::time_t a = std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(from));
  const std::time_t end = std::chrono::system_clock::to_time_t(std::chrono::ceil<seconds>(to));
  // Hour by hour (no zone changes twice within one), then to the second.
  long offset = offset_at(a);
  while (a < end) {
    const std::time_t b = std::min<std::time_t>(a + 3600, end);
    const long next = offset_at(b);
    if (next != offset) {
      std::time_t lo = a;
      std::time_t hi = b;
      while (hi - lo > 1) {
        const std::time_t mid = lo + (hi - lo) / 2;
        if (offset_at(mid) == offset) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      const WallTime at = std::chrono::system_clock::from_time_t(hi);
      if (at > from && at <= to) out.push_back(at);
      offset = next;
    }
    a = b;
  }
  return out;
}

std::string format_date(Date date) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buf;
}

std::optional<Date> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8};
  const std::size_t lens[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (std::size_t k = 0; k < lens[i]; ++k) {
      const char c = text[starts[i] + k];
      if (c < '0' || c > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  const Date d(std::chrono::year(parts[0]), std::chrono::month(static_cast<unsigned>(parts[1])),
               std::chrono::day(static_cast<unsigned>(parts[2])));
  if (!d.ok() || parts[0] < 1970) return std::nullopt;
  return d;
}

}  // namespace brisel::local_time
