#include "relay/rate_gate.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>

#include "util/sizes.hpp"

namespace brisel::relay {

namespace asio = boost::asio;

namespace {

double seconds_of(Duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

RateGate::RateGate(asio::any_io_executor ex, const Clock& clock, const Timing& timing)
    : ex_(std::move(ex)),
      clock_(clock),
      burst_time_(timing.rate_burst),
      slice_time_(timing.rate_slice),
      refilled_(clock.now()) {}

RateGate::~RateGate() {
  // Relays end before their agent's gates; should one still wait, it wakes
  // empty-handed and no longer refers to this gate.
  while (!queue_.empty()) queue_.front()->cancel();
  alarm_.cancel();
}

// The most one grant carries, and the most a quiet spell saves up: at least
// sizes::kRateGrantFloor.
double RateGate::slice() const {
  return std::max(static_cast<double>(sizes::kRateGrantFloor),
                  static_cast<double>(rate_) * seconds_of(slice_time_));
}
double RateGate::burst() const {
  return std::max(slice(), static_cast<double>(rate_) * seconds_of(burst_time_));
}

void RateGate::refill() {
  const SteadyTime now = clock_.now();
  if (now > refilled_) {
    tokens_ = std::min(burst(), tokens_ + static_cast<double>(rate_) * seconds_of(now - refilled_));
  }
  refilled_ = now;
}

std::size_t RateGate::grant(std::size_t want) {
  const double n = std::min(static_cast<double>(want), std::max(slice(), tokens_));
  const auto bytes = std::max<std::size_t>(1, static_cast<std::size_t>(n));
  tokens_ -= static_cast<double>(bytes);
  return bytes;
}

void RateGate::set_rate(std::int64_t bytes_per_second) {
  refill();
  rate_ = std::max<std::int64_t>(0, bytes_per_second);
  if (rate_ == 0) {
    tokens_ = 0;
  } else {
    // A debt run up at a higher rate must not hold a lower one up for long.
    tokens_ = std::clamp(tokens_, -slice(), burst());
  }
  serve();
}

std::size_t RateGate::try_take(std::size_t want) {
  if (want == 0) return 0;
  if (rate_ == 0) return want;
  if (!queue_.empty()) return 0;
  refill();
  if (tokens_ < 1) return 0;
  return grant(want);
}

void RateGate::give_back(std::size_t n) {
  if (rate_ == 0 || n == 0) return;
  tokens_ = std::min(burst(), tokens_ + static_cast<double>(n));
  if (!queue_.empty()) serve();
}

// Serves the queue in order while there is allowance, and sets the alarm
// for when the next in line can be served.
void RateGate::serve() {
  alarm_.cancel();
  if (queue_.empty()) return;
  if (rate_ > 0) refill();
  while (!queue_.empty() && (rate_ == 0 || tokens_ >= 1)) {
    Waiter* w = queue_.front();
    queue_.pop_front();
    w->queued_ = false;
    w->granted_ = rate_ == 0 ? w->want_ : grant(w->want_);
    w->wake_.cancel();
  }
  if (queue_.empty()) return;
  const double wait_s = (1 - tokens_) / static_cast<double>(rate_);
  const auto wait = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(wait_s));
  alarm_ = clock_.arm(ex_, clock_.now() + std::max(wait, Duration(1)), [this] { serve(); });
}

void RateGate::remove(Waiter& w) {
  if (!w.queued_) return;
  w.queued_ = false;
  queue_.erase(std::find(queue_.begin(), queue_.end(), &w));
  // The one that waited longest may be next now.
  if (!queue_.empty()) serve();
}

// ---- Waiter ----

RateGate::Waiter::Waiter(RateGate& gate) : gate_(gate), wake_(gate.ex_) {}

RateGate::Waiter::~Waiter() {
  if (queued_) gate_.remove(*this);
}

asio::awaitable<std::size_t> RateGate::Waiter::take(std::size_t want) {
  if (cancelled_ || want == 0) co_return 0;
  if (const std::size_t n = gate_.try_take(want); n > 0) co_return n;
  want_ = want;
  granted_ = 0;
  queued_ = true;
  gate_.queue_.push_back(this);
  if (gate_.queue_.size() == 1) gate_.serve();
  while (granted_ == 0 && !cancelled_) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  const std::size_t granted = std::exchange(granted_, 0);
  if (!cancelled_) co_return granted;
  // Granted just before the relay ended: the bytes were never used.
  gate_.give_back(granted);
  co_return 0;
}

void RateGate::Waiter::cancel() {
  cancelled_ = true;
  if (queued_) gate_.remove(*this);
  wake_.cancel();
}

}  // namespace brisel::relay
