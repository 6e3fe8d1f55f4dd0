/*
 * Installs the menu entry using the environment's folders; unset variables become empty strings,
 * as a string_view cannot be built from null.
 */
#include <cstdlib>

#include "desktop/menu_entry.hpp"

namespace brisel::desktop {

void install_menu_entry_for(std::string_view executable) {
  const char* xdg = std::getenv("XDG_DATA_HOME");  // NOLINT(concurrency-mt-unsafe)
  const char* home = std::getenv("HOME");          // NOLINT(concurrency-mt-unsafe)
  (void)install_menu_entry(data_home(xdg != nullptr ? xdg : "", home != nullptr ? home : ""),
                           executable);
}

}  // namespace brisel::desktop
