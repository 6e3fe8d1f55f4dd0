// The kind of a failed hub session, from the dial's or the session's error.
// Apart from the counts (counters.cpp), which need nothing of the hub.
#include <string_view>

#include "agent/counters.hpp"
#include "hub/hub_dial.hpp"

namespace brisel::agent {

std::string failure_kind(const std::error_code& ec, int http_status, bool was_online) {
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
  if (ec == std::errc::connection_refused) return "refused";
  if (ec == std::errc::network_unreachable || ec == std::errc::host_unreachable) {
    return "unreachable";
  }
  if (ec == std::errc::timed_out) return "timeout";
  return "network";
}

}  // namespace brisel::agent
