#include "desktop/menu_entry.hpp"

namespace brisel::desktop {

// The bundle in the Applications folder is the menu entry already.
void install_menu_entry_for(std::string_view /*executable*/) {}

}  // namespace brisel::desktop
