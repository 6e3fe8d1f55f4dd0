// The node's own record of what it relayed: "usage.json" beside the settings.
//
// Form: one compact JSON object, versioned and made of named members so that
// it can carry more records later:
//   {"version":1,"period":{"first":"2026-05-01","next":"2026-06-01",
//    "up":123,"down":456}}
// "period" is the quota period the counts belong to (its first day and the
// first day of the next one, local dates) and the bytes relayed in it toward
// the hub and from it. "days" (optional; files without it read as no days)
// holds the bytes relayed per local date, oldest first, at most
// kUsageDays of them:
//   "days":[{"date":"2026-05-30","up":1,"down":2},...]
// A day that does not read (no valid date, a count of the wrong type) is
// skipped alone.
//
// Reading is lenient, as for the settings: names match without regard to
// case, unknown members are ignored, a member of the wrong type or out of
// range (a count below 0 or above kMaxUsageCount) is skipped; a file that is missing, unreadable or
// not JSON reads as nothing counted. Saving replaces the file atomically (files.hpp), mode 0600.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace brisel::usage {

struct PeriodUsage {
  std::string first;  // "YYYY-MM-DD"; empty: no period recorded
  std::string next;
  std::int64_t up = 0;
  std::int64_t down = 0;
  bool operator==(const PeriodUsage&) const = default;
};

struct DayUsage {
  std::string date;  // "YYYY-MM-DD", local
  std::int64_t up = 0;
  std::int64_t down = 0;
  bool operator==(const DayUsage&) const = default;
};

struct Usage {
  PeriodUsage period;
  std::vector<DayUsage> days;  // by date, oldest first, no date twice
  bool operator==(const Usage&) const = default;
};

// The largest count a file may hold (10^18 bytes, a million terabytes): far
// beyond anything relayed, and low enough that counts added together never
// overflow.
inline constexpr std::int64_t kMaxUsageCount = 1'000'000'000'000'000'000;

// Days of traffic kept.
inline constexpr std::size_t kUsageDays = 90;

inline constexpr std::string_view kUsageFileName = "usage.json";
inline constexpr std::size_t kMaxUsageFileSize = 1 << 20;

std::string encode_usage(const Usage& u);
// What `text` holds; nothing counted when it does not read.
Usage decode_usage(std::string_view text);

Usage load_usage(const std::filesystem::path& dir);
std::error_code save_usage(const std::filesystem::path& dir, const Usage& u);

}  // namespace brisel::usage
