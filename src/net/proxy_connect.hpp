// The HTTP CONNECT exchange with a proxy, on a connection already open to it:
// asks for a tunnel to `authority` ("host:port", an IPv6 host in brackets),
// with Basic Proxy-Authorization when the proxy URL carries user information,
// and accepts only a "HTTP/1.x 200" answer whose head is everything the proxy
// has sent (bytes beyond it would belong to a peer that has not spoken yet).
// The answer's head must fit 4096 bytes.
//
// Not bounded in time by itself: the caller bounds it, closing the socket
// when its deadline passes. Runs on the socket's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/url.hpp"

namespace brisel::net {

enum class ProxyErrc {
  kBadCredentials = 1,  // user information too long to be a login, or unsafe in a header
  kRefused,             // no answer, not 200, or bytes beyond the answer's head
};
const std::error_category& proxy_category();
inline std::error_code make_error_code(ProxyErrc e) {
  return {static_cast<int>(e), proxy_category()};
}

// The request's text; nullopt when the credentials cannot be sent.
std::optional<std::string> connect_request(const Url& proxy, std::string_view authority);

// True when `head` (up to and including its empty line) starts with the
// status line "HTTP/1.x 200", followed by a reason or nothing.
bool connect_answer_ok(std::string_view head);

// Sends the request and reads the answer; a write error is returned as it is.
boost::asio::awaitable<std::error_code> proxy_connect(boost::asio::ip::tcp::socket& socket,
                                                      const Url& proxy, std::string_view authority);

}  // namespace brisel::net

template <>
struct std::is_error_code_enum<brisel::net::ProxyErrc> : std::true_type {};
