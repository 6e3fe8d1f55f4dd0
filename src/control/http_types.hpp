// One request to the loopback control server and its answer, as the handler
// sees them: plain values, no HTTP library in sight.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel::control {

struct HttpRequest {
  std::string_view method;                   // as received, e.g. "GET"
  std::string_view target;                   // the request target, e.g. "/abc/api/state?x=1"
  std::optional<std::string_view> host;      // the Host header as received; none when absent
  std::optional<std::string_view> x_brisel;  // the first "X-Brisel" header; none when absent
  std::string_view body;                     // at most the first 4096 bytes of the body
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::string body;
};

// No more than this many bytes of a request body are read.
inline constexpr std::size_t kMaxBodyBytes = 4096;

}  // namespace brisel::control
