/*
 * Records failed hub sessions and copies the live counts into a plain Counts, using relaxed
 * atomics for numbers and a mutex for the last failure.
 */
#include "agent/counters.hpp"

namespace brisel::agent {

void Counters::session_failed(std::string kind, std::chrono::system_clock::time_point at) {
  sessions_failed.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  last_failure_ = std::move(kind);
  last_failure_at_ = at;
}

Counts Counters::snapshot() const {
  const auto get = [](const std::atomic<std::int64_t>& n) {
    return n.load(std::memory_order_relaxed);
  };
  Counts d;
  for (std::size_t i = 0; i < relay::kOutcomes; ++i) d.streams[i] = get(relays.streams[i]);
  // Zero leaves last_stream unset rather than reporting the clock's epoch.
  if (const std::int64_t ns = get(relays.last_opened_ns); ns != 0) {
    d.last_stream = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(ns)));
  }
  d.sessions_established = get(sessions_established);
  d.sessions_rejected = get(sessions_rejected);
  d.sessions_paused = get(sessions_paused);
  d.sessions_failed = get(sessions_failed);
  // Keeps kind and time from the same failure; the counts above were read unlocked, so
  // sessions_failed may lag or lead them.
  std::lock_guard lock(mu_);
  d.last_failure = last_failure_;
  d.last_failure_at = last_failure_at_;
  return d;
}

}  // namespace brisel::agent
