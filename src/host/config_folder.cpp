/*
 * Builds the configuration folder's path from values its callers pass in, reading neither the
 * environment nor the disk.
 */
#include "host/config_folder.hpp"

namespace brisel::host {
namespace {

constexpr std::string_view kFolderName = "brisel-node";

}  // namespace

std::filesystem::path xdg_config_folder(std::string_view xdg_config_home, std::string_view home) {
  // A relative value is passed over: "cfg" with home "/home/u" gives
  // "/home/u/.config/brisel-node".
  if (xdg_config_home.starts_with('/')) return std::filesystem::path(xdg_config_home) / kFolderName;
  if (!home.empty()) return std::filesystem::path(home) / ".config" / kFolderName;
  return kFolderName;
}

std::filesystem::path macos_config_folder(std::string_view home) {
  if (home.empty()) return kFolderName;
  return std::filesystem::path(home) / "Library" / "Application Support" / kFolderName;
}

}  // namespace brisel::host
