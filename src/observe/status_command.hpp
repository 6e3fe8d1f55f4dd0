// "brisel-node --status": what the running instance is doing, for servers
// and scripts. The instance is found the way a second start finds it (the
// instance file, then its liveness probe); its state snapshot is then read
// through the control API.
//
// Exit status: 0 when the instance is online, 1 when it runs but is not
// online, 2 when no instance runs (or it does not answer). With "--json" the
// snapshot is printed as the API gives it; otherwise a few lines of plain
// text. Neither prints the page's address itself, only where it is kept.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/timing.hpp"

namespace brisel::observe {

struct StatusReport {
  int exit_status = 2;
  std::string text;  // what to print on standard output
};

// Asks the instance that runs from `dir`; each request within `probe`.
StatusReport status_command(const std::filesystem::path& dir, bool json, Duration probe);

// The plain-text report of a snapshot, and whether it says online.
StatusReport status_report(std::string_view snapshot, const std::filesystem::path& instance_file);

}  // namespace brisel::observe
