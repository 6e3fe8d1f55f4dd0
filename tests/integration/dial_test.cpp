// The bounded dial against a name server of the test's own and real sockets
// on loopback: which addresses are tried and in what order, each attempt's
// limit, the one limit of the whole dial, cancellation, and the outcome that
// names the step that failed.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/dial.hpp"
#include "net/resolver.hpp"
#include "support/manual_clock.hpp"
#include "support/test_dns_server.hpp"
#include "util/run_context.hpp"

namespace brisel {
namespace {

namespace asio = boost::asio;
using net::DialOutcome;
using net::IpAddress;
using net::Tcp;
using RealClock = std::chrono::steady_clock;

test::TestDnsServer make_server() {
  return test::TestDnsServer(
      {{"many.test", {"11.22.33.44", "10.1.2.3", "2a00:1::1", "11.22.33.45"}}}, {"hang.test"});
}

net::ResolverOptions pointed_at(const test::TestDnsServer& server) {
  net::ResolverOptions o;
  o.servers = {server.address()};
  return o;
}

// Runs `body` on `io` to its end, within a generous limit.
void run(asio::io_context& io, const std::function<asio::awaitable<void>()>& body) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  const auto until = RealClock::now() + 30s;
  while (!done && RealClock::now() < until) io.run_for(10ms);
  ASSERT_TRUE(done) << "the test body did not finish";
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

struct Tried {
  std::string address;
  SteadyTime until;
};

// Every accepted address is tried in the resolver's order, each within its
// own limit and never past the dial's; none once the dial's limit has passed.
TEST(Dial, TriesTheAcceptedAddressesInOrderEachWithinItsLimit) {
  const auto server = make_server();
  ASSERT_TRUE(server.ok());
  asio::io_context io;
  test::ManualClock clock;
  net::Resolver resolver(io.get_executor(), pointed_at(server));
  run(io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> order;  // what the resolver answers, in its order
    {
      net::Lookup lookup(resolver, "many.test");
      for (const auto& a : (co_await lookup.wait()).addresses) {
        if (a.to_string() != "10.1.2.3") order.push_back(a.to_string());
      }
    }
    EXPECT_EQ(order.size(), 3U);

    std::vector<Tried> tried;
    // Each attempt takes 3 s of the clock and is refused.
    net::DialRequest request;
    request.host = "many.test";
    request.port = 443;
    request.resolver = &resolver;
    request.attempt_limit = 4s;
    request.accept = [](const IpAddress& ip) { return !ip.is_private(); };
    request.attempt = [&](Tcp::socket&, const Tcp::endpoint& endpoint,
                          const net::DialLimit& limit) -> asio::awaitable<std::error_code> {
      EXPECT_EQ(endpoint.port(), 443);
      tried.push_back({endpoint.address().to_string(), limit.until});
      clock.advance(3s);
      co_return std::make_error_code(std::errc::connection_refused);
    };
    RunContext ctx;
    Tcp::socket socket(co_await asio::this_coro::executor);

    // Room for all three: each gets its 4 s, the last only what is left.
    const SteadyTime start = clock.now();
    net::DialResult r = co_await net::dial(socket, request, {clock, start + 10s, ctx});
    EXPECT_EQ(r.outcome, DialOutcome::kUnreachable);
    EXPECT_EQ(r.ec, std::errc::connection_refused);
    EXPECT_EQ(tried.size(), order.size());
    for (std::size_t i = 0; i < tried.size() && i < order.size(); ++i) {
      EXPECT_EQ(tried[i].address, order[i]) << i;
      const SteadyTime begun = start + static_cast<int>(i) * 3s;
      EXPECT_EQ(tried[i].until, std::min(begun + 4s, start + 10s)) << i;
    }

    // A limit that has passed by the second attempt leaves the third untried.
    tried.clear();
    const SteadyTime later = clock.now();
    r = co_await net::dial(socket, request, {clock, later + 3s, ctx});
    EXPECT_EQ(r.outcome, DialOutcome::kUnreachable);
    EXPECT_EQ(tried.size(), 1U);
  });
}

// The outcome names the step that failed; an IPv4-mapped address is dialled
// as IPv4, over a real socket.
TEST(Dial, OutcomeNamesTheStepThatFailed) {
  const auto server = make_server();
  ASSERT_TRUE(server.ok());
  asio::io_context io;
  net::Resolver resolver(io.get_executor(), pointed_at(server));
  Tcp::acceptor listener(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t open_port = listener.local_endpoint().port();
  std::uint16_t closed_port = 0;
  {
    Tcp::acceptor gone(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = gone.local_endpoint().port();
  }
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    bool public_only;
    DialOutcome outcome;
    std::error_code ec;  // checked when set
  };
  const std::vector<Case> cases = {
      {"unknown name", "nothere.test", open_port, false, DialOutcome::kUnresolved,
       net::ResolveErrc::kNotFound},
      {"no accepted address", "127.0.0.1", open_port, true, DialOutcome::kRefusedAddress, {}},
      {"refused", "127.0.0.1", closed_port, false, DialOutcome::kUnreachable,
       std::make_error_code(std::errc::connection_refused)},
      {"mapped literal", "::ffff:127.0.0.1", open_port, false, DialOutcome::kConnected, {}},
  };
  run(io, [&]() -> asio::awaitable<void> {
    RunContext ctx;
    for (const Case& c : cases) {
      net::DialRequest request;
      request.host = c.host;
      request.port = c.port;
      request.resolver = &resolver;
      if (c.public_only) {
        request.accept = [](const IpAddress& ip) { return !ip.is_loopback(); };
      }
      Tcp::socket socket(co_await asio::this_coro::executor);
      const net::DialResult r =
          co_await net::dial(socket, request, {system_clock(), system_clock().after(10s), ctx});
      EXPECT_EQ(r.outcome, c.outcome) << c.name;
      if (c.ec) {
        EXPECT_TRUE(r.ec == c.ec.default_error_condition()) << c.name << ": " << r.ec.message();
      }
      EXPECT_EQ(socket.is_open(), r.ok()) << c.name;
      if (r.ok()) {
        EXPECT_EQ(r.connected, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), open_port));
        EXPECT_TRUE(socket.remote_endpoint().address().is_v4()) << c.name;
      }
    }
  });
}

