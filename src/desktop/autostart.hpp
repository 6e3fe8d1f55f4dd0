// Start at login: a per-user login item that runs the program's executable
// with "--background" when the user logs in, so that it starts hidden.
//
// On Linux the item is an XDG autostart entry, "brisel-node.desktop" in the
// "autostart" folder of $XDG_CONFIG_HOME (else ~/.config); on macOS it is the
// launch agent ~/Library/LaunchAgents/com.briselproxy.node.plist. Turning the
// feature on writes that file, turning it off removes it, and whether it is on
// is read back from the file system every time it is asked; it is stored
// nowhere else. Nothing is loaded into or unloaded from the session or service
// manager: a new item takes effect at the next login, and removing it does not
// stop a running program.
//
// Nothing below reads the environment, the working directory or the process
// image except login_item_from_process(), which the program calls once at
// start-up and passes down.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisel::desktop {

inline constexpr std::string_view kLaunchAgentLabel = "com.briselproxy.node";
inline constexpr std::string_view kAutostartEntryName = "brisel-node.desktop";

// Where this platform's login item lives and what it runs.
struct LoginItem {
  std::string path;        // the item's file; empty when no home folder is known
  std::string executable;  // absolute path of the running executable; empty when unknown
};

// The login item of the running process: the path from $HOME (and on Linux
// $XDG_CONFIG_HOME), the executable as executable_path_from_process() gives
// it. Call it at start-up, before anything changes the working directory.
LoginItem login_item_from_process();

// Linux: `xdg_config_home` when it is absolute (a relative value is ignored),
// else `home` + "/.config", then "/autostart/brisel-node.desktop". Empty when
// neither is usable.
std::string autostart_entry_path(std::string_view xdg_config_home, std::string_view home);

// macOS: `home` + "/Library/LaunchAgents/com.briselproxy.node.plist"; relative
// to the working directory when `home` is empty.
std::string launch_agent_path(std::string_view home);

// The launch agent's property list for `executable`, byte for byte: label
// com.briselproxy.node, arguments the path and "--background", run at load,
// background process type; every line ends with a line feed. The path is
// written as XML character data: & < > " ' tab LF CR as entities, and a
// character XML does not allow (other control characters, U+FFFE, U+FFFF) or
// each byte that is not part of valid UTF-8 (surrogates included) as U+FFFD.
std::string launch_agent_plist(std::string_view executable);

// The XDG autostart entry for `executable`. The path goes into Exec as one
// quoted argument: `"`, `` ` ``, `$` and `\` backslash-escaped inside the
// quotes, `%` doubled, and then every backslash doubled once more because
// desktop entry values are unescaped as strings before the quoting is read.
// Nullopt when the path cannot stand there faithfully: not absolute, not valid
// UTF-8, or holding a control character (desktop entry values allow none).
std::optional<std::string> autostart_desktop_entry(std::string_view executable);

// Whether start at login is on. Linux: the entry can be read and neither
// "Hidden=true" nor "X-GNOME-Autostart-enabled=false" switches it off (a
// desktop session skips such entries); its command is not compared with the
// executable. macOS: the file system reports the file (links followed). False
// on any error, a missing file or an empty path included.
bool autostart_enabled(const LoginItem& item);

// Turns start at login on (writes the item, replacing any file at its path) or
// off (removes it; an empty folder at the path goes too; nothing there counts
// as success). The file is written to a temporary name beside it and renamed
// into place, mode 0644 (less what the umask takes away); missing folders are
// made with 0755 and stay when a later step fails. Returns nullopt on success,
// else a short code: "no_executable_path", "no_config_folder",
// "bad_executable_path", "mkdir_failed", "write_failed", "remove_failed".
[[nodiscard]] std::optional<std::string> set_autostart(const LoginItem& item, bool on);

}  // namespace brisel::desktop
