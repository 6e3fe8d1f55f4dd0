// Whether a text may stand in an HTTP request line or header as it is: one
// holding CR, LF or NUL would end the line early and let the rest be read as
// headers of someone else's choosing.
#pragma once

#include <string_view>

namespace brisel::net {

inline bool header_text_safe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace brisel::net
