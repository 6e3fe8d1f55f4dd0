// The bandwidth cap's token bucket on a manual clock: the rate it grants,
// fairness between waiting relays, a rate changed or lifted while relays
// wait, and a wait that ends with its relay.
#include "relay/rate_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <vector>

#include "support/manual_clock.hpp"

namespace brisel::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class RateGateTest : public ::testing::Test {
 protected:
  RateGateTest() {
    timing_.rate_slice = 10ms;
    timing_.rate_burst = 50ms;
  }

  // A relay that takes `chunk` at a time, for ever, counting what it got.
  struct Taker {
    explicit Taker(RateGate& gate) : turn(gate) {}
    RateGate::Waiter turn;
    std::uint64_t got = 0;
    bool ended = false;
  };
  void start(Taker& t, std::size_t chunk) {
    asio::co_spawn(
        io_,
        [&t, chunk]() -> asio::awaitable<void> {
          for (;;) {
            const std::size_t n = co_await t.turn.take(chunk);
            if (n == 0) break;
            t.got += n;
            // As a relay does, it moves the bytes before it asks again.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          }
          t.ended = true;
        },
        asio::detached);
    io_.poll();
  }
  // Moves the clock in steps of `step`, letting everything due run.
  void run_for(Duration total, Duration step = 1ms) {
    for (Duration d{0}; d < total; d += step) {
      clock_.advance(step);
      io_.poll();
    }
  }

  asio::io_context io_;
  // poll() never finds the context out of work (and stopped for good).
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  test::ManualClock clock_;
  Timing timing_;
};

TEST_F(RateGateTest, GrantsTheRateOverTimeAndSharesItEvenly) {
  RateGate gate(io_.get_executor(), clock_, timing_);
  const std::int64_t rate = 1'250'000;  // 10 Mbit/s
  gate.set_rate(rate);
  std::vector<std::unique_ptr<Taker>> takers;
  for (int i = 0; i < 16; ++i) {
    takers.push_back(std::make_unique<Taker>(gate));
    start(*takers.back(), 32 * 1024);
  }
  run_for(1s);  // the first burst is behind
  std::vector<std::uint64_t> before;
  std::uint64_t total_before = 0;
  for (const auto& t : takers) {
    before.push_back(t->got);
    total_before += t->got;
  }
  run_for(10s);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < takers.size(); ++i) {
    const std::uint64_t share = takers[i]->got - before[i];
    total += share;
    // Each grant is a slice; turns go round: shares differ by a slice or so.
    EXPECT_NEAR(static_cast<double>(share), rate * 10.0 / 16, rate * 0.01 + 2 * 12'500.0) << i;
  }
  EXPECT_NEAR(static_cast<double>(total), rate * 10.0, rate * 10.0 * 0.01);
  EXPECT_GT(total_before, 0u);
  for (const auto& t : takers) t->turn.cancel();
  io_.poll();
  for (const auto& t : takers) EXPECT_TRUE(t->ended);
}

TEST_F(RateGateTest, RateChangesAndTheCapLiftedWhileRelaysWait) {
  RateGate gate(io_.get_executor(), clock_, timing_);
  gate.set_rate(125'000);  // 1 Mbit/s
  Taker a(gate);
  Taker b(gate);
  start(a, 32 * 1024);
  start(b, 32 * 1024);
  run_for(2s);
  std::uint64_t mark = a.got + b.got;
  EXPECT_NEAR(static_cast<double>(mark), 2 * 125'000.0, 125'000 * 0.1);

  // Ten times the rate: within the next second it runs at the new rate.
  gate.set_rate(1'250'000);
  run_for(100ms);
  mark = a.got + b.got;
  run_for(1s);
  EXPECT_NEAR(static_cast<double>(a.got + b.got - mark), 1'250'000.0, 1'250'000 * 0.02);

  // Down to a tenth again: a debt run up at the higher rate does not hold
  // the lower one up.
  gate.set_rate(125'000);
  run_for(100ms);
  mark = a.got + b.got;
  run_for(1s);
  EXPECT_NEAR(static_cast<double>(a.got + b.got - mark), 125'000.0, 125'000 * 0.05);

  // Lifted: whoever waits gets all it asks for at once, with no time passing.
  gate.set_rate(0);
  mark = a.got + b.got;
  for (int i = 0; i < 40; ++i) io_.poll_one();
  EXPECT_GE(a.got + b.got - mark, 10u * 32 * 1024);
  EXPECT_EQ(gate.try_take(1 << 20), std::size_t{1} << 20);
  a.turn.cancel();
  b.turn.cancel();
  io_.poll();
  EXPECT_TRUE(a.ended && b.ended);
}

TEST_F(RateGateTest, TakingWithoutWaitingAndGivingBack) {
  RateGate gate(io_.get_executor(), clock_, timing_);
  gate.set_rate(1'000'000);
  clock_.advance(1s);
  // A quiet spell saves up only its burst (50 ms of the rate).
  EXPECT_EQ(gate.try_take(1 << 20), 50'000u);
  EXPECT_EQ(gate.try_take(1), 0u);
  // With anything saved up, one grant is a slice (10 ms) at most: it may run
  // into debt by that much, which the next grants wait out.
  clock_.advance(1ms);
  EXPECT_EQ(gate.try_take(1 << 20), 10'000u);
  EXPECT_EQ(gate.try_take(1), 0u);
  gate.give_back(10'000);
  EXPECT_EQ(gate.try_take(100), 100u);

  // Once a relay waits, it is served before anyone who does not.
  Taker w(gate);
  start(w, 5000);
  EXPECT_EQ(gate.try_take(100), 0u);
  run_for(20ms);
  EXPECT_GT(w.got, 0u);
  w.turn.cancel();
  io_.poll();
  EXPECT_TRUE(w.ended);

  // A relay that ends while queued leaves the queue: the next is served.
  while (gate.try_take(1 << 20) > 0) {
  }
  Taker first(gate);
  Taker second(gate);
  start(first, 10);
  start(second, 10);
  first.turn.cancel();
  io_.poll();
  EXPECT_TRUE(first.ended);
  EXPECT_EQ(first.got, 0u);
  run_for(50ms);
  EXPECT_GT(second.got, 0u);
  second.turn.cancel();
  io_.poll();
}

}  // namespace
}  // namespace brisel::relay
