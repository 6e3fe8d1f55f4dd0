// Start at login on macOS: a per-user launch agent.
#include <sys/stat.h>

#include <cstdlib>

#include "desktop/autostart.hpp"
#include "desktop/autostart_platform.hpp"

namespace brisel::desktop {

std::string platform_item_path() {
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  return launch_agent_path(home != nullptr ? home : "");
}

std::optional<std::string> platform_item_text(std::string_view executable) {
  return launch_agent_plist(executable);
}

bool platform_item_enabled(const std::string& path) {
  // Only whether the file system reports the file, links followed.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace brisel::desktop
