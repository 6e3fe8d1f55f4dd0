/*
 * Keeps byte counts in two rings of time buckets, one per direction, and in a date-sorted list of
 * days. add() advances the rings to the bucket of the given time, clearing what it passes, then
 * files the same bytes under the date; recent() unrolls the rings oldest first without changing
 * them, and history_json() writes both views as one object. last_, the newest bucket written,
 * tells which ring slots are still valid.
 */
#include "usage/traffic_history.hpp"

#include <algorithm>

#include "util/json.hpp"
#include "util/local_time.hpp"

namespace brisel::usage {

namespace {

std::size_t bucket_count(Duration bucket, Duration span) {
  // A 10 s bucket over one hour gives 360; the inner max prevents division by zero, the outer one
  // an empty ring.
  return static_cast<std::size_t>(std::max<std::int64_t>(1, span / std::max(bucket, Duration(1))));
}

}  // namespace

TrafficHistory::TrafficHistory(SteadyTime origin, Duration bucket, Duration span,
                               std::vector<DayUsage> days)
    : origin_(origin),
      bucket_(std::max(bucket, Duration(1))),
      up_(bucket_count(bucket, span)),
      down_(up_.size()),
      days_(std::move(days)) {}

std::int64_t TrafficHistory::index_of(SteadyTime t) const {
  // Rounds down: with 10 s buckets, 25 s after the origin is index 2.
  return t <= origin_ ? 0 : (t - origin_) / bucket_;
}

void TrafficHistory::add(SteadyTime now, const std::string& date, std::int64_t up,
                         std::int64_t down) {
  up = std::max<std::int64_t>(0, up);
  down = std::max<std::int64_t>(0, down);
  // Never goes back: a time older than the newest bucket is counted in that bucket.
  const std::int64_t i = std::max(index_of(now), last_);
  // Buckets passed over since the last count held nothing.
  const std::int64_t k = static_cast<std::int64_t>(up_.size());
  // The second bound clears each slot at most once after a long gap: with k = 360, last_ = 5 and i
  // = 1000, j stops at 365.
  for (std::int64_t j = last_ + 1; j <= i && j <= last_ + k; ++j) {
    up_[static_cast<std::size_t>(j % k)] = 0;
    down_[static_cast<std::size_t>(j % k)] = 0;
  }
  last_ = i;
  up_[static_cast<std::size_t>(i % k)] += up;
  down_[static_cast<std::size_t>(i % k)] += down;

  // Returning here keeps an empty sample, whose date may be an empty string, out of the days.
  if (up == 0 && down == 0) return;
  auto it = std::lower_bound(days_.begin(), days_.end(), date,
                             [](const DayUsage& d, const std::string& v) { return d.date < v; });
  if (it == days_.end() || it->date != date) it = days_.insert(it, DayUsage{date, 0, 0});
  it->up += up;
  it->down += down;
  // Only the last kUsageDays days before the newest are kept.
  if (const auto newest = local_time::parse_date(days_.back().date)) {
    // The newest day counts as one of the 90, hence the + 1: for 2026-05-30 the oldest kept is
    // 2026-03-02.
    const std::string oldest =
        local_time::format_date(local_time::add_days(*newest, -static_cast<long>(kUsageDays) + 1));
    std::erase_if(days_, [&oldest](const DayUsage& d) { return d.date < oldest; });
  }
}

TrafficHistory::Series TrafficHistory::recent(SteadyTime now) const {
  const std::int64_t k = static_cast<std::int64_t>(up_.size());
  const std::int64_t i = std::max(index_of(now), last_);
  Series s;
  s.up.reserve(up_.size());
  s.down.reserve(up_.size());
  for (std::int64_t j = i - k + 1; j <= i; ++j) {
    // A bucket not written since it came round again is empty.
    const bool held = j >= 0 && j <= last_ && j > last_ - k;
    // Slots past last_ still hold counts from the previous round, so they read as 0 until add()
    // clears them.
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

}  // namespace brisel::usage
