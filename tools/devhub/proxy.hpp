// The devhub's local HTTP proxy: every CONNECT request from a client becomes
// one stream on the current node session.
//
// On the stream the hub writes "CONNECT host:port\n" (the target as the client
// wrote it) and waits for the node's one status byte: 0 connected, 1 bad
// request, 2 refused, 3 unreachable. The client gets 200, 400, 403 or 502,
// with "X-Brisel-Status: N"; 503 when no node is connected, 502 when the
// stream fails, 405 for anything but CONNECT. After 200 the bytes are relayed
// both ways; an end of one direction is passed on as a half-close.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>

#include "mux/session.hpp"
#include "util/timing.hpp"

namespace brisel::devhub {

struct ProxyEnv {
  // The current node session, or null.
  std::function<std::shared_ptr<mux::Session>()> session;
  Timing timing;
};

// Accepts and serves clients until the acceptor is closed. All on the
// acceptor's executor, which must be the sessions' executor.
boost::asio::awaitable<void> run_proxy(boost::asio::ip::tcp::acceptor& acceptor,
                                       std::shared_ptr<const ProxyEnv> env);

}  // namespace brisel::devhub
