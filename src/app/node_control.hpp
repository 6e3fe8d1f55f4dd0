// The user's settings and the node agent they drive.
//
// The settings record lives in "app.json" in the configuration folder. Every
// change is saved before it takes effect: a change that cannot be saved is
// refused with the error and changes nothing, so what runs is always what
// the file says. "setup" and "forget" replace the agent as a whole after
// stopping the old one.
//
// The agent runs while a token is stored, the owner has not stopped sharing
// and the owner's terms (a quota reached, hours outside the schedule) do not
// pause it. A pause by the terms is set by the terms' own unit
// (terms_control.hpp); it never touches the stored "stopped", and the owner's
// stop always wins. Every agent, the ones that replace it included, runs
// with the bandwidth caps the terms' unit set last.
//
// The counts (bytes by direction, streams and hub sessions by outcome) live
// here for the life of the object, in one set that every agent it makes adds
// to, with the data quota's byte budget that every agent's relays draw from:
// an agent replaced keeps no count of its own that could be lost or counted
// twice.
//
// Threading: every method may be called from any thread. Two locks:
// - `ops_mu_` makes the changes (setup, run, forget, the update switch) one
//   at a time; it is held while an old agent stops (up to about 10 s, the
//   hub's closing handshake) and while a new one starts;
// - `mu_` guards the settings and the current agent and is only ever held
//   for a save or a few reads, so readers (the snapshot, every poll) never
//   wait for an agent to stop.
// An agent is stopped and destroyed outside `mu_`. Lock order: `ops_mu_`,
// then `mu_`, then the agent's own lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <type_traits>

#include "agent/agent.hpp"
#include "agent/counters.hpp"
#include "app/config.hpp"
#include "relay/byte_budget.hpp"
#include "terms/decide.hpp"

namespace brisel::app {

// The node agent as the application drives it.
class NodeAgent {
 public:
  virtual ~NodeAgent() = default;
  virtual void start(const std::string& token) = 0;
  virtual void stop() = 0;
  virtual agent::Status status() const = 0;
  // The current session's last keep-alive round trip; none when offline.
  virtual std::optional<std::chrono::nanoseconds> keepalive_rtt() const { return std::nullopt; }
  // Caps in bytes per second, toward the hub and from it; 0: none.
  virtual void set_caps(std::int64_t /*to_hub*/, std::int64_t /*from_hub*/) {}
  // The network changed or the machine woke: retry or check the session now.
  virtual void nudge() {}
};

// Why the owner's terms pause sharing, and until when.
struct TermsPause {
  terms::PauseReason reason = terms::PauseReason::kSchedule;
  std::optional<terms::WallTime> until;
  bool operator==(const TermsPause&) const = default;
};

// What every agent of one NodeControl shares: the counts it adds to and the
// quota's budget its relays draw from.
struct AgentParts {
  std::shared_ptr<agent::Counters> counters;
  std::shared_ptr<relay::ByteBudget> budget;
};

// Makes a new, unstarted agent for the hub URL with the shared parts. A
// function of the hub alone makes agents that count for themselves (stand-ins
// in tests).
class AgentFactory {
 public:
  using Fn = std::function<std::shared_ptr<NodeAgent>(const std::string&, const AgentParts&)>;
  AgentFactory() = default;
  template <typename F>
  requires std::is_invocable_r_v<std::shared_ptr<NodeAgent>, F&, const std::string&,
                                 const AgentParts&>
  AgentFactory(F f) : fn_(std::move(f)) {}  // NOLINT(google-explicit-constructor)
  template <typename F>
  requires(!std::is_invocable_v<F&, const std::string&, const AgentParts&> &&
           std::is_invocable_r_v<std::shared_ptr<NodeAgent>, F&, const std::string&>)
      AgentFactory(F f)  // NOLINT(google-explicit-constructor)
      : fn_([f = std::move(f)](const std::string& hub, const AgentParts&) mutable {
          return std::shared_ptr<NodeAgent>(f(hub));
        }) {}

