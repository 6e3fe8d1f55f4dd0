// The node agent: with the device token it keeps one session to the hub at a
// time, relays every stream the hub opens on it, reconnects after every ended
// session with a backoff, pauses when the hub says the device is stopped, and
// gives up when the hub rejects the token.
//
// Threading: the agent owns one io thread that carries its run loop, hub
// session, multiplexer and every relay. `start`, `stop` and `status` may be
// called from any other thread; `stop` blocks until the run has ended (up to
// about 10 s while the hub's closing handshake is awaited), so it must never
// be called from the agent's own thread (an `on_state` callback included).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "agent/counters.hpp"
#include "agent/reconnect_policy.hpp"
#include "agent/status.hpp"
#include "hub/proxy_env.hpp"
#include "net/clock.hpp"
#include "net/resolver.hpp"
#include "relay/byte_budget.hpp"
#include "util/timing.hpp"
#include "util/url.hpp"

namespace brisel::agent {

// Errors of a session that change the run loop's course, and their category.
enum class AgentErrc { kRejected = 1, kPaused };
const std::error_category& agent_category();
inline std::error_code make_error_code(AgentErrc e) {
  return {static_cast<int>(e), agent_category()};
}

struct Options {
  std::string hub;                      // the hub's WebSocket URL; empty: the built-in default
  std::int64_t max_conns = 0;           // relay limit; below 1 means Limits::kRelayLimit
  std::optional<Url> upstream;          // HTTP proxy for the hub and the targets
  std::function<void(State)> on_state;  // after every change of state, on the agent's thread
  Timing timing{};
  const Clock* clock = &system_clock();  // time of the run loop, the session and every relay
  hub::GetEnv env = hub::process_env;
  // How the hub's and the targets' names are looked up; the default is the
  // system's configuration (tests name a server of their own).
  net::ResolverOptions resolver;
  // Counts shared with the program's other agents, before and after this
  // one (counters.hpp); none: a set of this agent's own.
  std::shared_ptr<Counters> counters;
  // The data quota's allowance, drawn by every relay; none: no quota.
  std::shared_ptr<relay::ByteBudget> budget;
};

// The hub's default WebSocket URL (a build setting).
std::string default_hub_url();

class Agent {
 public:
  explicit Agent(Options options);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Stops any current run, then starts a new one with `token`. Returns at once.
  void start(const std::string& token);
  // Ends the current run and waits for it; then "stopped", unless "rejected".
  // Does nothing when no run was started since the last stop.
  void stop();
  // The bytes of the status are those this agent relayed; its connections
  // are the relays open now.
  Status status() const;
  // Streams and hub sessions by outcome, as its counters hold them (all the
  // program's agents' when they are shared), with keepalive_rtt().
  Counts counts() const;
  // The current session's last keep-alive round trip; none when offline or
  // before its first ping is answered.
  std::optional<std::chrono::nanoseconds> keepalive_rtt() const;

  // Bandwidth caps in bytes per second over all relays together, toward the
  // hub and from it; 0 lifts a cap. They hold across runs and take effect at
  // once, on transfers under way too. Returns at once.
  void set_caps(std::int64_t to_hub, std::int64_t from_hub);
  // The machine's network changed or it woke from sleep: a backoff being
  // waited out ends now and the next attempt starts (once per backoff step,
  // see ReconnectPolicy::nudge); an established session
  // is checked with a keep-alive ping now. Returns at once.
  void nudge();

 private:
  struct Impl;
  void set(State s);
  friend struct Impl;

  Options opts_;
  mutable std::mutex mu_;  // guards state_, since_ and the current run's handles in impl_
  std::optional<State> state_;
  std::optional<WallTime> since_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisel::agent

template <>
struct std::is_error_code_enum<brisel::agent::AgentErrc> : std::true_type {};
