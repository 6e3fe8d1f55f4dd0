#include "usage/meter.hpp"

#include <algorithm>

#include "util/local_time.hpp"

namespace brisel::usage {
namespace {

Traffic read(const relay::Counters& c) {
  return {c.up.load(std::memory_order_relaxed), c.down.load(std::memory_order_relaxed)};
}

std::string today(const Clock& clock) {
  return local_time::format_date(local_time::civil(clock.wall_now()).date);
}

}  // namespace

Meter::Meter(const std::filesystem::path& dir, const relay::Counters& counters, const Clock& clock,
             Timing timing)
    : Meter(load_usage(dir), dir, counters, clock, timing) {}

Meter::Meter(Usage loaded, std::filesystem::path dir, const relay::Counters& counters,
             const Clock& clock, Timing timing)
    : dir_(std::move(dir)),
      counters_(counters),
      clock_(clock),
      timing_(timing),
      seen_(read(counters)),
      period_(std::move(loaded.period)),
      history_(clock.now(), timing.history_bucket, timing.history_span, std::move(loaded.days)),
      next_save_(clock.after(timing.usage_save)) {
  thread_ = std::jthread([this](const std::stop_token& stop) { loop(stop); });
}

Meter::~Meter() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  (void)save(true);
}

void Meter::sample() {
  const Traffic now = read(counters_);
  const std::int64_t up = std::max<std::int64_t>(0, now.up - seen_.up);
  const std::int64_t down = std::max<std::int64_t>(0, now.down - seen_.down);
  seen_ = now;
  const bool some = up > 0 || down > 0;
  // The date (a read of the local time zone) only when there is something to file under it.
  history_.add(clock_.now(), some ? today(clock_) : std::string(), up, down);
  if (!some) return;
  period_.up += up;
  period_.down += down;
  unsaved_ = true;
}

Traffic Meter::total() {
  std::lock_guard lock(mu_);
  sample();
  return seen_;
}

PeriodUsage Meter::period() {
  std::lock_guard lock(mu_);
  sample();
  return period_;
}

std::string Meter::history() {
  std::lock_guard lock(mu_);
  sample();
  return history_json(history_.recent(clock_.now()), history_.bucket(), history_.days(),
                      today(clock_));
}

PeriodUsage Meter::start_period(const std::string& first, const std::string& next,
                                bool keep_count) {
  std::lock_guard lock(mu_);
  sample();
  if (period_.first != first || period_.next != next) {
    if (!keep_count) period_.up = period_.down = 0;
    period_.first = first;
    period_.next = next;
    unsaved_ = true;
  }
  return period_;
}

std::error_code Meter::save_now() {
  return save(true);
}

std::error_code Meter::save(bool now) {
  std::lock_guard serial(save_mu_);
  Usage record;
  {
    std::lock_guard lock(mu_);
    sample();
    const SteadyTime t = clock_.now();
    const bool due = t >= next_save_;
    // Re-armed whenever its time has come, written or not: a time left
    // behind would be due again at every turn.
    if (due || (now && unsaved_)) next_save_ = t + timing_.usage_save;
    if (!unsaved_ || (!now && !due)) return {};
    record = Usage{period_, history_.days()};
    unsaved_ = false;
  }
  std::error_code ec = save_usage(dir_, record);
  if (ec) {
    // Nothing is lost: the next write has this record and what came since.
    std::lock_guard lock(mu_);
    unsaved_ = true;
  }
  return ec;
}

void Meter::loop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    (void)save(false);  // the tick's one sample, and the record when due
    std::unique_lock lock(mu_);
    // At every bucket's turn and at every save's time: what was relayed
    // since the last write is seen in time to be written, whether or not
    // anyone reads meanwhile. (The save's time is always ahead by now.)
    const SteadyTime now = clock_.now();
    const Duration b = history_.bucket();
    const SteadyTime at =
        std::min(now + (b - (now.time_since_epoch() % b)), std::max(now, next_save_));
    clock_.wait_until(lock, cv_, stop, at, [] { return false; });
  }
}

}  // namespace brisel::usage