  std::shared_ptr<NodeAgent> operator()(const std::string& hub, const AgentParts& parts) const {
    return fn_(hub, parts);
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

class NodeControl {
 public:
  // Loads the settings from `dir` (all-default when they cannot be read) and
  // makes an unstarted agent. Starts and writes nothing.
  NodeControl(std::filesystem::path dir, std::string hub, AgentFactory make_agent);

  std::filesystem::path cfg_path() const { return config_path(dir_); }
  Config config();
  std::string token();
  bool auto_update();
  std::shared_ptr<NodeAgent> agent();

  // What the snapshot shows of the settings, read together.
  struct View {
    bool configured = false;
    std::string token_hint;  // empty: none
    bool running = false;
    std::shared_ptr<NodeAgent> agent;
  };
  View view();

  // Starts the agent when a token is stored and sharing is not stopped.
  void resume();

  // Each change returns the error of saving it (and then changes nothing).

  // A new token and consent: the whole record is replaced (updates on again),
  // the old agent is stopped and a new one started.
  std::error_code setup(const std::string& token, const std::string& consent_at);
  // Starts or stops sharing and remembers the choice. Fails with
  // kNotConfigured when no token is stored.
  std::error_code run(bool on);
  // Stops the agent and forgets the token and consent; keeps the update choice.
  std::error_code forget();
  std::error_code set_auto_update(bool on);
  // Saves new terms for sharing (the terms' unit acts on them).
  std::error_code set_terms(const terms::Terms& t);
  terms::Terms terms();
  // The bandwidth caps in bytes per second, toward the hub and from it (0:
  // none); they apply at once, to this agent and every later one.
  struct Caps {
    std::int64_t to_hub = 0;
    std::int64_t from_hub = 0;
  };
  void set_caps(Caps caps);

  // Pauses sharing for the owner's terms (the agent stops) or lifts the
  // pause (the agent starts again, unless the owner has stopped sharing).
  // Blocks while the agent stops.
  void set_pause(std::optional<TermsPause> pause);
  std::optional<TermsPause> pause();
  // A token is stored, the owner shares, and nothing pauses it.
  bool sharing();

  // Streams and hub sessions by outcome, over every agent of this object;
  // the keep-alive round trip is the current agent's.
  agent::Counts counts();
  // The counts every agent adds to (the usage meter reads its bytes,
  // usage/meter.hpp), and the quota's budget (its allowance is set by the
  // terms, terms_control.hpp).
  agent::Counters& counters() { return *parts_.counters; }
  relay::ByteBudget& budget() { return *parts_.budget; }

  // The network changed or the machine woke (system_watch.hpp).
  void nudge();

  enum class Errc { kNotConfigured = 1 };

 private:
  // Saves `next` and makes it the record; the caller holds mu_.
  std::error_code commit(const Config& next);
  // Stops `old` (the current agent), then puts a fresh one in its place and
  // returns it; `old` is destroyed here. The caller holds ops_mu_, not mu_.
  std::shared_ptr<NodeAgent> replace_agent(std::shared_ptr<NodeAgent> old);

  const std::filesystem::path dir_;
  const std::string hub_;
  const AgentFactory make_agent_;
  const AgentParts parts_;

  // A new agent with the current caps; the caller holds mu_.
  std::shared_ptr<NodeAgent> new_agent();

  std::mutex ops_mu_;  // one change at a time
  std::mutex mu_;      // guards what follows
  Config cfg_;
  Caps caps_;
  std::shared_ptr<NodeAgent> ag_;
  std::optional<TermsPause> pause_;
};

const std::error_category& node_control_category();
inline std::error_code make_error_code(NodeControl::Errc e) {
  return {static_cast<int>(e), node_control_category()};
}

}  // namespace brisel::app

template <>
struct std::is_error_code_enum<brisel::app::NodeControl::Errc> : std::true_type {};
