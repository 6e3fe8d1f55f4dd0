// A stand-in for the node's agent in tests of the application and its
// control API: it writes down what it is asked ("start <token>", "stop") and
// relays whatever the test says it relayed, into the counts every agent
// shares and through the quota's budget when there is one, as relays do.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/node_control.hpp"

namespace brisel::test {

// What the application asked of its agents, in order.
struct AgentLog {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
  // The events so far; the log starts empty again.
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(events, {});
  }
};

class FakeAgent final : public app::NodeAgent {
 public:
  // `log` may be null; `parts` as the application hands them to its agents.
  explicit FakeAgent(AgentLog* log, app::AgentParts parts = {})
      : log_(log), parts_(std::move(parts)) {}

  void start(const std::string& token) override {
    if (log_ != nullptr) log_->add("start " + token);
    running_ = true;
  }
  void stop() override {
    if (log_ != nullptr) log_->add("stop");
    running_ = false;
  }
  // Connecting while started: it never reaches a hub.
  agent::Status status() const override {
    agent::Status s;
    s.state = running_ ? agent::State::kConnecting : agent::State::kStopped;
    return s;
  }

  void set_caps(std::int64_t to_hub, std::int64_t from_hub) override {
    cap_to_hub = to_hub;
    cap_from_hub = from_hub;
  }
  std::atomic<std::int64_t> cap_to_hub{-1};  // -1: never set
  std::atomic<std::int64_t> cap_from_hub{-1};

  // This agent has been asked to relay `n` bytes toward the hub (from it),
  // all told: it moves what the budget grants and counts what it moved.
  void set_up(std::int64_t n) { count(parts_.counters->relays.up, n - std::exchange(up_, n)); }
  void set_down(std::int64_t n) {
    count(parts_.counters->relays.down, n - std::exchange(down_, n));
  }

 private:
  template <typename Counter>
  void count(Counter& counter, std::int64_t n) {
    if (parts_.budget)
      n = static_cast<std::int64_t>(parts_.budget->take(static_cast<std::size_t>(n)));
    counter += n;
  }

  AgentLog* log_;
  app::AgentParts parts_;
  std::atomic<bool> running_{false};
  std::int64_t up_ = 0;
  std::int64_t down_ = 0;
};

}  // namespace brisel::test
