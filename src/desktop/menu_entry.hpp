// The application's entry in the user's application menu.
//
// On Linux a program started from a bundle in the user's own folders puts
// its desktop entry ("brisel-node.desktop" in the "applications" folder of
// $XDG_DATA_HOME, else ~/.local/share) and its icon (brisel-node.png, 256 px,
// in that folder's "icons/hicolor/256x256/apps") there, the entry running the
// bundle's executable. Both are rewritten only when their bytes differ, each
// in one rename, so the entry survives an update (the bundle keeps its path)
// and a start from the menu reaches a running instance through the second
// start. On macOS the bundle in the Applications folder is the menu entry,
// and nothing is written.
//
// Plain file operations; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brisel::desktop {

inline constexpr std::string_view kMenuEntryName = "brisel-node.desktop";
inline constexpr std::string_view kMenuIconName = "brisel-node";  // the icon theme's name
inline constexpr int kMenuIconSize = 256;

// The desktop entry that runs `executable`: an absolute path, or a bare
// command name found through PATH; its Exec is quoted as the autostart
// entry's is. Nullopt when the text cannot stand there faithfully (a relative
// path with "/", invalid UTF-8, a control character).
std::optional<std::string> menu_desktop_entry(std::string_view executable);

// The user's data folder: `xdg_data_home` when absolute, else `home` +
// "/.local/share"; empty when neither is usable.
std::string data_home(std::string_view xdg_data_home, std::string_view home);

// Writes the entry for `executable` and the icon under `data_dir` (see
// above), each only when it is missing or differs: files mode 0644, missing
// folders 0755. The first error, when one happens.
std::error_code install_menu_entry(const std::string& data_dir, std::string_view executable);

// This platform's part: on Linux install_menu_entry() in the data folder from
// the environment; on macOS nothing. Errors are ignored.
void install_menu_entry_for(std::string_view executable);

}  // namespace brisel::desktop
