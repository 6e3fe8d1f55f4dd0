// Opening a URL in the user's default browser through the system's opener:
// "xdg-open" on Linux, "open" on macOS (browser_<os>.cpp names it).
//
// The opener is found through PATH and started without a shell, with the URL
// as its only argument; it is neither waited for nor kept as a child (a
// double fork hands it to the system's reaper), and it inherits none of our
// descriptors, a clean signal state and a session of its own. Failures are
// ignored. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace brisel::host {

// The command that opens a URL with the desktop's default handler here.
std::string_view default_opener();

// Opens `url` with default_opener().
void open_browser(const std::string& url);

// The same with another command in place of the system's opener: a name is
// looked up through PATH, a name holding "/" is used as it is.
void open_browser(const std::string& url, const std::string& program);

}  // namespace brisel::host
