// Wall-clock times as the program writes them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace brisel {

// RFC 3339 in UTC with whole seconds and the zone letter Z, e.g.
// "2026-12-14T12:50:19Z" (the fraction is dropped, not rounded).
std::string format_utc_seconds(std::chrono::system_clock::time_point t);

// RFC 3339 in the local time zone with up to nine fraction digits, trailing
// zeros dropped ("2026-12-15T07:01:02.5+01:00", "Z" for UTC); nullopt, the
// zero time, is "0001-01-01T00:00:00Z".
std::string format_rfc3339(std::optional<std::chrono::system_clock::time_point> t);

}  // namespace brisel
