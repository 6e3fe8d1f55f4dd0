/*
 * Keeps relayed byte counts in a ring of short buckets and a date-sorted list of days, and writes
 * both out as JSON. The recorder turns the node's running totals into differences: sample()
 * subtracts the totals it saw last and add() files the rest. The thread, history() and the
 * destructor all count through sample() under mu_, so no byte is filed twice. save_if_due() copies
 * the days under that lock and writes them after releasing it, so a slow disk does not hold up a
 * request.
 */
#include "app/traffic_history.hpp"

#include <algorithm>

#include "util/json.hpp"
#include "util/local_time.hpp"

namespace brisel::app {

// A bucket is at least one tick long, since index_of() and the recorder's loop divide by it.
// `days` must come in ascending date order: add() searches them by bisection and nothing here
// sorts them.
TrafficHistory::TrafficHistory(SteadyTime origin, Duration bucket, std::vector<DayUsage> days)
    : origin_(origin), bucket_(std::max(bucket, Duration(1))), days_(std::move(days)) {}

std::int64_t TrafficHistory::index_of(SteadyTime t) const {
  return t <= origin_ ? 0 : (t - origin_) / bucket_;
}

void TrafficHistory::add(SteadyTime now, const std::string& date, std::int64_t up,
                         std::int64_t down) {
  up = std::max<std::int64_t>(0, up);
  down = std::max<std::int64_t>(0, down);
  // A time before the newest bucket counts in the newest one, so last_ never moves back.
  const std::int64_t i = std::max(index_of(now), last_);
  // Buckets passed over since the last count held nothing.
  const std::int64_t k = static_cast<std::int64_t>(kBuckets);
  // Clears each slot at most once, however long the gap. With last_ = 5 and i = 8, slots 6, 7 and
  // 8 are emptied; with i = 1000, j stops at 365 and the whole ring is empty.
  for (std::int64_t j = last_ + 1; j <= i && j <= last_ + k; ++j) {
    up_[static_cast<std::size_t>(j % k)] = 0;
    down_[static_cast<std::size_t>(j % k)] = 0;
  }
  last_ = i;
  up_[static_cast<std::size_t>(i % k)] += up;
  down_[static_cast<std::size_t>(i % k)] += down;

  // The ring has moved on by now, but an empty count must not reach the days: sample() passes an
  // empty date with it.
  if (up == 0 && down == 0) return;
  auto it = std::lower_bound(days_.begin(), days_.end(), date,
                             [](const DayUsage& d, const std::string& v) { return d.date < v; });
  // Inserting at the lower bound keeps the dates sorted, so back() below is the newest day.
  if (it == days_.end() || it->date != date) it = days_.insert(it, DayUsage{date, 0, 0});
  it->up += up;
  it->down += down;
  // Only the last kUsageDays days before the newest are kept.
  if (const auto newest = local_time::parse_date(days_.back().date)) {
    // The newest day is one of those kept, hence the + 1: with 90 days and 2026-05-30 as the
    // newest, 2026-03-02 is the oldest that stays.
    const std::string oldest =
        local_time::format_date(local_time::add_days(*newest, -static_cast<long>(kUsageDays) + 1));
    std::erase_if(days_, [&oldest](const DayUsage& d) { return d.date < oldest; });
  }
}

TrafficHistory::Series TrafficHistory::recent(SteadyTime now) const {
  const std::int64_t k = static_cast<std::int64_t>(kBuckets);
  // Reading does not move the ring on. With last_ = 400 and i = 402 the series covers 43 to 402,
  // and 401 and 402 read as zero although their slots still hold old counts.
  const std::int64_t i = std::max(index_of(now), last_);
  Series s;
  s.up.reserve(kBuckets);
  s.down.reserve(kBuckets);
  for (std::int64_t j = i - k + 1; j <= i; ++j) {
    // A bucket not written since it came round again is empty.
    const bool held = j >= 0 && j <= last_ && j > last_ - k;
    s.up.push_back(held ? up_[static_cast<std::size_t>(j % k)] : 0);
    s.down.push_back(held ? down_[static_cast<std::size_t>(j % k)] : 0);
  }
  return s;
}

std::string history_json(const TrafficHistory::Series& recent, Duration step,
                         const std::vector<DayUsage>& days, const std::string& today) {
  json::Writer w;
  w.begin_object();
  w.key("stepMs").integer(std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
  w.key("up").begin_array();
  for (const std::int64_t n : recent.up) w.integer(n);
  w.end_array();
  w.key("down").begin_array();
  for (const std::int64_t n : recent.down) w.integer(n);
  w.end_array();
  w.key("today").string(today);
  w.key("days").begin_array();
  for (const DayUsage& d : days) {
    w.begin_array().string(d.date).integer(d.up).integer(d.down).end_array();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// ---- TrafficRecorder ----

namespace {

// Days follow the wall clock and buckets the steady one, so setting the wall clock moves only the
// days.
std::string today(const Clock& clock) {
  return local_time::format_date(local_time::civil(clock.wall_now()).date);
}

}  // namespace

TrafficRecorder::TrafficRecorder(NodeControl& node, std::shared_ptr<UsageStore> store,
                                 const Clock& clock, Timing timing)
    : node_(node),
      store_(std::move(store)),
      clock_(clock),
      timing_(timing),
      history_(clock.now(), timing.history_bucket, store_->loaded().days),
      seen_(node.total_traffic()),
      next_save_(clock.after(timing.usage_save)) {
  // Started last, when every member the loop uses has its value.
  thread_ = std::jthread([this](const std::stop_token& stop) { loop(stop); });
}

TrafficRecorder::~TrafficRecorder() {
  // The thread has ended before the last count is taken, so the forced save below has no rival.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mu_);
    sample();
  }
  save_if_due(true);
}

void TrafficRecorder::sample() {
  const Traffic total = node_.total_traffic();
  const std::int64_t up = total.up - seen_.up;
  const std::int64_t down = total.down - seen_.down;
  // Taken even when a total fell: counting goes on from the lower figure.
  seen_ = total;
  // The date (a read of the local time zone) only when there is something to file under it.
  history_.add(clock_.now(), up > 0 || down > 0 ? today(clock_) : std::string(), up, down);
  if (up > 0 || down > 0) unsaved_ = true;
}

void TrafficRecorder::save_if_due(bool now) {
  std::vector<DayUsage> days;
  {
    std::lock_guard lock(mu_);
    if (!unsaved_ || (!now && clock_.now() < next_save_)) return;
    days = history_.days();
    // Cleared before the write, so bytes counted while the file is being written mark the days
    // unsaved again.
    unsaved_ = false;
    next_save_ = clock_.after(timing_.usage_save);
  }
  if (store_->save_days(std::move(days))) {
    // Not written (a full disk): tried again at the next save.
    std::lock_guard lock(mu_);
    unsaved_ = true;
  }
}

std::string TrafficRecorder::history() {
  std::lock_guard lock(mu_);
  sample();
  return history_json(history_.recent(clock_.now()), history_.bucket(), history_.days(),
                      today(clock_));
}

void TrafficRecorder::loop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      sample();
      const SteadyTime now = clock_.now();
      // Once per bucket, at its turn, and when unsaved days are due.
      const Duration b = history_.bucket();
      // The next multiple of the bucket since the clock's epoch: at 37 s with 10 s buckets, 40 s.
      SteadyTime at = now + (b - (now.time_since_epoch() % b));
      if (unsaved_) at = std::min(at, std::max(now, next_save_));
      clock_.wait_until(lock, cv_, stop, at, [] { return false; });
    }
    // Called outside the block because it locks mu_ itself.
    save_if_due(false);
  }
}

}  // namespace brisel::app
