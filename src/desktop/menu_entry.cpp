/*
 * Puts a desktop entry and its icon under a data folder. install_menu_entry() prepares both
 * contents in memory, then passes each to write_if_different(), which leaves identical files
 * alone. The first error ends the run, so a failed icon write leaves the entry untouched.
 */
#include "desktop/menu_entry.hpp"

#include <filesystem>
#include <string>

#include "desktop/icon.hpp"
#include "util/files.hpp"

namespace brisel::desktop {
namespace {

// Writes `data` to `path` unless the file already holds exactly that.
std::error_code write_if_different(const std::filesystem::path& path, std::string_view data) {
  // One byte more than expected is read so that a longer file compares unequal: for 100 bytes of
  // data, a 101-byte file starting with them is still replaced.
  const auto current = files::read_file(path, data.size() + 1);
  if (current && *current == data) return {};
  if (std::error_code ec = files::make_dirs(path.parent_path(), 0755)) return ec;
  return files::replace_file(path, data, 0644);
}

}  // namespace

std::string data_home(std::string_view xdg_data_home, std::string_view home) {
  // A relative value is ignored in favour of the home folder.
  if (xdg_data_home.starts_with('/')) return std::string(xdg_data_home);
  if (home.empty()) return {};
  return std::string(home) + "/.local/share";
}

std::error_code install_menu_entry(const std::string& data_dir, std::string_view executable) {
  const auto entry = menu_desktop_entry(executable);
  if (data_dir.empty() || !entry) return std::make_error_code(std::errc::invalid_argument);
  const std::filesystem::path base(data_dir);
  const std::vector<std::uint8_t> png = icon::png(kMenuIconSize);
  const std::string size = std::to_string(kMenuIconSize);
  // The icon first: an entry never names an icon that is not there yet.
  if (std::error_code ec = write_if_different(
          base / "icons" / "hicolor" / (size + "x" + size) / "apps" /
              (std::string(kMenuIconName) + ".png"),
          std::string_view(reinterpret_cast<const char*>(png.data()), png.size())))
    return ec;
  return write_if_different(base / "applications" / kMenuEntryName, *entry);
}

}  // namespace brisel::desktop
