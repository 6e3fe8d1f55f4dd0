/*
 * Counts failed hub sessions, reads the counts out as plain values and names the kind of a
 * failure. The word failure_kind returns is what session_failed stores with its time, and
 * diagnostics() hands both back. The numbers are atomics read one by one without a lock; only the
 * last failure's kind and time share the mutex, so those two match each other.
 */
#include "agent/diagnostics.hpp"

#include <string_view>

#include "hub/hub_dial.hpp"

namespace brisel::agent {

void Counters::session_failed(std::string kind, std::chrono::system_clock::time_point at) {
  // Counted before the lock is taken, so a reader may briefly see the new count beside the
  // previous failure.
  sessions_failed.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  last_failure_ = std::move(kind);
  last_failure_at_ = at;
}

Diagnostics Counters::diagnostics() const {
  const auto get = [](const std::atomic<std::int64_t>& n) {
    return n.load(std::memory_order_relaxed);
  };
  const relay::Counters& c = relays;
  Diagnostics d;
  d.streams_opened = get(c.opened);
  d.streams_bad_request = get(c.bad_request);
  d.refused_port = get(c.refused_port);
  d.refused_limit = get(c.refused_limit);
  d.refused_address = get(c.refused_address);
  d.unresolved = get(c.unresolved);
  d.unreachable = get(c.unreachable);
  // Zero means no stream has opened yet: last_stream then stays empty instead of showing 1970.
  if (const std::int64_t ns = get(c.last_opened_ns); ns != 0) {
    d.last_stream = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(ns)));
  }
  d.sessions_established = get(sessions_established);
  d.sessions_rejected = get(sessions_rejected);
  d.sessions_paused = get(sessions_paused);
  d.sessions_failed = get(sessions_failed);
  std::lock_guard lock(mu_);
  d.last_failure = last_failure_;
  d.last_failure_at = last_failure_at_;
  return d;
}

std::string failure_kind(const std::error_code& ec, int http_status, bool was_online) {
  // Checked first: once a session was open, its end is "dropped" whatever ec holds.
  if (was_online) return "dropped";
  if (ec == hub::DialErrc::kStatus) return "http_" + std::to_string(http_status);
  if (ec == hub::DialErrc::kTimeout) return "timeout";
  if (ec == hub::DialErrc::kProxyFailed || ec == hub::DialErrc::kProxyUnsupported) {
    return "proxy";
  }
  if (ec == hub::DialErrc::kTls) return "tls";
  if (ec == hub::DialErrc::kBadUpgrade || ec == hub::DialErrc::kUnexpectedExtension) {
    return "bad_upgrade";
  }
  const std::string_view category = ec.category().name();
  if (category.find("ssl") != std::string_view::npos ||
      category.find("tls") != std::string_view::npos) {
    return "tls";
  }
  // The resolver's failures come in categories of their own.
  if (category == "asio.netdb" || category == "asio.addrinfo" || category == "brisel.resolve") {
    return "dns";
  }
  // Comparing with std::errc goes by error condition, so the platform's own codes match too.
  if (ec == std::errc::connection_refused) return "refused";
  if (ec == std::errc::network_unreachable || ec == std::errc::host_unreachable) {
    return "unreachable";
  }
  if (ec == std::errc::timed_out) return "timeout";
  return "network";
}

}  // namespace brisel::agent
