// What the agents met on their way: bytes relayed, streams by outcome and
// hub sessions by outcome, for "why no traffic", the metrics and the usage
// meter. No I/O here.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "relay/outcome.hpp"
#include "relay/relay.hpp"

namespace brisel::agent {

// The counts as read at one moment (Counters::snapshot).
struct Counts {
  // Streams the hub opened, by outcome (relay/outcome.hpp).
  std::array<std::int64_t, relay::kOutcomes> streams{};
  std::optional<std::chrono::system_clock::time_point> last_stream;

  // Hub sessions, by outcome.
  std::int64_t sessions_established = 0;
  std::int64_t sessions_rejected = 0;  // HTTP 401
  std::int64_t sessions_paused = 0;    // HTTP 403
  std::int64_t sessions_failed = 0;    // any other failure, an established session's end included
  std::string last_failure;            // its kind (failure_kind); empty: none yet
  std::optional<std::chrono::system_clock::time_point> last_failure_at;

  // The last keep-alive round trip of the current session; none when offline.
  std::optional<std::chrono::nanoseconds> keepalive_rtt;

  std::int64_t& stream(relay::Outcome o) { return streams[relay::index(o)]; }
  std::int64_t stream(relay::Outcome o) const { return streams[relay::index(o)]; }
  std::int64_t streams_opened() const { return stream(relay::Outcome::kOpened); }
  // Streams refused or failed, whatever the reason.
  std::int64_t streams_refused() const {
    std::int64_t n = 0;
    for (const relay::OutcomeNames& o : relay::kOutcomeNames) {
      if (relay::refused(o.outcome)) n += stream(o.outcome);
    }
    return n;
  }
};

// The counts of every agent the program makes, for the life of the program:
// the application makes one set and hands it to each agent, which adds to it
// (its relays through `relays`), so that no count starts again when a new
// token or a forgotten one replaces the agent. They only grow (but
// `relays.active` and `relays.held`, the relays open now).
//
// Threading: any thread; the counts are atomic, the last failure is locked.
class Counters {
 public:
  relay::Counters relays;
  std::atomic<std::int64_t> sessions_established{0};
  std::atomic<std::int64_t> sessions_rejected{0};
  std::atomic<std::int64_t> sessions_paused{0};
  std::atomic<std::int64_t> sessions_failed{0};

  // One more failed session, of the kind given (failure_kind), at `at`.
  void session_failed(std::string kind, std::chrono::system_clock::time_point at);
  // Streams and sessions as counted so far; no keep-alive round trip.
  Counts snapshot() const;

 private:
  mutable std::mutex mu_;  // guards what follows
  std::string last_failure_;
  std::optional<std::chrono::system_clock::time_point> last_failure_at_;
};

// A short word for why a hub session could not be had or ended: "dns",
// "refused", "unreachable", "timeout", "tls", "proxy", "http_NNN" (the hub
// answered the upgrade with that status), "bad_upgrade", "dropped" (an
// established session ended), "network" (anything else).
std::string failure_kind(const std::error_code& ec, int http_status, bool was_online);

}  // namespace brisel::agent
