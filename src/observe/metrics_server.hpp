// The metrics endpoint: an opt-in Prometheus text page on a loopback address,
// "GET /metrics", set by the "metrics" setting or "--metrics=HOST:PORT". It
// shows counts only (state, bytes relayed, relays, streams and hub sessions
// by outcome, what of the owner's terms pauses sharing, the quota and its use,
// the caps, the keep-alive round trip, uptime, the build's version), never
// the token or the page's secret. Only loopback addresses are served: the
// program refuses to start with any other.
//
// Requests must name the endpoint in their Host header ("127.0.0.1:9464",
// "[::1]:9464" or "localhost:9464"), so that a web page cannot read it under
// a name of its own (DNS rebinding). The Host, method and path are checked
// before any body is read (none ever is), and the server bounds each request
// in time and the connections it holds (control::HttpServer).
//
// Threading: the server answers on threads of its own; `observe` is called
// from them, any number at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "control/http_server.hpp"
#include "observe/observation.hpp"
#include "util/timing.hpp"

namespace brisel::observe {

struct MetricsAddress {
  std::string ip;  // an IP literal of a loopback address, without brackets
  std::uint16_t port = 0;
  std::string host() const;  // "127.0.0.1:9464" or "[::1]:9464"
};

// Reads "127.0.0.1:9464" or "[::1]:9464". On failure `why` says what is
// wrong in a sentence fit for the owner (not an address and port, or not a
// loopback address).
std::optional<MetricsAddress> parse_metrics_address(std::string_view text, std::string& why);

// The Prometheus text exposition of `o`.
std::string metrics_text(const Observation& o);

class MetricsServer {
 public:
  // Listens on `at` and serves the figures `observe` gives. Null with `ec`
  // when the address cannot be listened on.
  static std::unique_ptr<MetricsServer> start(const MetricsAddress& at, const Timing& timing,
                                              std::function<Observation()> observe,
                                              std::error_code& ec);
  std::uint16_t port() const { return server_->port(); }
  void close() { server_->close(); }

 private:
  explicit MetricsServer(std::unique_ptr<control::HttpServer> server)
      : server_(std::move(server)) {}
  std::unique_ptr<control::HttpServer> server_;
};

}  // namespace brisel::observe
