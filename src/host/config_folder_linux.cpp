// Linux: the freedesktop.org configuration home.
#include <cstdlib>

#include "host/config_folder.hpp"

namespace brisel::host {

std::filesystem::path config_folder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");  // NOLINT(concurrency-mt-unsafe)
  const char* home = std::getenv("HOME");            // NOLINT(concurrency-mt-unsafe)
  return xdg_config_folder(xdg != nullptr ? xdg : "", home != nullptr ? home : "");
}

}  // namespace brisel::host
