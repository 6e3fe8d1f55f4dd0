// The opener that comes with macOS (LaunchServices' default handler).
#include "host/browser.hpp"

namespace brisel::host {

std::string_view default_opener() {
  return "open";
}

}  // namespace brisel::host
