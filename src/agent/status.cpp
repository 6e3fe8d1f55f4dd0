// The agent's state words and its status as JSON; no I/O here.
#include <cstdio>
#include <ctime>

#include "agent/agent.hpp"
#include "util/json.hpp"

namespace brisel::agent {

std::string_view to_string(State s) {
  switch (s) {
    case State::kStopped:
      return "stopped";
    case State::kConnecting:
      return "connecting";
    case State::kOnline:
      return "online";
    case State::kRetrying:
      return "retrying";
    case State::kPaused:
      return "paused";
    case State::kRejected:
      return "rejected";
  }
  return "stopped";
}

std::string format_rfc3339(std::optional<WallTime> t) {
  if (!t) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t->time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns_total / 1'000'000'000);
  long long frac = ns_total % 1'000'000'000;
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
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += zone;
  }
  return out;
}

std::string to_json(const Status& s) {
  json::Writer w;
  w.begin_object();
  w.key("state").string(to_string(s.state));
  w.key("since").string(format_rfc3339(s.since));
  w.key("sharedBytes").integer(s.shared_bytes);
  w.key("conns").integer(s.conns);
  w.end_object();
  return w.take();
}

}  // namespace brisel::agent
