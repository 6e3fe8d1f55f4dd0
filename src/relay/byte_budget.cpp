/*
 * Keeps a running total of bytes taken and a ceiling on it; the allowance is the gap between the
 * two. Takes raise the total without a lock, and one that falls short reports it through tell(),
 * once per rearm().
 */
#include "relay/byte_budget.hpp"

#include <algorithm>

namespace brisel::relay {

void ByteBudget::set_unlimited() {
  limit_.store(kNone, std::memory_order_release);
  rearm();
}

void ByteBudget::set_left(std::int64_t bytes) {
  const std::int64_t from = taken_.load(std::memory_order_acquire);
  limit_.store(from + std::max<std::int64_t>(0, bytes), std::memory_order_release);
  rearm();
}

std::int64_t ByteBudget::left() const {
  const std::int64_t limit = limit_.load(std::memory_order_acquire);
  if (limit == kNone) return kNone;
  return std::max<std::int64_t>(0, limit - taken_.load(std::memory_order_acquire));
}

std::size_t ByteBudget::take(std::size_t want) {
  if (want == 0) return 0;
  const auto asked = static_cast<std::int64_t>(want);
  const std::int64_t limit = limit_.load(std::memory_order_acquire);
  if (limit == kNone) {
    taken_.fetch_add(asked, std::memory_order_acq_rel);
    return want;
  }
  std::int64_t taken = taken_.load(std::memory_order_acquire);
  std::int64_t got = 0;
  for (;;) {
    // With a limit of 1000, 900 taken and 300 asked, this gives 100 and then tells. A failed
    // exchange reloads `taken`, so the share is worked out anew.
    got = std::clamp<std::int64_t>(limit - taken, 0, asked);
    if (got == 0 || taken_.compare_exchange_weak(taken, taken + got, std::memory_order_acq_rel)) {
      break;
    }
  }
  if (got < asked) tell();
  return static_cast<std::size_t>(got);
}

void ByteBudget::give_back(std::size_t n) {
  if (n > 0) taken_.fetch_sub(static_cast<std::int64_t>(n), std::memory_order_acq_rel);
}

void ByteBudget::on_spent(std::function<void()> fn) {
  std::lock_guard lock(fn_mu_);
  on_spent_ = std::move(fn);
}

void ByteBudget::tell() {
  if (told_.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard lock(fn_mu_);
  // Runs under fn_mu_, so the callback must not call on_spent().
  if (on_spent_) on_spent_();
}

}  // namespace brisel::relay
