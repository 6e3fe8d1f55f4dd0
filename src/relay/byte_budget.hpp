// The data quota's allowance: bytes that may still be relayed, both
// directions together, shared by every relay of every agent the program
// makes. The relays count it down as they move bytes, as they count a cap's
// grants (rate_gate.hpp), so the quota holds by the bytes themselves however
// fast they go, whether or not anybody looks at the figures.
//
// A relay takes what it is about to move (what it will read from a target,
// or write to one), moves no more than it was given, and gives back what it
// did not move. A take that finds less than it asked for has found the
// allowance spent: the relay moves what it got and then ends, and the
// owner's callback runs at once (once, until rearm() or a new allowance) so
// that sharing pauses without waiting for anyone to look.
//
// The allowance is kept as a limit on everything ever taken, so a new one
// (set_left) counts from what is taken at that moment and takes under way
// elsewhere are never counted twice nor lost.
//
// Threading: every method may be called from any thread; take and give_back
// are lock-free. The callback runs on the thread whose take found the
// allowance spent (an agent's io thread): it must only pass the news on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>

namespace brisel::relay {

class ByteBudget {
 public:
  ByteBudget() = default;
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // No allowance to keep: every take gets what it asks for.
  void set_unlimited();
  // From now on `bytes` more (none when 0 or less) may be taken.
  void set_left(std::int64_t bytes);
  bool limited() const { return limit_.load(std::memory_order_acquire) != kNone; }
  // What may still be taken; the largest int64 when unlimited.
  std::int64_t left() const;
  // Limited, and nothing left.
  bool spent() const { return limited() && left() <= 0; }

  // Up to `want` bytes, without waiting.
  std::size_t take(std::size_t want);
  // Bytes taken and not moved after all.
  void give_back(std::size_t n);

  // Called when a take finds the allowance spent; none: nobody is told.
  // Setting it waits for a call under way to end.
  void on_spent(std::function<void()> fn);
  // The callback may be called again at the next take that finds the
  // allowance spent.
  void rearm() { told_.store(false, std::memory_order_release); }

 private:
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
  void tell();

  std::atomic<std::int64_t> taken_{0};      // all ever taken, less what was given back
  std::atomic<std::int64_t> limit_{kNone};  // taken_ stops here; kNone: no limit
  std::atomic<bool> told_{false};
  std::mutex fn_mu_;  // guards on_spent_ and its calls
  std::function<void()> on_spent_;
};

}  // namespace brisel::relay
