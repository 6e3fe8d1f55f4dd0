// What the node relayed over time: bytes per direction in buckets of
// `history_bucket` (10 s) for the last hour, and per local day for the last
// kUsageDays (90) days, the days kept in the usage file (usage_file.hpp).
//
// TrafficHistory is the bookkeeping alone (no clock, no I/O): it is told the
// time with every count. TrafficRecorder takes the counts from the agents'
// byte counters (NodeControl::total_traffic) once per bucket and at every
// request, and saves the days every `usage_save` when they changed and when
// it ends, so a killed process loses at most that much of them.
//
// Threading: TrafficRecorder has a thread of its own that waits on the
// clock; its methods may be called from any thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/node_control.hpp"
#include "app/usage_file.hpp"
#include "net/clock.hpp"
#include "util/timing.hpp"

namespace brisel::app {

class TrafficHistory {
 public:
  static constexpr std::size_t kBuckets = 360;  // an hour of 10-second buckets

  // Starts the buckets at `origin`, with the days read from the usage file.
  TrafficHistory(SteadyTime origin, Duration bucket, std::vector<DayUsage> days);

  // Bytes relayed by `now` (on local date `date`, "YYYY-MM-DD") since the
  // previous call: they go to the bucket of `now` and to that date.
  void add(SteadyTime now, const std::string& date, std::int64_t up, std::int64_t down);

  struct Series {
    std::vector<std::int64_t> up;  // kBuckets counts, oldest first; the last holds `now`
    std::vector<std::int64_t> down;
  };
  Series recent(SteadyTime now) const;
  const std::vector<DayUsage>& days() const { return days_; }
  Duration bucket() const { return bucket_; }

 private:
  std::int64_t index_of(SteadyTime t) const;

  const SteadyTime origin_;
  const Duration bucket_;
  std::array<std::int64_t, kBuckets> up_{};
  std::array<std::int64_t, kBuckets> down_{};
  std::int64_t last_ = 0;  // the newest bucket written (its index since origin)
  std::vector<DayUsage> days_;
};

// The history as the "api/history" request answers it, compact:
//   {"stepMs":10000,"up":[...],"down":[...],"today":"2026-05-30",
//    "days":[["2026-05-29",UP,DOWN],...]}
std::string history_json(const TrafficHistory::Series& recent, Duration step,
                         const std::vector<DayUsage>& days, const std::string& today);

class TrafficRecorder {
 public:
  TrafficRecorder(NodeControl& node, std::shared_ptr<UsageStore> store, const Clock& clock,
                  Timing timing);
  // Takes the last count and saves the days.
  ~TrafficRecorder();
  TrafficRecorder(const TrafficRecorder&) = delete;
  TrafficRecorder& operator=(const TrafficRecorder&) = delete;

  // The history up to now, as history_json writes it.
  std::string history();

 private:
  // Counts what the agents relayed since the last sample; the caller holds mu_.
  void sample();
  void save_if_due(bool now);
  void loop(const std::stop_token& stop);

  NodeControl& node_;
  const std::shared_ptr<UsageStore> store_;
  const Clock& clock_;
  const Timing timing_;

  std::mutex mu_;  // guards what follows
  std::condition_variable_any cv_;
  TrafficHistory history_;
  Traffic seen_;  // the agents' totals at the last sample
  bool unsaved_ = false;
  SteadyTime next_save_;
  std::jthread thread_;
};

}  // namespace brisel::app
