// What the node is doing, read together: for the snapshot's end, the
// metrics and the status command. No I/O here.
#pragma once

#include <chrono>

#include "agent/counters.hpp"
#include "agent/status.hpp"
#include "observe/diagnosis.hpp"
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
};

}  // namespace brisel::observe
