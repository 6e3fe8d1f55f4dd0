// Wall-clock times as the program writes them.
#pragma once

#include <chrono>
#include <string>

namespace brisel {

// RFC 3339 in UTC with whole seconds and the zone letter Z, e.g.
// "2026-12-14T12:50:19Z" (the fraction is dropped, not rounded).
std::string format_utc_seconds(std::chrono::system_clock::time_point t);

}  // namespace brisel
