// What the node is doing, read together: for the snapshot's end, the
// metrics and the status command. No I/O here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "agent/counters.hpp"
#include "agent/status.hpp"
#include "observe/diagnosis.hpp"
#include "terms/decide.hpp"
#include "usage/meter.hpp"

namespace brisel::observe {

struct Observation {
  bool configured = false;
  bool running = false;
  agent::Status status;    // the current agent's
  agent::Counts seen;      // over every agent since the program started
  usage::Traffic relayed;  // bytes, over every agent since the program started
  Diagnosis diagnosis = Diagnosis::kNoToken;
  std::chrono::steady_clock::duration uptime{};
  // The owner's terms: what pauses sharing now, if anything, and the figures
  // behind it. Bytes; 0 for a quota or cap that is not set.
  std::optional<terms::PauseReason> pause;
  std::int64_t quota_bytes = 0;                // for the whole period, both directions
  std::int64_t quota_used_bytes = 0;           // relayed in the current period
  std::int64_t cap_up_bytes_per_second = 0;    // toward the hub
  std::int64_t cap_down_bytes_per_second = 0;  // from the hub
};

}  // namespace brisel::observe
