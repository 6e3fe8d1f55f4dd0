// A fixture for tests of name lookups: a name server of the test's own on
// loopback (support/test_dns_server.hpp), a resolver that asks only it, an
// io_context to run coroutines on, and a clock moved by hand.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/resolver.hpp"
#include "support/co_wait.hpp"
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
    run_to_end(io_, body, std::chrono::seconds(30));
  }

  // Polls until `done` holds or `limit` passes (real time); true when it held.
  static boost::asio::awaitable<bool> eventually(std::function<bool()> done,
                                                 Duration limit = std::chrono::seconds(10)) {
    return co_eventually(std::move(done), limit, std::chrono::milliseconds(2));
  }

  const TestDnsServer server_;
  boost::asio::io_context io_;
  ManualClock clock_;
  // A test may drop it to see what that does to its lookups.
  std::unique_ptr<net::Resolver> resolver_;
};

}  // namespace brisel::test
