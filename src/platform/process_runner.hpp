// The system's process runner: fork and exec, no shell (see
// update::ProcessRunner for the contract).
//
// Between fork and exec the child makes only async-signal-safe calls (the
// program has threads): everything it needs is prepared before the fork.
// The child's standard streams are the null device unless asked for; its
// signal mask is emptied and SIGPIPE set back to its default action; every
// other descriptor is closed, so that a listening socket or the hub session
// never outlives this process in a child. An execution that fails is
// reported through a close-on-exec pipe, so "cannot be started" is told
// apart from a program that ran and failed.
#pragma once

#include "net/clock.hpp"
#include "update/bundle.hpp"
#include "util/timing.hpp"

namespace brisel::platform {

class SystemProcessRunner final : public update::ProcessRunner {
 public:
  // run_output's time limit is on `clock`; once the child's output has ended
  // it looks for the child's end every `exit_poll`.
  explicit SystemProcessRunner(const Clock& clock = system_clock(),
                               Duration exit_poll = Timing{}.process_exit_poll)
      : clock_(clock), exit_poll_(exit_poll) {}

  std::error_code run(const std::vector<std::string>& argv) override;
  std::error_code run_output(const std::vector<std::string>& argv, std::size_t limit,
                             Duration time_limit, std::string& out) override;
  std::error_code start_detached(const std::vector<std::string>& argv) override;

 private:
  const Clock& clock_;
  Duration exit_poll_;
};

}  // namespace brisel::platform
