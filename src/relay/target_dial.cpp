/*
 * Dials a relay target by filling a net::DialRequest whose filter accepts public addresses only.
 * Without an upstream, net::dial connects the socket by itself. With one, the request carries an
 * attempt callback that connects the socket to the proxy and then asks it for the target address
 * being tried. Reaching the proxy is a second net::dial, without that filter.
 */
#include "relay/target_dial.hpp"

#include <boost/asio/this_coro.hpp>
#include <string>

#include "net/proxy_connect.hpp"
#include "relay/egress_policy.hpp"

namespace brisel::relay {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Connects `socket` to the upstream proxy, whose address may be a name and
// need not be public; within `limit`.
asio::awaitable<std::error_code> connect_proxy(net::Tcp::socket& socket, const Options& options,
                                               const net::DialLimit& limit) {
  const Url& proxy = *options.upstream;
  const std::error_code failed = make_error_code(Errc::kUpstreamConnectFailed);
  // The port has to be written out in the proxy's URL; none is filled in from the scheme.
  if (proxy.scheme != "http" || proxy.port.empty()) co_return failed;
  const auto port = parse_port(proxy.port);
  if (!port || *port == 0) co_return failed;
  net::DialRequest request;
  request.host = proxy.host;
  request.port = *port;
  request.resolver = options.resolver;
  const net::DialResult r = co_await net::dial(socket, request, limit);
  co_return r.ok() ? std::error_code{} : failed;
}

// One attempt at one target address through the upstream.
asio::awaitable<std::error_code> through_upstream(net::Tcp::socket& socket,
                                                  const net::Tcp::endpoint& endpoint,
                                                  const Options& options,
                                                  const net::DialLimit& attempt) {
  if (const std::error_code ec = co_await connect_proxy(socket, options, attempt); ec) {
    co_return ec;
  }
  const auto ip = IpAddress::from_sockaddr(endpoint.data(), endpoint.size());
  // The proxy is given the numeric address being tried, not the host name, so the filter's choice
  // of address holds there too.
  const std::string addr = ip ? dial_text(*ip, std::to_string(endpoint.port())) : std::string();
  if (!addr.empty()) {
    // The deadline starts here, after the connect, so time spent connecting is not taken from the
    // handshake.
    const net::DialLimit handshake{
        attempt.clock, attempt.clock.after(options.timing.relay_proxy_handshake), attempt.run};
    const net::DialBound bound(co_await asio::this_coro::executor, handshake, [&socket] {
      error_code ignored;
      socket.close(ignored);
    });
    // Success also needs a bound that has not ended, since its callback closes the socket.
    if (!co_await net::proxy_connect(socket, *options.upstream, addr) && !bound.ended()) {
      co_return std::error_code{};
    }
  }
  error_code ignored;
  socket.close(ignored);
  co_return make_error_code(Errc::kUpstreamConnectFailed);
}

}  // namespace

asio::awaitable<net::DialResult> dial_target(net::Tcp::socket& socket, const std::string& host,
                                             std::uint16_t port, const Options& options,
                                             const net::DialLimit& limit) {
  net::DialRequest request;
  request.host = host;
  request.port = port;
  request.resolver = options.resolver;
  request.attempt_limit = options.timing.relay_dial_attempt;
  request.accept = [](const IpAddress& ip) { return public_ip(ip); };
  if (options.upstream) {
    // `options` is captured by reference, so it must outlive the returned awaitable.
    request.attempt = [&options](net::Tcp::socket& s, const net::Tcp::endpoint& endpoint,
                                 const net::DialLimit& attempt) {
      return through_upstream(s, endpoint, options, attempt);
    };
  }
  co_return co_await net::dial(socket, request, limit);
}

}  // namespace brisel::relay
