// The earnings cache against a small HTTP server on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/earnings.hpp"
#include "support/loopback_http_server.hpp"
#include "support/manual_clock.hpp"

namespace brisel::app {
namespace {

using test::LoopbackHttpServer;

using namespace std::chrono_literals;

// Builds a complete response whose Content-Length fits the body, so a refused answer is refused
// for its status or content and not for its framing.
std::string answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// Holds answers back until released, so that a query stays in flight.
class Gate {
 public:
  // Gives up after 10 s, so a test that fails before `open()` cannot leave the server's handler
  // stuck. Once open, the gate stays open and later calls pass straight through.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [this] { return open_; });
  }
  void open() {
    {
      // Set under the lock: otherwise a waiter that has just found the gate shut could miss the
      // notification and sleep out its 10 s.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

using test::ManualClock;

Timing test_timing() {
  Timing t;
  t.earnings_query = 5s;
  return t;
}

// The node's WebSocket address, from which the cache has to derive the HTTP address of its query.
std::string hub_url(const LoopbackHttpServer& s) {
  return "ws://127.0.0.1:" + std::to_string(s.port()) + "/node/connect";
}

const std::string kGood =
    R"({"score":87,"speedMbps":41.5,"earnedMicro":1250000,"yearlyMicro":9000000,"salesOpen":true})";

TEST(EarningsCache, BurstOfReadsStartsOneQueryWithTheBearerToken) {
  Gate gate;
  LoopbackHttpServer server([&](const LoopbackHttpServer::Seen&) {
    gate.wait();
    return answer(200, kGood);
  });
  EarningsCache cache(hub_url(server), test_timing());
  const auto token = [] { return std::string("bn_secret-token"); };

  EXPECT_EQ(cache.get(token), nullptr) << "the first read has nothing yet";
  // These reads fall while the first query is held at the gate; they must return at once and start
  // no second one.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(cache.get(token), nullptr);
  gate.open();
  ASSERT_TRUE(cache.wait_idle(5s));

  const auto got = cache.get(token);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->score, 87);
  EXPECT_EQ(got->speed_mbps, 41.5);
  EXPECT_EQ(got->sales_open, true);
  // `kGood` has no such field, and its absence must not read as true.
  EXPECT_FALSE(got->genesis);

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].head.starts_with("GET /api/node/me HTTP/1.1\r\n")) << seen[0].head;
  EXPECT_NE(seen[0].head.find("\r\nAuthorization: Bearer bn_secret-token\r\n"), std::string::npos)
      << seen[0].head;
  EXPECT_EQ(seen[0].head.find("User-Agent"), std::string::npos) << seen[0].head;
}

TEST(EarningsCache, FailedQueriesKeepThePreviousAnswer) {
  struct Step {
    const char* name;
    int status;
    std::string body;
    std::int64_t want_score;
  };
  // The failing steps carry scores other than 10, so an answer stored by mistake would show. The
  // oversized body is valid JSON followed by 1 MiB of spaces, so its size is the one reason to
  // refuse it.
  const std::vector<Step> steps = {
      {"first good answer", 200, R"({"score":10})", 10},
      {"server error", 500, R"({"score":11})", 10},
      {"fractional score", 200, R"({"score":12.5})", 10},
      {"not JSON", 200, "<html>", 10},
      {"body over the size limit", 200, R"({"score":11})" + std::string(1 << 20, ' '), 10},
      {"next good answer", 200, R"({"score":13})", 13},
  };
  // Atomic because the server's handler reads it while the test thread sets it.
  std::atomic<std::size_t> step{0};
  LoopbackHttpServer server([&](const LoopbackHttpServer::Seen&) {
    const Step& s = steps.at(step);
    return answer(s.status, s.body);
  });
  ManualClock clock;
  const Timing timing = test_timing();
  EarningsCache cache(hub_url(server), timing, {}, clock);
  const auto token = [] { return std::string("tok"); };

  std::shared_ptr<const EarningsDTO> before;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    step = i;
    // Starts the query; the read after `wait_idle` collects its result and, as the clock has not
    // moved, starts no other.
    cache.get(token);
    ASSERT_TRUE(cache.wait_idle(5s));
    const auto got = cache.get(token);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->score, steps[i].want_score);
    // Compares pointers, not contents: a failed query must leave the stored record itself in
    // place.
    if (steps[i].want_score == 10 && before) {
      EXPECT_EQ(got, before) << "the same record stays";
    }
    before = got;
    // One millisecond past the interval makes the next step's query due.
    clock.advance(timing.earnings_interval + 1ms);
  }
  EXPECT_EQ(server.seen().size(), steps.size());
}

TEST(EarningsCache, QueriesOnlyWithATokenAndOnlyAfterTheInterval) {
  std::atomic<int> queries{0};
  std::atomic<bool> succeed{true};
  ManualClock clock;
  Timing timing;
  timing.earnings_interval = 100ms;
  // The function passed in takes the place of the HTTP query, so the URL plays no part.
  EarningsCache cache(
      "unused", timing,
      [&](const std::string&, std::stop_token) -> std::optional<EarningsDTO> {
        // Counted before the outcome is chosen, so failed attempts count as well.
        ++queries;
        if (!succeed) return std::nullopt;
        return EarningsDTO{};
      },
      clock);
  auto read = [&](const std::string& token) {
    cache.get([&] { return token; });
    EXPECT_TRUE(cache.wait_idle(5s));
  };

  read("");
  EXPECT_EQ(queries, 0) << "no token, no query";
  read("tok");
  EXPECT_EQ(queries, 1) << "the first attempt is always due";
  // On the manual clock the first query is at 0 ms. At 100 ms nothing is due; at 101 ms the second
  // query runs and fails. At 201 ms just 100 ms have passed since then, so the next is due at 202
  // ms.
  clock.advance(std::chrono::milliseconds(100));
  read("tok");
  EXPECT_EQ(queries, 1) << "exactly the interval is not more than it";
  clock.advance(std::chrono::milliseconds(1));
  succeed = false;
  read("tok");
  EXPECT_EQ(queries, 2);
  clock.advance(std::chrono::milliseconds(100));
  read("tok");
  EXPECT_EQ(queries, 2) << "a failure waits a full interval too";
  clock.advance(std::chrono::milliseconds(1));
  read("");
  EXPECT_EQ(queries, 2) << "a removed token stops queries";
  // Still at 202 ms: the read without a token did not use up the due query.
  read("other");
  EXPECT_EQ(queries, 3);
}

TEST(EarningsCache, DestructionAbortsAQueryInFlight) {
  Gate gate;
  LoopbackHttpServer server([&](const LoopbackHttpServer::Seen&) {
    gate.wait();
    return answer(200, kGood);
  });
  Timing timing;
  // Long enough that only the abort can end the query before the gate opens.
  timing.earnings_query = 60s;
  const auto started = std::chrono::steady_clock::now();
  {
    EarningsCache cache(hub_url(server), timing);
    cache.get([] { return std::string("tok"); });
    // Waits up to about 1 s for the request to arrive, so the cache is destroyed with a query
    // truly in flight.
    for (int i = 0; i < 500 && server.seen().empty(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(server.seen().size(), 1u);
  }
  // The gate is still shut and would hold the answer for up to 10 s, so finishing within 5 s shows
  // that the destructor did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Lets the handler finish now, before the server is destroyed.
  gate.open();
}

// No service address can be derived from this text, so the result is empty.
TEST(FetchEarnings, FailsWithoutAServiceBase) {
  EXPECT_FALSE(fetch_earnings("garbage", "tok", 1s));
}

}  // namespace
}  // namespace brisel::app
