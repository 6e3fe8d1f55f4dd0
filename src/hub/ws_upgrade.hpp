// The WebSocket opening handshake (RFC 6455) of the node's connection to the
// hub: our GET with Upgrade, then the hub's answer, checked. No subprotocol,
// no extension; a header value of ours with a line break is never sent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "hub/link.hpp"

namespace brisel::hub {

// The opening handshake's request.
struct UpgradeRequest {
  std::string host;                                          // the Host header's value
  std::string target;                                        // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // added as they are
};

struct UpgradeAnswer {
  std::error_code ec;  // set unless the hub switched protocols
  int status = 0;      // the hub's status, when it answered with one
  std::string location;
  std::vector<std::uint8_t> early;  // bytes the hub sent right after its answer
};

// Errors of the handshake itself.
enum class UpgradeErrc {
  kBadHeaderValue = 1,  // a header value of ours holds a line break or NUL
  kStatus,              // the hub answered with a status other than 101
  kBadAnswer,           // not a valid WebSocket accept
  kExtension,           // the hub accepted an extension we never offered
};
const std::error_category& upgrade_category();
inline std::error_code make_error_code(UpgradeErrc e) {
  return {static_cast<int>(e), upgrade_category()};
}

asio::awaitable<UpgradeAnswer> upgrade(Link& link, const UpgradeRequest& req);

}  // namespace brisel::hub

template <>
struct std::is_error_code_enum<brisel::hub::UpgradeErrc> : std::true_type {};
