// The usage meter: the one place where the bytes the node relays become
// usage. It samples the program's byte counters (the set every agent adds
// to, agent/counters.hpp) at every tick (each `history_bucket`'s turn and
// each `usage_save`) and whenever one of its readers asks, and every sample
// feeds all of them alike:
// - the total since the program started (the metrics),
// - the count of the current quota period (the owner's terms, which decide
//   the period: start_period),
// - the traffic history (traffic_history.hpp), buckets and days.
//
// The period and the days are the usage file's record (usage_file.hpp),
// read when the meter is made and written by it alone: every `usage_save`
// when it changed, at once when asked (save_now: the quota reached, a period
// turned) and when the meter ends, so a killed process loses at most
// `usage_save` of it. A write that fails (a full disk) loses nothing: the
// record stays unsaved and the next write has it all.
//
// Threading: a thread of its own waits on the clock; every method may be
// called from any thread. Files are written outside the lock the readers
// take, one write at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "net/clock.hpp"
#include "relay/relay.hpp"
#include "usage/traffic_history.hpp"
#include "usage/usage_file.hpp"
#include "util/timing.hpp"

namespace brisel::usage {

// Bytes relayed, by direction.
struct Traffic {
  std::int64_t up = 0;    // toward the hub
  std::int64_t down = 0;  // from the hub to targets
  bool operator==(const Traffic&) const = default;
};

class Meter {
 public:
  // Reads the usage file in `dir` and starts counting what `counters`
  // (which must outlive the meter) gain from now on.
  Meter(const std::filesystem::path& dir, const relay::Counters& counters, const Clock& clock,
        Timing timing);
  // Takes the last sample and writes the record when it changed.
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // Each reader samples first: its figures hold every byte counted so far.

  // Bytes relayed since the program started.
  Traffic total();
  // The current quota period and its count.
  PeriodUsage period();
  // The traffic history, as history_json writes it ("api/history").
  std::string history();

  // Makes [first, next) the period counted (local dates). A period other
  // than the current one starts from zero, unless `keep_count` (the owner
  // moved the period's start and the two overlap). Returns the period.
  PeriodUsage start_period(const std::string& first, const std::string& next, bool keep_count);
  // Writes the record now when it changed since the last write; returns
  // the error of a write that failed (which is tried again later).
  std::error_code save_now();

 private:
  Meter(Usage loaded, std::filesystem::path dir, const relay::Counters& counters,
        const Clock& clock, Timing timing);
  // Counts what the counters gained since the last sample; the caller holds mu_.
  void sample();
  // Samples, then writes the record when it changed and (unless `now`) its
  // time has come.
  std::error_code save(bool now);
  void loop(const std::stop_token& stop);

  const std::filesystem::path dir_;
  const relay::Counters& counters_;
  const Clock& clock_;
  const Timing timing_;

  std::mutex save_mu_;  // one write at a time, before mu_
  std::mutex mu_;       // guards what follows
  std::condition_variable_any cv_;
  Traffic seen_;  // the counters at the last sample
  PeriodUsage period_;
  TrafficHistory history_;
  bool unsaved_ = false;
  SteadyTime next_save_;  // ahead of the last tick
  std::jthread thread_;
};

}  // namespace brisel::usage
