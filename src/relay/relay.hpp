// The stream relay: one TCP connection to a target for each multiplexed stream
// the hub opens.
//
// The hub sends one request line on the stream, "CONNECT host:port"
// (request.hpp). The relay answers with exactly one status byte:
//   0 connected      the bytes that follow are the target's, both ways
//   1 bad request    no line within `relay_request_line`, not "CONNECT ",
//                    no host or no port, or a line longer than 8 KiB
//   2 refused        a mail port (egress_policy.hpp), the relay limit reached,
//                    or a name with no public address
//   3 unreachable    the name does not resolve, or no public address could be
//                    connected to within `relay_connect`
// After any status but 0 the stream is closed at once. Nothing is logged.
//
// Only public addresses are ever connected to, in the order the resolver
// returns them (net/resolver.hpp: the hosts file and the system's name
// servers, sorted as the system sorts them); each attempt is bounded by
// `relay_dial_attempt`, all of resolution and connecting by `relay_connect`
// (net/dial.hpp, target_dial.hpp).
// Lookups run side by side: a name that takes long delays no other relay. A
// relay ends at once when its stream is reset or its session ends, whatever it
// waits for (a name, a connection, a target that neither sends nor reads). The
// port is read once, by `parse_port`, and that reading is both what is checked
// and what is dialled.
//
// With an upstream ("http://[user[:password]@]host:port"; another scheme or no
// port fails every attempt), each attempt goes through that HTTP proxy with
// CONNECT to "address:port" of the resolved public address, with Basic
// Proxy-Authorization when the URL has user info; the proxy itself may be on
// any address. Connecting to the proxy counts as the attempt; the exchange
// after it is bounded by `relay_proxy_handshake`. Only a 200 answer whose head
// is all the proxy sent so far counts as connected.
//
// Once connected, bytes are copied both ways (pipe.hpp) until either side
// ends or fails; then both are closed. `Counters::up` grows by every byte sent toward the hub
// and `Counters::down` by every byte from the hub written to a target (not the
// request line nor the status byte); `Counters::active` counts relays between
// their status 0 and their end. Every stream also adds one to the count of
// its outcome (opened, or why not), and an opened one records its time.
//
// The relay limit counts every relay from the moment it passes the limit
// check (before its name is looked up) to its end (`Counters::held`): relays
// still resolving or connecting hold their place too, so requests for targets
// that never answer cannot pile up sockets and buffers past the limit.
//
// Bandwidth caps: with a gate for a direction (rate_gate.hpp), the relay moves
// no byte that the gate has not granted. Toward the hub it reads its target
// only as far as granted, so the target is slowed by its own TCP window; from
// the hub it writes to its target only as granted and hands the stream's bytes
// back (which grants the hub window again) only once they are written, so the
// hub slows down instead of the node buffering more than one window a stream.
//
// Data quota: with a byte budget (byte_budget.hpp), every byte moved either
// way is first taken from it, after the cap's grant and just before the read
// from the target or the write to it; a relay that finds the budget spent
// moves what it was given and ends.
//
// Threading: a relay runs on its stream's executor (one thread). `options` and
// `counters` must outlive every relay that uses them; `counters` may be shared
// by relays on other threads.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "mux/session.hpp"
#include "net/clock.hpp"
#include "relay/outcome.hpp"
#include "relay/request.hpp"
#include "util/sizes.hpp"
#include "util/timing.hpp"
#include "util/url.hpp"

namespace brisel::net {
class Resolver;
}

namespace brisel::relay {

struct Counters {                       // owned by the agent, shared by all its relays
  std::atomic<std::int64_t> up{0};      // bytes relayed toward the hub
  std::atomic<std::int64_t> down{0};    // bytes relayed from the hub to targets
  std::atomic<std::int64_t> active{0};  // relays open right now
  // Relays under the limit right now: resolving, connecting or open. The
  // limit is what this may reach.
  std::atomic<std::int64_t> held{0};

  // Streams by outcome (outcome.hpp), one count per stream: what "why no
  // traffic" and the metrics read.
  std::array<std::atomic<std::int64_t>, kOutcomes> streams{};
  // When the last stream was opened: the wall clock's nanoseconds since the
  // epoch; 0 before the first.
  std::atomic<std::int64_t> last_opened_ns{0};

  void count(Outcome o) { streams[index(o)].fetch_add(1, std::memory_order_relaxed); }
  std::int64_t streams_of(Outcome o) const {
    return streams[index(o)].load(std::memory_order_relaxed);
  }
  std::int64_t shared() const {
    return up.load(std::memory_order_relaxed) + down.load(std::memory_order_relaxed);
  }
};

class RateGate;
class ByteBudget;

struct Options {
  std::int64_t limit = sizes::kRelayLimit;  // relay limit (values below 1 mean the default)
  Timing timing{};
  const Clock* clock = &system_clock();  // every bound of the relay is on it
  std::optional<Url> upstream;           // HTTP proxy for the targets; absent: direct
  // Caps shared with the other relays on this executor; none: no cap.
  RateGate* to_hub = nullptr;
  RateGate* from_hub = nullptr;
  // Looks the targets' names up, on the relays' executor; none: each relay
  // has one of its own.
  net::Resolver* resolver = nullptr;
  // The data quota's allowance, shared with every other relay; none: no quota.
  ByteBudget* budget = nullptr;
};

// Runs one relay to its end; never throws. The stream is closed on return and
// nothing the relay started is still running.
boost::asio::awaitable<void> handle(mux::Stream stream, const Options& options, Counters& counters);

// Errors of the relay's own making.
enum class Errc {
  kUpstreamConnectFailed = 1,  // the proxy could not be reached or did not answer 200
};
const std::error_category& category();
inline std::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), category()};
}

}  // namespace brisel::relay

template <>
struct std::is_error_code_enum<brisel::relay::Errc> : std::true_type {};
