/*
 * Splits a time point into whole seconds for the C library's calendar functions; the local form
 * then appends the fraction and the zone offset itself.
 */
#include "util/time_text.hpp"

#include <cstdio>
#include <ctime>

namespace brisel {

std::string format_utc_seconds(std::chrono::system_clock::time_point t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::string format_rfc3339(std::optional<std::chrono::system_clock::time_point> t) {
  if (!t) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t->time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns_total / 1'000'000'000);
  long long frac = ns_total % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 borrows a second: half a second before
  // it gives secs 0 and frac -500000000, which become -1 and 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = date;
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", frac);
    // As frac is not zero, a nonzero digit stops the loop before the point.
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    char zone[40];
    // For an offset of -12600, a is 12600 and the text "-03:30".
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += zone;
  }
  return out;
}

}  // namespace brisel
