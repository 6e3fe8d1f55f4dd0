/*
 * Checks and converts single terms, and applies an owner's change to all of them together. apply
 * edits a copy, puts the given values through the range checks and assigns the copy back only once
 * everything has passed. The byte conversions clamp instead of refusing.
 */
#include "terms/terms.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "terms/terms_json.hpp"

namespace brisel::terms {

bool cap_in_range(double mbps) {
  // NaN fails these comparisons, so it is refused.
  return mbps == 0 || (mbps >= kMinCapMbps && mbps <= kMaxCapMbps);
}

bool quota_in_range(double gb) {
  return gb >= 0 && gb <= kMaxQuotaGB;
}

std::optional<PeriodKind> period_named(std::string_view name) {
  if (name == "month") return PeriodKind::kMonth;
  if (name == "days") return PeriodKind::kDays;
  return std::nullopt;
}

bool start_day_in_range(std::int64_t day) {
  return day >= 1 && day <= kMaxStartDay;
}

bool every_days_in_range(std::int64_t days) {
  return days >= 1 && days <= kMaxEveryDays;
}

std::int64_t cap_bytes_per_second(double mbps) {
  // Negated so that NaN also gives 0 instead of reaching llround.
  if (!(mbps > 0)) return 0;
  // 0.1 Mbit/s gives 0.1 * 1e6 / 8 = 12500 bytes; 0.01 is raised to 0.1 first and gives the same.
  return std::llround(std::clamp(mbps, kMinCapMbps, kMaxCapMbps) * 1e6 / 8);
}

std::int64_t quota_bytes(const Terms& t) {
  if (!(t.quota_gb > 0)) return 0;
  // At least 1, because 0 would mean no quota: 1e-10 GB is 0.1 bytes and would round to 0.
  return std::max<std::int64_t>(1, std::llround(std::min(t.quota_gb, kMaxQuotaGB) * 1e9));
}

std::optional<int> parse_clock(std::string_view text, bool end) {
  // The length check comes first and keeps the fixed indexes below inside the text.
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (const std::size_t i : {0, 1, 3, 4}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const int h = (text[0] - '0') * 10 + (text[1] - '0');
  const int m = (text[3] - '0') * 10 + (text[4] - '0');
  // "24:00" as an end gives 1440; "24:01" is refused.
  if (m > 59 || h > 24 || (h == 24 && (m != 0 || !end))) return std::nullopt;
  return h * 60 + m;
}

std::string format_clock(int minutes) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", (minutes / 60) % 100, minutes % 60);
  return buf;
}

std::vector<int> iso_days(std::uint8_t days) {
  std::vector<int> out;
  for (int d = 0; d < 7; ++d) {
    // Bit 0 becomes 1: bits 0 and 4 give {1, 5}.
    if (((days >> d) & 1) != 0) out.push_back(d + 1);
  }
  return out;
}

const std::error_category& category() {
  struct Category final : std::error_category {
    const char* name() const noexcept override { return "brisel.terms"; }
    std::string message(int ev) const override {
      switch (static_cast<Errc>(ev)) {
        case Errc::kBadCap:
          return "bad_cap";
        case Errc::kBadQuota:
          return "bad_quota";
        case Errc::kBadPeriod:
          return "bad_period";
        case Errc::kBadSchedule:
          return "bad_schedule";
      }
      return "bad_terms";
    }
  };
  // A single object, because error categories compare by address.
  static const Category kCategory;
  return kCategory;
}

std::error_code apply(const Change& c, Terms& t, local_time::Date today) {
  Terms next = t;
  if (c.cap_up_mbps) next.cap_up_mbps = *c.cap_up_mbps;
  if (c.cap_down_mbps) next.cap_down_mbps = *c.cap_down_mbps;
  if (!cap_in_range(next.cap_up_mbps) || !cap_in_range(next.cap_down_mbps)) {
    return Errc::kBadCap;
  }
  if (c.quota_gb) next.quota_gb = *c.quota_gb;
  if (!quota_in_range(next.quota_gb)) return Errc::kBadQuota;
  if (c.period) {
    const std::optional<PeriodKind> kind = period_named(*c.period);
    if (!kind) return Errc::kBadPeriod;
    next.period = *kind;
  }
  if (c.start_day) {
    if (!start_day_in_range(*c.start_day)) return Errc::kBadPeriod;
    next.start_day = static_cast<int>(*c.start_day);
  }
  if (c.every_days) {
    if (!every_days_in_range(*c.every_days)) return Errc::kBadPeriod;
    next.every_days = static_cast<int>(*c.every_days);
  }
  // Compared with the old `t`: going from 30 to 7 days restarts the count today, while sending 30
  // again keeps the first day.
  if (next.period == PeriodKind::kDays &&
      (t.period != PeriodKind::kDays || next.every_days != t.every_days || !t.from.ok())) {
    next.from = today;
  }
  if (c.windows) {
    if (!c.windows->is_array() || c.windows->get_array().size() > kMaxWindows) {
      return Errc::kBadSchedule;
    }
    next.windows.clear();
    for (const auto& e : c.windows->get_array()) {
      const auto w = read_window(e);
      if (!w) return Errc::kBadSchedule;
      next.windows.push_back(*w);
    }
  }
  if (c.schedule_on) next.schedule_on = *c.schedule_on;
  // Checked on the merged result: an empty array is refused while the schedule stays on.
  if (next.schedule_on && next.windows.empty()) return Errc::kBadSchedule;
  if (c.pause_on_battery) next.pause_on_battery = *c.pause_on_battery;
  if (c.pause_on_metered) next.pause_on_metered = *c.pause_on_metered;
  t = std::move(next);
  return {};
}

}  // namespace brisel::terms
