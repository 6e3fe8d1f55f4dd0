// A fixture for tests of name lookups: a name server of the test's own on
// loopback (support/test_dns_server.hpp), a resolver that asks only it, an
// io_context to run coroutines on, and a clock moved by hand.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/resolver.hpp"
#include "support/manual_clock.hpp"
#include "support/test_dns_server.hpp"
#include "util/timing.hpp"

namespace brisel::test {

class ResolverFixture : public ::testing::Test {
 protected:
  // The name server answers `names` (each name's addresses) and never
  // answers the `hanging` names.
  ResolverFixture(std::map<std::string, std::vector<std::string>> names,
                  std::set<std::string> hanging)
      : server_(std::move(names), std::move(hanging)),
        resolver_(std::make_unique<net::Resolver>(io_.get_executor(), options())) {}

  void SetUp() override { ASSERT_TRUE(server_.ok()); }

  // Resolver options that ask the test's name server only.
  net::ResolverOptions options() const {
    net::ResolverOptions o;
    o.servers = {server_.address()};
    return o;
  }

  // Runs `body` on io_ to its end, within a generous limit (real time).
  void run(const std::function<boost::asio::awaitable<void>()>& body) {
    bool done = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(io_, body(), [&](std::exception_ptr e) {
      done = true;
      failure = std::move(e);
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < until) {
      io_.run_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(done) << "the test body did not finish";
    if (failure) std::rethrow_exception(failure);
  }

  // Waits `d` of real time.
  static boost::asio::awaitable<void> sleep_for(Duration d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Polls until `done` holds or `limit` passes (real time); true when it held.
  static boost::asio::awaitable<bool> eventually(std::function<bool()> done,
                                                 Duration limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) co_return false;
      co_await sleep_for(std::chrono::milliseconds(2));
    }
    co_return true;
  }

  const TestDnsServer server_;
  boost::asio::io_context io_;
  ManualClock clock_;
  // A test may drop it to see what that does to its lookups.
  std::unique_ptr<net::Resolver> resolver_;
};

}  // namespace brisel::test
