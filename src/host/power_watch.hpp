// Whether the machine runs on battery and whether its connection is metered,
// followed as they change.
//
// Declared here, implemented by the platform layer: on Linux the power
// daemon's OnBattery and the network manager's Metered properties on the
// system bus (its address from DBUS_SYSTEM_BUS_ADDRESS when set), taken only
// from the current owners of their well-known names; on macOS the providing
// power source and the network path's expensive and constrained flags. A
// source that cannot be read (no such service, no system bus) counts as
// "not on battery" / "not metered". What a raw value means is decided by the
// pure functions below, shared by every platform.
//
// Threading: `on_change` runs on the watch's own thread and must not block;
// destroying the watch stops that thread and waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "util/timing.hpp"

namespace brisel::host {

struct PowerFacts {
  bool on_battery = false;
  bool metered = false;
  bool operator==(const PowerFacts&) const = default;
};

class PowerWatch {
 public:
  virtual ~PowerWatch() = default;
  // The facts as last read.
  virtual PowerFacts facts() const = 0;
};

// Starts watching, and returns once the first facts are read (or after
// `first_read`, whichever comes first): a caller that starts sharing next
// starts it knowing them. `on_change` is called whenever the facts differ
// from those it was last called with (at first: from the defaults, so with
// nothing to report it is not called), the first read included.
std::unique_ptr<PowerWatch> watch_power(std::function<void(PowerFacts)> on_change,
                                        Duration first_read);

// ---- what the raw values mean ----

// The network manager's NMMetered: 1 (yes) and 3 (guessed yes) are metered;
// 0 (unknown), 2 (no), 4 (guessed no) and anything else are not.
bool metered_from_network_manager(std::uint32_t nm_metered);

// The providing power source's type as the power sources API names it:
// "Battery Power" and "UPS Power" (the machine runs from a battery either
// way) are on battery; "AC Power", an empty or unknown name are not.
bool on_battery_from_power_source(std::string_view type);

// A network path that is expensive (a cellular link, a hotspot) or
// constrained (Low Data Mode) is metered.
bool metered_from_path(bool expensive, bool constrained);

}  // namespace brisel::host
