// The user's settings and the node agent they drive, under one lock.
//
// The settings record lives in "app.json" in the configuration folder; every
// change is saved at once (a failed save is not reported: the record in
// memory holds until the end of the process). "setup" and "forget" replace
// the agent as a whole after stopping the old one.
//
// Threading: every method may be called from any thread. `mu_` guards the
// settings and the current agent; it is held while the settings file is
// written and, in setup() and forget(), while the old agent stops (up to
// about 10 s), but never around an agent's start(). Lock order: `mu_` before
// the agent's own lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/agent.hpp"
#include "app/config.hpp"

namespace brisel::app {

// The node agent as the application drives it.
class NodeAgent {
 public:
  virtual ~NodeAgent() = default;
  virtual void start(const std::string& token) = 0;
  virtual void stop() = 0;
  virtual agent::Status status() const = 0;
};

// Makes a new, unstarted agent for the hub URL.
using AgentFactory = std::function<std::shared_ptr<NodeAgent>(const std::string& hub)>;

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

  // A new token and consent: the whole record is replaced (updates on again),
  // the old agent is stopped and a new one started.
  void setup(const std::string& token, const std::string& consent_at);
  // Starts or stops sharing and remembers the choice; false when no token is
  // stored (nothing changes then).
  bool run(bool on);
  // Stops the agent and forgets the token and consent; keeps the update choice.
  void forget();
  void set_auto_update(bool on);

 private:
  void save();                                 // the caller holds mu_
  std::shared_ptr<NodeAgent> replace_agent();  // the caller holds mu_

  const std::filesystem::path dir_;
  const std::string hub_;
  const AgentFactory make_agent_;

  std::mutex mu_;  // guards cfg_ and ag_
  Config cfg_;
  std::shared_ptr<NodeAgent> ag_;
};

}  // namespace brisel::app
