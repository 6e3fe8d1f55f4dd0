// The opener of the freedesktop.org desktops.
#include "host/browser.hpp"

namespace brisel::host {

std::string_view default_opener() {
  return "xdg-open";
}

}  // namespace brisel::host
