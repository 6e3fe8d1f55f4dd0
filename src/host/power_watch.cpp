/*
 * Reduces raw power and network readings to yes or no; a number or name not listed counts as no.
 */
#include "host/power_watch.hpp"

namespace brisel::host {

bool metered_from_network_manager(std::uint32_t nm_metered) {
  return nm_metered == 1 || nm_metered == 3;
}

bool on_battery_from_power_source(std::string_view type) {
  return type == "Battery Power" || type == "UPS Power";
}

bool metered_from_path(bool expensive, bool constrained) {
  return expensive || constrained;
}

}  // namespace brisel::host
