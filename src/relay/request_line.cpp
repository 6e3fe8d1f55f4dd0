// The request line a stream opens with, "CONNECT host:port", and the status
// byte that answers it.
#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>

#include "relay/request.hpp"
#include "util/limits.hpp"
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

boost::asio::awaitable<std::optional<Request>> read_request(mux::Stream& stream) {
  std::string data;
  std::array<char, limits::kRequestLineChunk> chunk{};
  // Each pass adds at least one byte or leaves, and the data is capped: bounded.
  for (;;) {
    const mux::IoResult r = co_await stream.read_some(boost::asio::buffer(chunk));
    const std::size_t n = std::min(r.n, chunk.size());
    const std::size_t start = data.size();
    data.append(chunk.data(), n);
    if (const auto lf = data.find('\n', start); lf != std::string::npos) {
      if (lf > limits::kMaxRequestLine) co_return std::nullopt;
      Request req;
      req.rest.assign(data.begin() + static_cast<std::ptrdiff_t>(lf + 1), data.end());
      data.resize(lf);
      req.line = std::move(data);
      co_return req;
    }
    if (r.ec || n == 0 || data.size() > limits::kMaxRequestLine) co_return std::nullopt;
  }
}

boost::asio::awaitable<bool> send_status(mux::Stream& stream, Status status) {
  const auto byte = static_cast<std::uint8_t>(status);
  co_return !(co_await stream.write(boost::asio::buffer(&byte, 1))).ec;
}

}  // namespace brisel::relay
