// The owner's terms in JSON. The settings file, the control API's "limits"
// action and the state snapshot name them alike: "capUpMbps",
// "capDownMbps", "quotaGB", "quotaPeriod", "quotaStartDay", "quotaDays",
// "scheduleOn", "schedule" (an array of windows {"days":[1,...],
// "from":"HH:MM","to":"HH:MM"}, days 1 Monday to 7 Sunday), "pauseOnBattery"
// and "pauseOnMetered"; the settings file also keeps "quotaFrom"
// ("YYYY-MM-DD", the first day of a run of N days).
#pragma once

#include <optional>

#include <boost/json/value.hpp>

#include "terms/terms.hpp"
#include "util/json.hpp"

namespace brisel::terms {

// A window as JSON, names matched leniently; nullopt when it is not one (no
// day, a day out of 1 to 7, a time that is not a clock time).
std::optional<Window> read_window(const boost::json::value& v);
void write_window(json::Writer& w, const Window& win);

// The members of a change, as the "limits" action takes them: every one may
// be left out (then that term stays) or null (the same).
const json::Members<Change>& change_members();

// The terms as the settings file keeps them, in this order: "capUpMbps",
// "capDownMbps", "quotaGB", "quotaPeriod" ("days", or left out for
// months), "quotaStartDay", "quotaDays", "quotaFrom", "scheduleOn",
// "schedule", "pauseOnBattery", "pauseOnMetered"; each left out when it
// holds its default (0, a monthly period from day 1, 30 days, no first day,
// off, no window, false, true), so a file written before a term existed
// reads as that term's default. Reading is lenient:
// a value out of its term's range (terms.hpp) reads as the term's default,
// except that a positive cap below kMinCapMbps reads as kMinCapMbps (what it
// is honoured as); a window that does not read is dropped (the others stay,
// the first kMaxWindows of them).
const json::Members<Terms>& stored_members();

// Every term's member as the "limits" action takes it, defaults included
// ("quotaPeriod" is "month" or "days"; no "quotaFrom"), into the object `w`
// is writing.
void write_members(json::Writer& w, const Terms& t);

}  // namespace brisel::terms
