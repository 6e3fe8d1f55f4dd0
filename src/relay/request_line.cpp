// The request line a stream opens with: "CONNECT host:port". Pure parsing.
#include <algorithm>

#include "relay/request.hpp"
#include "util/text.hpp"

namespace brisel::relay {
namespace {

constexpr std::string_view kConnect = "CONNECT ";

bool has_control_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

std::optional<Target> parse_request(std::string_view line) {
  if (!line.starts_with(kConnect)) return std::nullopt;
  const std::string_view rest = text::trim_ascii_space(line.substr(kConnect.size()));
  std::string_view host;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || rest.substr(close + 1, 1) != ":") return std::nullopt;
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
    if (host.find('[') != std::string_view::npos) return std::nullopt;
  } else {
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  // A control byte (a NUL above all) would cut the text short on its way to C.
  if (host.empty() || port.empty() || port.find_first_of(":[]") != std::string_view::npos ||
      has_control_byte(host) || has_control_byte(port)) {
    return std::nullopt;
  }
  return Target{std::string(host), std::string(port)};
}

}  // namespace brisel::relay
