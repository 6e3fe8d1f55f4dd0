// What the node relayed over time: bytes per direction in buckets of
// `history_bucket` over the last `history_span` (10 s over an hour), and per
// local day for the last kUsageDays (90) days, the days kept in the usage
// file (usage_file.hpp).
//
// The bookkeeping alone (no clock, no I/O): it is told the time with every
// count. The usage meter (meter.hpp) feeds it every sample it takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/clock.hpp"
#include "usage/usage_file.hpp"
#include "util/timing.hpp"

namespace brisel::usage {

class TrafficHistory {
 public:
  // Starts `span / bucket` buckets (at least one) at `origin`, with the
  // days read from the usage file.
  TrafficHistory(SteadyTime origin, Duration bucket, Duration span, std::vector<DayUsage> days);

  // Bytes relayed by `now` (on local date `date`, "YYYY-MM-DD") since the
  // previous call: they go to the bucket of `now` and to that date.
  void add(SteadyTime now, const std::string& date, std::int64_t up, std::int64_t down);

  struct Series {
    std::vector<std::int64_t> up;  // buckets() counts, oldest first; the last holds `now`
    std::vector<std::int64_t> down;
  };
  Series recent(SteadyTime now) const;
  const std::vector<DayUsage>& days() const { return days_; }
  Duration bucket() const { return bucket_; }
  std::size_t buckets() const { return up_.size(); }

 private:
  std::int64_t index_of(SteadyTime t) const;

  const SteadyTime origin_;
  const Duration bucket_;
  std::vector<std::int64_t> up_;  // a ring of buckets() counts
  std::vector<std::int64_t> down_;
  std::int64_t last_ = 0;  // the newest bucket written (its index since origin)
  std::vector<DayUsage> days_;
};

// The history as the "api/history" request answers it, compact:
//   {"stepMs":10000,"up":[...],"down":[...],"today":"2026-05-30",
//    "days":[["2026-05-29",UP,DOWN],...]}
std::string history_json(const TrafficHistory::Series& recent, Duration step,
                         const std::vector<DayUsage>& days, const std::string& today);

}  // namespace brisel::usage
