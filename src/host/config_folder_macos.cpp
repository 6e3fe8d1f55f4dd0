// macOS: the user's Application Support folder.
#include <cstdlib>

#include "host/config_folder.hpp"

namespace brisel::host {

std::filesystem::path config_folder() {
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  return macos_config_folder(home != nullptr ? home : "");
}

}  // namespace brisel::host
