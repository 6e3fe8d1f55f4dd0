// A clock the test moves by hand: time stands still until advance(), which
// wakes every thread waiting on the clock and fires every alarm that has come
// due (posted to its executor, in the order of their times).
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <map>
#include <set>
#include <vector>

#include "net/clock.hpp"

namespace brisel::test {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall = WallTime(std::chrono::seconds(1797252619)))
      : wall_base_(wall) {}

  SteadyTime now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  WallTime wall_now() const override {
    std::lock_guard lock(mu_);
    return wall_base_ + std::chrono::duration_cast<WallTime::duration>(now_ - SteadyTime{});
  }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                  const std::stop_token& stop, SteadyTime at,
                  const std::function<bool()>& done) const override {
    const Waiter w{lock.mutex(), &cv};
    {
      std::lock_guard g(mu_);
      waiters_.insert(w);
      ++waits_begun_;
    }
    waits_cv_.notify_all();
    cv.wait(lock, stop, [&] { return done() || now() >= at; });
    {
      std::lock_guard g(mu_);
      waiters_.erase(w);
    }
    return done();
  }

  Alarm arm(const boost::asio::any_io_executor& ex, SteadyTime at,
            std::function<void()> fn) const override {
    auto state = std::make_shared<Pending>();
    state->ex = ex;
    state->at = at;
    state->fn = std::move(fn);
    std::lock_guard lock(mu_);
    alarms_.push_back(state);
    ++alarms_armed_;
    return Alarm(state);
  }

  // Sets the wall clock to `wall`, as the owner or a time server may: the
  // steady clock does not move and nobody waiting is woken.
  void set_wall(WallTime wall) {
    std::lock_guard lock(mu_);
    wall_base_ = wall - std::chrono::duration_cast<WallTime::duration>(now_ - SteadyTime{});
  }

  // Moves time forward by `d`: wakes waiting threads, fires alarms now due.
  void advance(Duration d) {
    std::vector<std::shared_ptr<Pending>> due;
    std::set<Waiter> waiters;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      // Cancelled alarms go, and so do those now due (to be fired).
      std::erase_if(alarms_, [](const auto& a) { return a->cancelled.load(); });
      auto it = std::partition(alarms_.begin(), alarms_.end(),
                               [this](const auto& a) { return a->at > now_; });
      due.assign(it, alarms_.end());
      alarms_.erase(it, alarms_.end());
      waiters = waiters_;
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a->at < b->at; });
    for (const auto& a : due) {
      boost::asio::post(a->ex, [a] {
        if (auto fn = a->take()) fn();
      });
    }
    // Taking each waiter's lock orders the wake-up after its last look at
    // the time, so none sleeps through it.
    for (const Waiter& w : waiters) {
      std::lock_guard g(*w.mu);
      w.cv->notify_all();
    }
  }

  // Alarms armed so far, all told.
  std::uint64_t alarms_armed() const {
    std::lock_guard lock(mu_);
    return alarms_armed_;
  }

  // Alarms armed and neither fired nor cancelled.
  std::size_t pending_alarms() const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(alarms_.begin(), alarms_.end(), [](const auto& a) { return !a->cancelled; }));
  }

  // How many waits on the clock have begun so far.
  std::uint64_t waits_begun() const {
    std::lock_guard lock(mu_);
    return waits_begun_;
  }
  // Blocks until more than `n` waits on the clock have begun: the waiting
  // thread has done what came before its wait.
  void await_waits(std::uint64_t n) const {
    std::unique_lock lock(mu_);
    waits_cv_.wait(lock, [&] { return waits_begun_ > n; });
  }

  // Threads waiting on the clock right now.
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

 private:
  struct Pending final : Alarm::State {
    boost::asio::any_io_executor ex;
    SteadyTime at;
    std::mutex mu;
    std::function<void()> fn;  // dropped once cancelled: it may hold what its owner frees
    std::atomic<bool> cancelled{false};
    void cancel() override {
      std::lock_guard lock(mu);
      cancelled = true;
      fn = nullptr;
    }
    std::function<void()> take() {
      std::lock_guard lock(mu);
      return cancelled ? nullptr : std::exchange(fn, nullptr);
    }
  };
  struct Waiter {
    std::mutex* mu;
    std::condition_variable_any* cv;
    bool operator<(const Waiter& o) const { return cv < o.cv; }
  };

  mutable std::mutex mu_;
  SteadyTime now_{};
  WallTime wall_base_;
  mutable std::vector<std::shared_ptr<Pending>> alarms_;
  mutable std::set<Waiter> waiters_;
  mutable std::uint64_t waits_begun_ = 0;
  mutable std::uint64_t alarms_armed_ = 0;
  mutable std::condition_variable waits_cv_;
};

}  // namespace brisel::test
