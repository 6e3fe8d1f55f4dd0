/*
 * Turns a host name into a connected socket by trying its accepted addresses one after another,
 * under one time limit and one cancellable run. The lookup step supplies the addresses, and each
 * accepted one goes to the caller's own attempt or to the plain connect. The lookup and the plain
 * connect are bounded alike: a guard is built just before the wait, its callback cancels the
 * lookup or closes the socket so that the wait returns, and the guard is then asked whether it
 * fired.
 */
#include "net/dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <vector>

#include "net/resolver.hpp"

namespace brisel::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The addresses of `host`: itself when it is an IP literal, else the
// resolver's answer within `limit`.
asio::awaitable<Resolved> look_up(const DialRequest& request, const DialLimit& limit) {
  error_code literal;
  const asio::ip::address address = asio::ip::make_address(request.host, literal);
  if (!literal) co_return Resolved{{}, {address}};
  auto ex = co_await asio::this_coro::executor;
  // Declared before `lookup`, so that a resolver made here is destroyed after the lookup that runs
  // on it.
  std::unique_ptr<Resolver> own;
  if (request.resolver == nullptr) own = std::make_unique<Resolver>(ex);
  Lookup lookup(request.resolver != nullptr ? *request.resolver : *own, request.host);
  const DialBound bound(ex, limit, [&lookup] { lookup.cancel(); });
  Resolved answer = co_await lookup.wait();
  // An answer may still arrive after the bound has fired; it then counts as cancelled.
  if (!answer.ec && bound.ended()) answer.ec = ResolveErrc::kCancelled;
  co_return answer;
}

}  // namespace

DialBound::DialBound(const asio::any_io_executor& ex, const DialLimit& limit,
                     const std::function<void()>& stop)
    : deadline_(ex, limit.clock, limit.until, stop), hook_(limit.run.on_cancel([this, stop] {
        cancelled_ = true;
        stop();
      })) {}

asio::awaitable<std::error_code> connect_within(Tcp::socket& socket, const Tcp::endpoint& endpoint,
                                                const DialLimit& limit) {
  error_code ec;
  if (socket.is_open()) socket.close(ec);
  socket.open(endpoint.protocol(), ec);
  if (ec) co_return ec;
  const DialBound bound(co_await asio::this_coro::executor, limit, [&socket] {
    error_code ignored;
    socket.close(ignored);
  });
  auto [result] = co_await socket.async_connect(endpoint, kTuple);
  // Closing the socket makes the connect fail as aborted, so the cause is put in here. A connect
  // that succeeded just as the bound fired is also timed out, and closed below.
  if (bound.ended()) result = asio::error::timed_out;
  if (result) socket.close(ec);
  co_return result;
}

asio::awaitable<DialResult> dial(Tcp::socket& socket, const DialRequest& request,
                                 const DialLimit& limit) {
  DialResult result;
  const Resolved answer = co_await look_up(request, limit);
  if (answer.ec) {
    result.ec = answer.ec;
    co_return result;
  }
  result.outcome = DialOutcome::kRefusedAddress;
  for (const asio::ip::address& address : answer.addresses) {
    Tcp::endpoint endpoint(address, request.port);
    const auto ip = IpAddress::from_sockaddr(endpoint.data(), endpoint.size());
    if (request.accept && (!ip || !request.accept(*ip))) continue;
    result.outcome = DialOutcome::kUnreachable;
    if (limit.passed() || limit.run.cancelled()) {
      // An earlier attempt's error is kept; timed_out stands in only when there is none.
      if (!result.ec) result.ec = std::make_error_code(std::errc::timed_out);
      break;
    }
    if (ip && ip->is_v4_mapped()) {
      endpoint =
          Tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, endpoint.address().to_v6()),
                        endpoint.port());
    }
    const DialLimit attempt_limit =
        request.attempt_limit ? limit.within(*request.attempt_limit) : limit;
    // (Not a conditional expression: GCC 12 evaluates both co_awaits of one.)
    if (request.attempt) {
      result.ec = co_await request.attempt(socket, endpoint, attempt_limit);
    } else {
      result.ec = co_await connect_within(socket, endpoint, attempt_limit);
    }
    if (!result.ec) {
      result.outcome = DialOutcome::kConnected;
      result.connected = endpoint;
      co_return result;
    }
  }
  co_return result;
}

}  // namespace brisel::net
