/*
 * Implements the system clock on std::chrono and gives each alarm its own asio timer, whose state
 * the returned Alarm and the pending wait own jointly.
 */
#include "net/clock.hpp"

#include <boost/asio/steady_timer.hpp>

namespace brisel {
namespace {

namespace asio = boost::asio;

class TimerAlarm final : public Alarm::State {
 public:
  TimerAlarm(const asio::any_io_executor& ex, SteadyTime at) : timer_(ex, at) {}
  void start(std::function<void()> fn, const std::shared_ptr<TimerAlarm>& self) {
    // Holding `self` keeps the timer and the flag alive until the handler has run, even if the
    // Alarm was dropped meanwhile.
    timer_.async_wait([self, fn = std::move(fn)](boost::system::error_code ec) {
      // A cancel that came after the expiry was queued still wins.
      if (!ec && !self->cancelled_) fn();
    });
  }
  void cancel() override {
    // Cancelling the timer cannot recall a handler already queued with success; the flag stops
    // `fn` then. It is a plain bool because both run on one executor.
    cancelled_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool cancelled_ = false;
};

class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                  const std::stop_token& stop, SteadyTime at,
                  const std::function<bool()>& done) const override {
    // Returns at once if `done()` already holds, even when `at` has passed; false means time ran
    // out or stop was requested first.
    return cv.wait_until(lock, stop, at, done);
  }

  Alarm arm(const asio::any_io_executor& ex, SteadyTime at,
            std::function<void()> fn) const override {
    auto state = std::make_shared<TimerAlarm>(ex, at);
    state->start(std::move(fn), state);
    return Alarm(state);
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock kClock;
  return kClock;
}

}  // namespace brisel