// A name that never comes ends the dial at its limit, or at once when the run
// is cancelled.
TEST(Dial, HangingNameEndsAtTheLimitOrWhenCancelled) {
  const auto server = make_server();
  ASSERT_TRUE(server.ok());
  asio::io_context io;
  test::ManualClock clock;
  net::Resolver resolver(io.get_executor(), pointed_at(server));
  run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    net::DialRequest request;
    request.host = "hang.test";
    request.port = 443;
    request.resolver = &resolver;
    const auto dial = [&](RunContext& ctx, SteadyTime until,
                          std::optional<net::DialResult>& out) -> asio::awaitable<void> {
      Tcp::socket socket(co_await asio::this_coro::executor);
      out = co_await net::dial(socket, request, {clock, until, ctx});
    };
    const auto wait_for = [&](const std::optional<net::DialResult>& out) -> asio::awaitable<bool> {
      for (int i = 0; i < 500 && !out; ++i) co_await sleep_for(2ms);
      co_return out.has_value();
    };

    RunContext timed;
    std::optional<net::DialResult> timed_out;
    asio::co_spawn(ex, dial(timed, clock.after(5s), timed_out), asio::detached);
    co_await sleep_for(20ms);
    clock.advance(5s - 1ms);
    co_await sleep_for(20ms);
    EXPECT_FALSE(timed_out.has_value());
    clock.advance(1ms);
    EXPECT_TRUE(co_await wait_for(timed_out));
    if (timed_out) {
      EXPECT_EQ(timed_out->outcome, DialOutcome::kUnresolved);
    }

    RunContext stopped;
    std::optional<net::DialResult> cancelled;
    asio::co_spawn(ex, dial(stopped, clock.after(5s), cancelled), asio::detached);
    co_await sleep_for(20ms);
    stopped.cancel();
    EXPECT_TRUE(co_await wait_for(cancelled));
    if (cancelled) {
      EXPECT_EQ(cancelled->outcome, DialOutcome::kUnresolved);
    }
  });
}

}  // namespace
}  // namespace brisel
