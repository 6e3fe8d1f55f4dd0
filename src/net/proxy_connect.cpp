/*
 * Opens a tunnel by writing one CONNECT request and reading the answer into a fixed buffer until
 * its empty line shows up. The request is built in full before the socket is touched, so one that
 * can't be built sends nothing. Failures come back as error codes: a write error unchanged, a
 * failed read or an unacceptable answer as kRefused.
 */
#include "net/proxy_connect.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/header_value.hpp"
#include "util/base64.hpp"

namespace brisel::net {
namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kHeadBuffer = 4096;
// Credentials longer than this are not a proxy login but a broken setting.
constexpr std::size_t kMaxCredentials = 16 * 1024;

class ProxyCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "brisel.proxy"; }
  std::string message(int ev) const override {
    switch (static_cast<ProxyErrc>(ev)) {
      case ProxyErrc::kBadCredentials:
        return "proxy credentials cannot be sent";
      case ProxyErrc::kRefused:
        return "proxy refused the tunnel";
    }
    return "proxy error";
  }
};

}  // namespace

// One shared object, because std::error_code compares categories by address.
const std::error_category& proxy_category() {
  static const ProxyCategory c;
  return c;
}

std::optional<std::string> connect_request(const Url& proxy, std::string_view authority) {
  if (!header_text_safe(authority)) return std::nullopt;
  std::string request = "CONNECT ";
  request.append(authority).append(" HTTP/1.1\r\nHost: ").append(authority).append("\r\n");
  if (proxy.has_userinfo) {
    const std::string credentials = proxy.user + ":" + proxy.password;
    // Checked before encoding, as base64 makes the text a third longer.
    if (credentials.size() > kMaxCredentials) return std::nullopt;
    request += "Proxy-Authorization: Basic " + base64_encode(credentials) + "\r\n";
  }
  request += "\r\n";
  return request;
}

bool connect_answer_ok(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  // The shortest line accepted, "HTTP/1.1 200", has 12 characters: the minor version digit at
  // index 7, then " 200" at 8 to 11. The size test comes first and keeps these reads in bounds.
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[7] < '0' || line[7] > '9' ||
      line.substr(8, 4) != " 200") {
    return false;
  }
  // Refuses a longer number such as "HTTP/1.1 2000", which has '0' at index 12.
  return line.size() == 12 || line[12] == ' ';
}

asio::awaitable<std::error_code> proxy_connect(asio::ip::tcp::socket& socket, const Url& proxy,
                                               std::string_view authority) {
  const std::optional<std::string> request = connect_request(proxy, authority);
  if (!request) co_return ProxyErrc::kBadCredentials;
  // `request` lives in the coroutine's frame, so the buffer stays valid while the write is
  // suspended.
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*request), kTuple); ec) {
    co_return ec;
  }
  std::array<char, kHeadBuffer> buf{};
  std::size_t have = 0;
  // Each pass adds at least one byte to a fixed buffer or leaves: bounded.
  while (have < buf.size()) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buf.data() + have, buf.size() - have), kTuple);
    have += n;
    const std::string_view seen(buf.data(), have);
    // The empty line may straddle two reads: look from a little before the new bytes.
    const std::size_t from = have - n >= 3 ? have - n - 3 : 0;
    // With 39 bytes held and 1 more read, `from` is 36, so an empty line filling 36 to 39 is
    // found.
    if (const auto end = seen.find("\r\n\r\n", from); end != std::string_view::npos) {
      if (end + 4 != have || !connect_answer_ok(seen.substr(0, end + 4))) {
        co_return ProxyErrc::kRefused;
      }
      co_return std::error_code{};
    }
    // Tested after the search, so bytes that complete the head count first.
    if (ec || n == 0) co_return ProxyErrc::kRefused;
  }
  co_return ProxyErrc::kRefused;
}

}  // namespace brisel::net
