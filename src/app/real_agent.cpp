// The application's agents in production: the node agent itself.
#include "app/app.hpp"

namespace brisel::app {

namespace {

// Adapts agent::Agent to the NodeAgent interface: calls go straight to the agent it owns. It adds
// no state or locking, so the rules for threads are the agent's.
class RealAgent final : public NodeAgent {
 public:
  explicit RealAgent(agent::Options opts) : agent_(std::move(opts)) {}
  void start(const std::string& token) override { agent_.start(token); }
  void stop() override { agent_.stop(); }
  agent::Status status() const override { return agent_.status(); }
  std::optional<std::chrono::nanoseconds> keepalive_rtt() const override {
    return agent_.keepalive_rtt();
  }
  void set_caps(std::int64_t to_hub, std::int64_t from_hub) override {
    agent_.set_caps(to_hub, from_hub);
  }
  void nudge() override { agent_.nudge(); }

 private:
  agent::Agent agent_;
};

}  // namespace

// The returned factory holds its own copy of `timing`, so it may be called after this function has
// returned; each call builds a new agent.
AgentFactory real_agents(Timing timing) {
  return [timing](const std::string& hub, const AgentParts& parts) -> std::shared_ptr<NodeAgent> {
    agent::Options opts;
    opts.hub = hub;
    opts.timing = timing;
    opts.counters = parts.counters;
    opts.budget = parts.budget;
    return std::make_shared<RealAgent>(std::move(opts));
  };
}

}  // namespace brisel::app
