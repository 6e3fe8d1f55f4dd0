#include "app/terms_control.hpp"

#include <algorithm>

namespace brisel::app {
namespace {

NodeControl::Caps caps_of(const terms::Terms& t) {
  return {terms::cap_bytes_per_second(t.cap_up_mbps), terms::cap_bytes_per_second(t.cap_down_mbps)};
}

}  // namespace

TermsControl::TermsControl(NodeControl& node, usage::Meter& meter, const Clock& clock,
                           Timing timing)
    : node_(node), meter_(meter), clock_(clock), timing_(timing) {
  node_.set_caps(caps_of(node_.terms()));
  run_step(false);
  node_.budget().on_spent([this] { kick(); });
  thread_ = std::jthread([this](const std::stop_token& stop) { loop(stop); });
}

TermsControl::~TermsControl() {
  node_.budget().on_spent(nullptr);
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::error_code TermsControl::change(const terms::Change& c) {
  std::lock_guard serial(change_mu_);
  terms::Terms next = node_.terms();
  if (std::error_code ec = terms::apply(c, next, local_time::civil(clock_.wall_now()).date)) {
    return ec;
  }
  if (std::error_code ec = node_.set_terms(next)) return ec;
  node_.set_caps(caps_of(next));
  run_step(true);
  return {};
}

void TermsControl::kick() {
  {
    std::lock_guard lock(mu_);
    kicked_ = true;
  }
  cv_.notify_all();
}

void TermsControl::set_conditions(const terms::Conditions& c) {
  {
    std::lock_guard lock(mu_);
    if (conditions_ == c) return;
    conditions_ = c;
    kicked_ = true;
  }
  cv_.notify_all();
}

TermsControl::View TermsControl::view() {
  std::lock_guard lock(mu_);
  const usage::PeriodUsage count = meter_.period();
  View v;
  v.terms = terms_;
  v.used = {count.up, count.down};
  v.period = decision_.period;
  if (decision_.pause) v.pause = TermsPause{*decision_.pause, decision_.until};
  return v;
}

TermsControl::Step TermsControl::look(bool save_now) {
  const WallTime wall = clock_.wall_now();
  terms_ = node_.terms();
  usage::PeriodUsage count = meter_.period();
  const terms::Period p = terms::period_at(terms_, wall);
  const std::string first = local_time::format_date(p.first);
  const std::string next = local_time::format_date(p.next);
  if (count.first != first || count.next != next) {
    // The count of a period gone by (or yet to come: the clock went back)
    // starts again from zero; one that overlaps this period, because the
    // owner moved its start, stays: it may count a little too much, never
    // too little.
    const auto was_first = local_time::parse_date(count.first);
    const auto was_next = local_time::parse_date(count.next);
    const bool overlaps = was_first && was_next &&
                          std::chrono::sys_days(*was_first) < std::chrono::sys_days(p.next) &&
                          std::chrono::sys_days(*was_next) > std::chrono::sys_days(p.first);
    count = meter_.start_period(first, next, overlaps);
    save_now = true;
  }
  set_budget(count);
  const bool was_quota = decision_.pause == terms::PauseReason::kQuota;
  const std::int64_t quota = terms::quota_bytes(terms_);
  std::int64_t used = count.up + count.down;
  // A spent budget is the quota reached, even while the last bytes taken
  // from it are still on their way into the counters.
  relay::ByteBudget& budget = node_.budget();
  if (quota > 0 && budget.spent()) {
    used = std::max(used, quota);
  } else {
    budget.rearm();
  }
  decision_ = terms::decide(terms_, used, wall, conditions_);
  // The quota just reached: its count is saved now, so that a crash cannot
  // let a restarted node share past it.
  if (!was_quota && decision_.pause == terms::PauseReason::kQuota) save_now = true;
  Step s;
  if (decision_.pause) s.pause = TermsPause{*decision_.pause, decision_.until};
  s.save = save_now;
  return s;
}

void TermsControl::set_budget(const usage::PeriodUsage& used) {
  const std::int64_t quota = terms::quota_bytes(terms_);
  auto key = std::make_pair(quota, used.first);
  if (budget_for_ == key) return;
  relay::ByteBudget& budget = node_.budget();
  if (quota > 0) {
    budget.set_left(quota - (used.up + used.down));
  } else {
    budget.set_unlimited();
  }
  budget_for_ = std::move(key);
}

void TermsControl::run_step(bool save_now) {
  std::lock_guard step(step_mu_);
  Step s;
  {
    std::lock_guard lock(mu_);
    s = look(save_now);
  }
  // A write that fails is the meter's to try again.
  if (s.save) (void)meter_.save_now();
  node_.set_pause(s.pause);
}

void TermsControl::loop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    run_step(false);
    std::unique_lock lock(mu_);
    const SteadyTime now = clock_.now();
    // The quota needs no timer: its budget wakes this loop.
    SteadyTime at = now + timing_.terms_recheck;
    // A wall time as a steady one: a clock set meanwhile is caught by the recheck.
    const auto to_change = decision_.next_check - clock_.wall_now();
    at = std::min(at, now + std::max(std::chrono::duration_cast<Duration>(to_change), Duration(0)));
    clock_.wait_until(lock, cv_, stop, at, [this] { return kicked_; });
    kicked_ = false;
  }
}

}  // namespace brisel::app
