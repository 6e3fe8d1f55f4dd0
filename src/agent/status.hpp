// The agent's status as the snapshot reports it; no I/O here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/reconnect_policy.hpp"

namespace brisel::agent {

using WallTime = std::chrono::system_clock::time_point;

struct Status {
  State state = State::kStopped;
  std::optional<WallTime> since;  // none: the agent never changed state (the zero time)
  std::int64_t shared_bytes = 0;  // both directions: up_bytes + down_bytes
  std::int64_t up_bytes = 0;      // relayed toward the hub
  std::int64_t down_bytes = 0;    // relayed from the hub to targets
  std::int64_t conns = 0;
};

// {"state":...,"since":...,"sharedBytes":...,"conns":...}; "since" in RFC
// 3339 with the local offset, the zero time when the state never changed.
std::string to_json(const Status& s);

}  // namespace brisel::agent
