// The control server's handler threads: a job never waits behind a slow one
// while a thread could be started for it, and a thread that cannot be started
// leaves the job to a running thread or says so.
#include "control/handler_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <system_error>

namespace brisel::control {
namespace {

using namespace std::chrono_literals;

TEST(HandlerThreads, AJobNeverWaitsBehindASlowOneWhileAThreadCanStart) {
  HandlerThreads threads;
  // Rounds start with threads idle from the round before; the slow jobs and
  // one quick job are submitted back to back, before any notified thread
  // has woken.
  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE(round);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    for (int i = 0; i < round; ++i) ASSERT_TRUE(threads.submit([open] { open.wait(); }));
    std::promise<void> quick;
    ASSERT_TRUE(threads.submit([&quick] { quick.set_value(); }));
    EXPECT_EQ(quick.get_future().wait_for(2s), std::future_status::ready);
    gate.set_value();
    // Every thread back to waiting before the next round.
    std::this_thread::sleep_for(50ms);
  }
}

TEST(HandlerThreads, AThreadThatCannotStart) {
  std::atomic<bool> fail{false};
  HandlerThreads threads([&fail](std::function<void()> run) {
    if (fail)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(run));
  });
  // No thread at all: the job is refused, never run.
  fail = true;
  std::atomic<int> ran{0};
  EXPECT_FALSE(threads.submit([&ran] { ++ran; }));
  EXPECT_EQ(threads.threads(), 0u);

  // A running thread takes the job once it is free.
  fail = false;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  ASSERT_TRUE(threads.submit([open] { open.wait(); }));
  fail = true;
  std::promise<void> later;
  EXPECT_TRUE(threads.submit([&later] { later.set_value(); }));
  auto done = later.get_future();
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  gate.set_value();
  EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
  threads.join();
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace brisel::control
