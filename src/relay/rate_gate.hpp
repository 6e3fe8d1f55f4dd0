// A bandwidth cap shared by the relays of one agent in one direction: a
// token bucket that hands out bytes at a set rate.
//
// A relay asks for the bytes it is about to move (what it will read from a
// target, or write to one) and moves no more than it was given. While
// allowance is there it is handed out at once, without waiting; once it is
// spent, askers queue and are served in turn as it refills, so that busy
// streams share the rate evenly and none is passed over. Nothing polls: one
// alarm on the clock marks when the first in the queue can be served.
//
// The allowance may run a little into debt: a grant is at most `rate_slice`
// worth of the rate (or what was asked), and is given whenever any allowance
// is left, so reads stay large at high rates and the long-run rate is exact.
// A quiet spell saves up at most `rate_burst` worth.
//
// Threading: single-threaded, on the executor given (the agent's io thread);
// every call, the waits included, happens there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "net/clock.hpp"
#include "util/timing.hpp"

namespace brisel::relay {

class RateGate {
 public:
  RateGate(boost::asio::any_io_executor ex, const Clock& clock, const Timing& timing);
  ~RateGate();
  RateGate(const RateGate&) = delete;
  RateGate& operator=(const RateGate&) = delete;

  // Bytes per second; 0 lifts the cap. Takes effect at once: whoever waits
  // is served by the new rate (all of them at once when the cap is lifted).
  void set_rate(std::int64_t bytes_per_second);
  std::int64_t rate() const { return rate_; }
  bool limited() const { return rate_ > 0; }

  // Up to `want` bytes now, without waiting: 0 when the allowance is spent
  // or others wait their turn. With no cap, `want`.
  std::size_t try_take(std::size_t want);
  // Bytes taken and not used after all go back.
  void give_back(std::size_t n);

  // One relay's place in the queue; it waits for one grant at a time.
  class Waiter {
   public:
    explicit Waiter(RateGate& gate);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Up to `want` bytes (at least one when `want` is), waiting for them in
    // turn when none are there now; 0 once cancel() was called.
    boost::asio::awaitable<std::size_t> take(std::size_t want);
    // Ends a wait in progress, and every later one, with 0.
    void cancel();

   private:
    friend class RateGate;
    RateGate& gate_;
    boost::asio::steady_timer wake_;
    std::size_t want_ = 0;
    std::size_t granted_ = 0;
    bool queued_ = false;
    bool cancelled_ = false;
  };

 private:
  void refill();
  std::size_t grant(std::size_t want);
  void serve();
  void remove(Waiter& w);
  double slice() const;
  double burst() const;

  boost::asio::any_io_executor ex_;
  const Clock& clock_;
  Duration burst_time_;
  Duration slice_time_;
  std::int64_t rate_ = 0;
  double tokens_ = 0;  // bytes; below zero while in debt
  SteadyTime refilled_;
  std::deque<Waiter*> queue_;
  Alarm alarm_;
};

}  // namespace brisel::relay
