// Name lookups against a name server of the test's own on loopback, which
// answers some names at once and never answers "hang.test": lookups run side
// by side, end at their deadline or when cancelled, and neither the hub dial
// nor the agent's stop waits for a name that never comes.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "hub/hub_dial.hpp"
#include "net/resolver.hpp"
#include "support/resolver_fixture.hpp"
#include "util/run_context.hpp"

namespace brisel {
namespace {

namespace asio = boost::asio;
using net::Lookup;
using net::Resolved;
using net::ResolveErrc;
using test::sleep_for;

std::vector<std::string> texts(const Resolved& r) {
  std::vector<std::string> out;
  for (const auto& a : r.addresses) out.push_back(a.to_string());
  std::sort(out.begin(), out.end());
  return out;
}

class Resolver : public test::ResolverFixture {
 protected:
  Resolver()
      : ResolverFixture(
            {{"fast.test", {"11.22.33.44", "2a00:1::1"}}, {"v4only.test", {"11.22.33.45"}}},
            {"hang.test"}) {}
};

// Waits for one lookup in a task of its own; `answer` is set when it ends.
asio::awaitable<void> wait_into(Lookup& lookup, std::optional<Resolved>& answer) {
  answer = co_await lookup.wait();
}

TEST_F(Resolver, AnswersWhileAnotherNameHangsAndCancelsAtOnce) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Lookup slow(*resolver_, "hang.test");
    std::optional<Resolved> slow_answer;
    asio::co_spawn(ex, wait_into(slow, slow_answer), asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return server_.asked("hang.test") > 0; }));

    // Other names are answered while that one is still waited for.
    struct Case {
      const char* name;
      std::error_code ec;
      std::vector<std::string> addresses;
    };
    const Case cases[] = {
        {"fast.test", {}, {"11.22.33.44", "2a00:1::1"}},
        {"FAST.test", {}, {"11.22.33.44", "2a00:1::1"}},
        {"v4only.test", {}, {"11.22.33.45"}},
        {"nothere.test", ResolveErrc::kNotFound, {}},
        {"2a00:1::7", {}, {"2a00:1::7"}},  // a literal: no question asked
        {"11.22.33.46", {}, {"11.22.33.46"}},
    };
    for (const Case& c : cases) {
      Lookup lookup(*resolver_, c.name);
      const Resolved r = co_await lookup.wait();
      EXPECT_EQ(r.ec, c.ec) << c.name << ": " << r.ec.message();
      EXPECT_EQ(texts(r), c.addresses) << c.name;
    }
    EXPECT_EQ(server_.asked("2a00:1::7") + server_.asked("11.22.33.46"), 0);
    EXPECT_FALSE(slow_answer.has_value());

    slow.cancel();
    EXPECT_TRUE(co_await eventually([&] { return slow_answer.has_value(); }, 1s));
    if (slow_answer) {
      EXPECT_EQ(slow_answer->ec, ResolveErrc::kCancelled);
    }
  });
}

TEST_F(Resolver, DeadlineEndsAHangingLookupOnItsClock) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Lookup lookup(*resolver_, "hang.test", clock_, clock_.after(10s));
    std::optional<Resolved> answer;
    asio::co_spawn(ex, wait_into(lookup, answer), asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return server_.asked("hang.test") > 0; }));
    clock_.advance(10s - 1ms);
    co_await sleep_for(20ms);
    EXPECT_FALSE(answer.has_value());
    clock_.advance(1ms);
    EXPECT_TRUE(co_await eventually([&] { return answer.has_value(); }, 1s));
    if (answer) {
      EXPECT_EQ(answer->ec, ResolveErrc::kTimeout);
    }
  });
}

TEST_F(Resolver, DroppingTheResolverEndsItsLookups) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Lookup lookup(*resolver_, "hang.test");
    std::optional<Resolved> answer;
    asio::co_spawn(ex, wait_into(lookup, answer), asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return server_.asked("hang.test") > 0; }));
    resolver_.reset();
    EXPECT_TRUE(co_await eventually([&] { return answer.has_value(); }, 1s));
    if (answer) {
      EXPECT_EQ(answer->ec, ResolveErrc::kCancelled);
    }
  });
}

// The hub's name never comes: the dial ends exactly at its handshake limit,
// or at once when its run is cancelled.
TEST_F(Resolver, HubDialEndsAtItsLimitWhileTheNameHangs) {
  hub::DialParams params;
  params.url = "ws://hang.test:9/node/connect";
  params.token = "tok";
  params.env = [](const char*) { return std::optional<std::string>(); };
  params.clock = &clock_;
  params.resolver = resolver_.get();
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto dial = [&](RunContext& ctx,
                          std::optional<std::error_code>& out) -> asio::awaitable<void> {
      out = (co_await hub::dial_hub(params, ctx)).ec;
    };

    RunContext timed;
    std::optional<std::error_code> timed_out;
    asio::co_spawn(ex, dial(timed, timed_out), asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return server_.asked("hang.test") > 0; }));
    clock_.advance(params.timing.hub_handshake - 1ms);
    co_await sleep_for(20ms);
    EXPECT_FALSE(timed_out.has_value());
    clock_.advance(1ms);
    EXPECT_TRUE(co_await eventually([&] { return timed_out.has_value(); }, 2s));
    if (timed_out) {
      EXPECT_EQ(*timed_out, hub::DialErrc::kTimeout);
    }

    RunContext stopped;
    std::optional<std::error_code> cancelled;
    const int before = server_.asked("hang.test");
    asio::co_spawn(ex, dial(stopped, cancelled), asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return server_.asked("hang.test") > before; }));
    stopped.cancel();
    EXPECT_TRUE(co_await eventually([&] { return cancelled.has_value(); }, 2s));
    if (cancelled) {
      EXPECT_EQ(*cancelled, hub::DialErrc::kCancelled);
    }
  });
}

// The agent's stop does not wait for a hub name that never comes.
TEST_F(Resolver, AgentStopDoesNotWaitForTheHubsName) {
  agent::Options o;
  o.hub = "ws://hang.test:9/node/connect";
  o.env = [](const char*) { return std::optional<std::string>(); };
  o.resolver = options();
  agent::Agent agent(o);
  agent.start("tok");
  ASSERT_TRUE(server_.wait_asked("hang.test"));
  auto stopped = std::async(std::launch::async, [&] { agent.stop(); });
  // Far below the handshake limit the dial would otherwise run to.
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready) << "stop waited for the lookup";
  EXPECT_EQ(agent.status().state, agent::State::kStopped);
}

// A hub name that does not exist still reads as a name-lookup failure.
TEST_F(Resolver, UnknownHubNameIsADnsFailure) {
  agent::Options o;
  o.hub = "ws://nothere.test:9/node/connect";
  o.env = [](const char*) { return std::optional<std::string>(); };
  o.resolver = options();
  std::promise<void> retrying;
  std::once_flag once;
  o.on_state = [&](agent::State s) {
    if (s == agent::State::kRetrying) std::call_once(once, [&] { retrying.set_value(); });
  };
  agent::Agent agent(o);
  agent.start("tok");
  ASSERT_EQ(retrying.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(agent.counts().last_failure, "dns");
  agent.stop();
}

}  // namespace
}  // namespace brisel
