// Start at login on Linux: an XDG autostart entry.
#include <cstdlib>

#include "desktop/autostart.hpp"
#include "desktop/autostart_platform.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace brisel::desktop {
namespace {

// Entries larger than this are judged by their beginning.
constexpr std::size_t kMaxEntryRead = 64 * 1024;

// Whether the entry's main group hides it or switches its autostart off.
bool entry_switched_off(std::string_view text) {
  bool in_main_group = false;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = text::trim_ascii_space(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!in_main_group || eq == std::string_view::npos) continue;
    const auto key = text::trim_ascii_space(line.substr(0, eq));
    const auto value = text::trim_ascii_space(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
  }
  return false;
}

}  // namespace

std::string platform_item_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");  // NOLINT(concurrency-mt-unsafe)
  const char* home = std::getenv("HOME");            // NOLINT(concurrency-mt-unsafe)
  return autostart_entry_path(xdg != nullptr ? xdg : "", home != nullptr ? home : "");
}

std::optional<std::string> platform_item_text(std::string_view executable) {
  return autostart_desktop_entry(executable);
}

bool platform_item_enabled(const std::string& path) {
  // A folder or an unreadable file fails here: the session could not use it either.
  const auto text = files::read_file(path, kMaxEntryRead);
  return text && !entry_switched_off(*text);
}

}  // namespace brisel::desktop
