// The loopback HTTP/1.1 server of the control page and API.
//
// It listens on 127.0.0.1 at a port the system picks, reads each request's
// headers within a time limit (which also bounds how long an idle connection
// stays open), reads at most the first 4096 bytes of a body and hands the
// request to the handler. Handlers may block (an action can wait for the
// agent to stop), so each request runs on a thread of its own, never on the
// server's network thread: threads are reused, and a new one starts whenever
// all are busy (up to 64), so a slow action never holds up a probe or a
// poll. The server writes no messages of its own.
//
// Threading: the server owns one network thread and the handler threads.
// `serve` and `close` are called from one controlling thread; `close` returns
// once the listener and every connection are closed and every handler has
// ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include "control/http_types.hpp"
#include "util/timing.hpp"

namespace brisel::control {

using Handler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  // Opens the listener on 127.0.0.1:0. Nothing is served until `serve`.
  static std::unique_ptr<HttpServer> listen(const Timing& timing, std::error_code& ec);
  // Opens the listener on `address` (an IP literal) and `port`; the caller
  // decides which addresses may be served.
  static std::unique_ptr<HttpServer> listen_at(std::string_view address, std::uint16_t port,
                                               const Timing& timing, std::error_code& ec);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;

  // Starts accepting and answering with `handler`. Call once.
  void serve(Handler handler);

  // Closes the listener and all connections at once; waits for handlers
  // still running. Safe to call more than once.
  void close();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisel::control
