// A bounded "resolve, then connect": how the node opens a TCP connection to a
// named host, for the hub link and for every relay alike.
//
// dial() looks the host up with a `Resolver` (an IP literal, as inet_pton
// reads it, is its own answer and asks no one), keeps the addresses the
// caller's filter accepts, and tries them in the resolver's order until one
// connects. All of it, the lookup included, ends when the caller's clock
// reaches one point in time, and at once when the caller's run is cancelled
// (the relay's stream reset, the agent stopping); each attempt may have a
// limit of its own besides, so that an address that swallows packets leaves
// time for the next. No attempt starts once the limit has passed. An
// IPv4-mapped IPv6 address is dialled as the IPv4 address it maps.
//
// What is tried on each address is a plain TCP connect unless the caller
// gives its own attempt (the relay's upstream proxy). The outcome names the
// step that failed, and `ec` its cause:
//   kUnresolved      the name did not resolve, or the limit or the run ended
//                    first; `ec` is the resolver's error
//   kRefusedAddress  it resolved, but the filter accepted none of its addresses
//   kUnreachable     no accepted address could be connected to (or the limit
//                    or the run ended on the way); `ec` is the last attempt's
//                    error (timed_out for one ended by a limit)
//
// Single-threaded: runs on the socket's executor, which is also the
// resolver's and the run's.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "net/clock.hpp"
#include "net/deadline.hpp"
#include "net/ip_address.hpp"
#include "util/run_context.hpp"

namespace brisel::net {

class Resolver;

using Tcp = boost::asio::ip::tcp;

// Where a wait of a dial ends: when `clock` reaches `until`, or when `run` is
// cancelled.
struct DialLimit {
  const Clock& clock;
  SteadyTime until;
  RunContext& run;

  bool passed() const { return clock.now() >= until; }
  // This limit, ended no later than `d` from now.
  DialLimit within(Duration d) const { return {clock, std::min(until, clock.after(d)), run}; }
};

// Calls `stop` once the limit is reached or the run cancelled, unless
// dropped first; ended() then tells that it did.
class DialBound {
 public:
  DialBound(const boost::asio::any_io_executor& ex, const DialLimit& limit,
            const std::function<void()>& stop);
  DialBound(const DialBound&) = delete;
  DialBound& operator=(const DialBound&) = delete;

  bool ended() const { return cancelled_ || deadline_.expired(); }

 private:
  Deadline deadline_;
  bool cancelled_ = false;
  RunContext::Hook hook_;
};

// Connects `socket` (closed first when open) to `endpoint` within `limit`:
// timed_out when the limit ended the attempt. The socket is closed on failure.
boost::asio::awaitable<std::error_code> connect_within(Tcp::socket& socket,
                                                       const Tcp::endpoint& endpoint,
                                                       const DialLimit& limit);

enum class DialOutcome { kConnected, kUnresolved, kRefusedAddress, kUnreachable };

struct DialResult {
  DialOutcome outcome = DialOutcome::kUnresolved;
  std::error_code ec;       // the cause of a failure
  Tcp::endpoint connected;  // the address connected to (the target's, also through a proxy)

  bool ok() const { return outcome == DialOutcome::kConnected; }
};

// One attempt at one address; must leave the socket connected (error clear) or
// closed, and end once `limit` does.
using DialAttempt = std::function<boost::asio::awaitable<std::error_code>(
    Tcp::socket&, const Tcp::endpoint&, const DialLimit&)>;

struct DialRequest {
  std::string host;
  std::uint16_t port = 0;
  // Looks the name up, on the socket's executor; none: one of the dial's own.
  Resolver* resolver = nullptr;
  // The most one attempt may take; none: the dial's limit alone.
  std::optional<Duration> attempt_limit;
  // Which addresses may be dialled; none: every one.
  std::function<bool(const IpAddress&)> accept;
  // What is tried on each address; none: connect_within.
  DialAttempt attempt;
};

boost::asio::awaitable<DialResult> dial(Tcp::socket& socket, const DialRequest& request,
                                        const DialLimit& limit);

}  // namespace brisel::net
