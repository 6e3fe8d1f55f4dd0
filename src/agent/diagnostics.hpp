// What the agent met on its way: streams by outcome and hub sessions by
// outcome, for "why no traffic" and the metrics. Plain values; no I/O here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace brisel::agent {

struct Diagnostics {
  // Streams the hub opened, by outcome (relay.hpp gives the status bytes).
  std::int64_t streams_opened = 0;
  std::int64_t streams_bad_request = 0;
  std::int64_t refused_port = 0;     // a mail port
  std::int64_t refused_limit = 0;    // the relay limit reached
  std::int64_t refused_address = 0;  // private or otherwise not public
  std::int64_t unresolved = 0;       // the name did not resolve
  std::int64_t unreachable = 0;      // no public address connected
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

  std::int64_t streams_refused() const {
    return streams_bad_request + refused_port + refused_limit + refused_address + unresolved +
           unreachable;
  }
};

// A short word for why a hub session could not be had or ended: "dns",
// "refused", "unreachable", "timeout", "tls", "proxy", "http_NNN" (the hub
// answered the upgrade with that status), "bad_upgrade", "dropped" (an
// established session ended), "network" (anything else).
std::string failure_kind(const std::error_code& ec, int http_status, bool was_online);

}  // namespace brisel::agent
