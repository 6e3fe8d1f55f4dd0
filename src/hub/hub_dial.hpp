// Opens the WebSocket connection to the hub and hands it over as the byte
// stream the multiplexer runs on.
//
// The whole handshake (name resolution, TCP, proxy tunnel, TLS, HTTP upgrade,
// redirects) is bounded by one deadline and ends at once when the run is
// cancelled, a name lookup in progress included. The hub's (or the proxy's)
// addresses are tried in the resolver's order, each for at most
// `hub_dial_attempt` (net/dial.hpp). TLS verifies the certificate chain against the
// system store (SSL_CERT_FILE / SSL_CERT_DIR are honoured) and the host name.
//
// Runs on the caller's executor; the returned stream lives on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "hub/proxy_env.hpp"
#include "mux/session.hpp"
#include "net/clock.hpp"
#include "util/run_context.hpp"
#include "util/timing.hpp"
#include "util/url.hpp"

namespace brisel::net {
class Resolver;
}

namespace brisel::hub {

enum class DialErrc {
  kBadUrl = 1,  // not a ws, wss, http or https URL
  kTimeout,     // the handshake took longer than its limit
  kCancelled,
  kStatus,               // the hub answered with a status other than 101 (see http_status)
  kBadUpgrade,           // the upgrade answer is not a valid WebSocket accept
  kUnexpectedExtension,  // the hub accepted an extension we never offered
  kProxyUnsupported,     // a proxy scheme other than http
  kProxyFailed,          // the proxy refused or garbled the tunnel
  kTooManyRedirects,
  kInsecureRedirect,  // a redirect from TLS to plain text, which would expose the token
  kTls,               // OpenSSL could not make a TLS context
};
const std::error_category& dial_category();
inline std::error_code make_error_code(DialErrc e) {
  return {static_cast<int>(e), dial_category()};
}

struct DialParams {
  std::string url;
  std::string token;
  std::string user_agent;
  std::optional<Url> upstream;  // when set, every connection goes through it
  GetEnv env = process_env;     // where proxy settings come from otherwise
  Timing timing{};
  const Clock* clock = &system_clock();
  // Looks the names up, on the caller's executor; none: one of the dial's own.
  net::Resolver* resolver = nullptr;
};

struct DialResult {
  std::error_code ec;
  int http_status = 0;  // the hub's answer when it was not 101
  std::unique_ptr<mux::ByteStream> stream;
};

boost::asio::awaitable<DialResult> dial_hub(const DialParams& params, RunContext& run);

}  // namespace brisel::hub

template <>
struct std::is_error_code_enum<brisel::hub::DialErrc> : std::true_type {};
