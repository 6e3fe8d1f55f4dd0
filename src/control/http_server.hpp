// The loopback HTTP/1.1 server of the control page, the API and the metrics.
//
// It listens at an address the caller gives (127.0.0.1 and a port the system
// picks by default) and hands each request to the handler. Nobody on the
// machine can hold it up for long:
// - a request's headers must be in within `control_header_read`, and the
//   whole request (headers, body, and its answer written) within
//   `control_request`; the handler's own time does not count against it. A
//   connection waits at most `control_keepalive_idle` for its next request.
// - the gate decides on the request line and headers alone; a request it
//   refuses is answered without a byte of its body being read. Only a POST
//   the gate let through has its body read (at most its first 4096 bytes).
// - it holds at most sizes::kHttpConnections connections. A new one beyond
//   them closes the one that waited longest among those idle between
//   requests or still sending their headers; failing those, one let through
//   that still sends its body or is still being sent its answer; a
//   connection whose handler runs is never closed this way (the newcomer
//   is).
// Handlers may block (an action can wait for the agent to stop), so each
// request runs on a handler thread (HandlerThreads), never on the server's
// network thread. The server writes no messages of its own.
//
// Threading: the server owns one network thread and the handler threads; the
// gate runs on the network thread. `serve` and `close` are called from one
// controlling thread; `close` returns once the listener and every connection
// are closed and every handler has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "control/http_types.hpp"
#include "net/clock.hpp"
#include "util/timing.hpp"

namespace brisel::control {

using Handler = std::function<HttpResponse(const HttpRequest&)>;
// Decides on a request from its request line and headers (`body` is empty):
// an answer refuses it, nullopt lets it through to the handler.
using Gate = std::function<std::optional<HttpResponse>(const HttpRequest& head)>;

class HttpServer {
 public:
  // Opens the listener on 127.0.0.1:0. Nothing is served until `serve`.
  // Every bound of the server is on `clock`, which must outlive it.
  static std::unique_ptr<HttpServer> listen(const Timing& timing, std::error_code& ec,
                                            const Clock& clock = system_clock());
  // Opens the listener on `address` (an IP literal) and `port`; the caller
  // decides which addresses may be served.
  static std::unique_ptr<HttpServer> listen_at(std::string_view address, std::uint16_t port,
                                               const Timing& timing, std::error_code& ec,
                                               const Clock& clock = system_clock());
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;

  // Starts accepting and answering with `handler`, after `gate` when there
  // is one (without, every request gets through). Call once.
  void serve(Handler handler, Gate gate = {});

  // Closes the listener and all connections at once; waits for handlers
  // still running. Safe to call more than once.
  void close();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisel::control
