// What each platform's start-at-login code supplies to autostart.cpp; one
// sibling file per platform (autostart_linux.cpp, autostart_macos.cpp)
// defines these.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisel::desktop {

// The login item's path for this user, from the environment; empty when no
// home folder is known.
std::string platform_item_path();

// The login item's text for `executable`; nullopt when the path cannot stand
// in it faithfully.
std::optional<std::string> platform_item_text(std::string_view executable);

// Whether the item at `path` (not empty) turns start at login on.
bool platform_item_enabled(const std::string& path);

}  // namespace brisel::desktop
