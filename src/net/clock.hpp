// Where the program's time comes from.
//
// Every part above the multiplexer's core reads time and waits through a
// `Clock`: production passes `system_clock()`, which reads the system's
// clocks and waits with real timers; tests pass a manual clock that they move
// by hand, so that no test waits for a real duration and every bound can be
// reached at once.
//
// Threading: `now`, `wall_now` and `wait_until` may be called from any
// thread. An alarm is armed, cancelled and fired on one executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "util/timing.hpp"

namespace brisel {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A pending call at a point in time; dropping or cancelling it before then
// means the call never runs. Move-only.
class Alarm {
 public:
  struct State {
    virtual ~State() = default;
    virtual void cancel() = 0;
  };
  Alarm() = default;
  explicit Alarm(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Alarm(Alarm&&) noexcept = default;
  Alarm& operator=(Alarm&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() { cancel(); }

  void cancel() {
    if (state_) std::exchange(state_, nullptr)->cancel();
  }

 private:
  std::shared_ptr<State> state_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time, for bounds and intervals.
  virtual SteadyTime now() const = 0;
  // Calendar time, for what is shown or stored ("since", "consentAt").
  virtual WallTime wall_now() const = 0;

  // Blocks the calling thread, which holds `lock`, until `done()` holds (it
  // is tested whenever `cv` is notified), `stop` is requested or this clock
  // reaches `at`. Returns `done()`.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          const std::stop_token& stop, SteadyTime at,
                          const std::function<bool()>& done) const = 0;

  // Calls `fn` on `ex` once this clock reaches `at`, unless the returned
  // alarm is cancelled or dropped first (on `ex`).
  [[nodiscard]] virtual Alarm arm(const boost::asio::any_io_executor& ex, SteadyTime at,
                                  std::function<void()> fn) const = 0;

  SteadyTime after(Duration d) const { return now() + d; }
};

// The system's clocks: std::chrono::steady_clock and system_clock.
const Clock& system_clock();

}  // namespace brisel
