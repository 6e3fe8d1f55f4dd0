// Opening a URL in the user's default browser through the system's opener:
// "xdg-open" on Linux, "open" on macOS (browser_<os>.cpp names it).
//
// The opener is found through PATH and started without a shell, with the URL
// as its only argument; it is neither waited for nor kept as a child (a
// double fork hands it to the system's reaper), and it inherits none of our
// descriptors, a clean signal state and a session of its own, and the
// program's environment without what the program set for its own window
// (kWindowVariables). Failures are ignored. Any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace brisel::host {

// Variables the program sets at start for its own window's toolkit and web
// engine (platform/linux/window_loader.cpp); a program it opens gets the
// environment without them.
inline constexpr std::array<std::string_view, 2> kWindowVariables{
    "GDK_GL", "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"};

// The command that opens a URL with the desktop's default handler here.
std::string_view default_opener();

// Opens `url` with default_opener().
void open_browser(const std::string& url);

// The same with another command in place of the system's opener: a name is
// looked up through PATH, a name holding "/" is used as it is.
void open_browser(const std::string& url, const std::string& program);

}  // namespace brisel::host
