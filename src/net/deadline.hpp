// The one way coroutine code bounds a stretch of work in time.
//
// A `Deadline` calls `on_expiry` on its executor when the clock reaches the
// limit before the deadline is lifted or dropped; `on_expiry` ends whatever
// the code waits on (closes its socket, aborts its link, wakes its timer),
// and `expired()` then tells the code why its operation failed. Lifted when
// dropped, so leaving the bounded scope on any path ends the bound.
//
// Single-threaded: made, lifted and fired on one executor.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "net/clock.hpp"

namespace brisel::net {

class Deadline {
 public:
  Deadline() = default;
  Deadline(const boost::asio::any_io_executor& ex, const Clock& clock, SteadyTime at,
           std::function<void()> on_expiry)
      : expired_(std::make_shared<bool>(false)) {
    alarm_ = clock.arm(ex, at, [flag = expired_, fn = std::move(on_expiry)] {
      *flag = true;
      fn();
    });
  }
  Deadline(const boost::asio::any_io_executor& ex, const Clock& clock, Duration limit,
           std::function<void()> on_expiry)
      : Deadline(ex, clock, clock.after(limit), std::move(on_expiry)) {}

  Deadline(Deadline&&) noexcept = default;
  Deadline& operator=(Deadline&&) noexcept = default;

  bool expired() const { return expired_ && *expired_; }
  // Ends the bound; expired() keeps its answer.
  void lift() { alarm_.cancel(); }

 private:
  std::shared_ptr<bool> expired_;
  Alarm alarm_;
};

}  // namespace brisel::net
