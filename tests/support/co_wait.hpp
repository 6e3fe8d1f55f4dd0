// Waiting inside coroutines on an io_context, for tests: a pause, a
// condition polled until it holds, and a test body run to its end. All in
// real time (steady_clock); tests that need a clock of their own use
// support/manual_clock.hpp for the code under test.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <utility>

namespace brisel::test {

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Polls `done` every `step` until it holds or `limit` passes; true when it held.
inline boost::asio::awaitable<bool> co_eventually(
    std::function<bool()> done,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(10),
    std::chrono::steady_clock::duration step = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await sleep_for(step);
  }
  co_return true;
}

// Runs `body` on `io` to its end within `limit`; fails the test when it does
// not end, and throws what the body threw.
inline void run_to_end(boost::asio::io_context& io,
                       const std::function<boost::asio::awaitable<void>()>& body,
                       std::chrono::steady_clock::duration limit) {
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    failure = std::move(e);
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // An earlier run may have left the context out of work, hence stopped.
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(done) << "the test body did not finish in time";
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brisel::test
