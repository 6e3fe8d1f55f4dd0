// The agent's states and its reconnect policy, without I/O or clock.
//
// After every ended session the policy says which state to show and how long
// to wait before the next attempt: 1, 2, 4 ... seconds, doubling while below
// 60 s (so it settles at 64 s); back to 1 s after an attempt that lasted more
// than a minute; a fixed pause when the hub says the device is stopped; no
// further attempt when the hub rejects the token.
//
// A change of the machine's network (nudge()) may end a backoff early, once
// per step: the early attempt, should it fail, is followed by the same
// step's wait again, which no nudge shortens. A flapping interface thus adds
// at most one attempt per step, and the steps still grow. An early attempt
// that reached the hub did not fail: the session it made ends like any other,
// into a step of its own.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "util/timing.hpp"

namespace brisel::agent {

enum class State { kStopped, kConnecting, kOnline, kRetrying, kPaused, kRejected };

// "stopped", "connecting", "online", "retrying", "paused", "rejected".
std::string_view to_string(State s);

enum class SessionEnd {
  kRejected,  // the hub answered the handshake with 401
  kPaused,    // ... with 403
  kOther,     // any other failure or end
};

struct NextStep {
  State state;
  std::optional<Duration> wait;  // none: the run ends
};

class ReconnectPolicy {
 public:
  explicit ReconnectPolicy(const Timing& t) : timing_(t), delay_(t.agent_backoff_initial) {}

  // `attempt` is how long the attempt lasted, dialling included;
  // `established`: it reached the hub (a session was open).
  NextStep after_session(SessionEnd end, Duration attempt, bool established = false) {
    switch (end) {
      case SessionEnd::kRejected:
        return {State::kRejected, std::nullopt};
      case SessionEnd::kPaused:
        delay_ = timing_.agent_backoff_initial;
        nudged_ = early_attempt_ = false;
        return {State::kPaused, timing_.agent_pause};
      case SessionEnd::kOther:
        break;
    }
    const bool early = std::exchange(early_attempt_, false);
    if (attempt > timing_.agent_long_session) {
      delay_ = timing_.agent_backoff_initial;
    } else if (early && !established) {
      // The step the nudge cut short goes on, without another early attempt.
      return {State::kRetrying, step_};
    }
    nudged_ = false;
    step_ = delay_;
    if (delay_ < timing_.agent_backoff_double_below) delay_ *= 2;
    return {State::kRetrying, step_};
  }

  // The network changed while a backoff (kRetrying) is waited out: true when
  // that wait is to end now, which is so once per step.
  bool nudge() {
    if (nudged_) return false;
    nudged_ = true;
    early_attempt_ = true;
    return true;
  }

  Duration delay() const { return delay_; }

 private:
  Timing timing_;
  Duration delay_;
  Duration step_{};             // the wait of the current step
  bool nudged_ = false;         // this step's early attempt is used
  bool early_attempt_ = false;  // the attempt under way was started by a nudge
};

}  // namespace brisel::agent
