// The loopback HTTP server under a local neighbour who holds connections:
// every request bounded in time (headers, body, answer written), a cap on the
// connections held at once that closes idle and unchecked ones first, the gate
// deciding before a body is read, and handlers that never wait for each other.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/answers.hpp"
#include "control/http_server.hpp"
#include "support/raw_http.hpp"
#include "util/sizes.hpp"

namespace brisel::control {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kPrefix = "/0123456789abcdef0123456789abcdef/";

// A handler that blocks until released ("api/block").
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock l(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [this] { return open; });
  }
  bool wait_for_waiters(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

class ControlServer : public ::testing::Test {
 protected:
  // Timing of the tests: short bounds unless a test says otherwise.
  static Timing quick() {
    Timing t;
    t.control_header_read = 600ms;
    t.control_request = 1s;
    t.control_keepalive_idle = 600ms;
    return t;
  }

  void start(const Timing& t = quick()) {
    std::error_code ec;
    server_ = HttpServer::listen(t, ec);
    ASSERT_TRUE(server_) << ec.message();
    port_ = server_->port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    // The handler checks again, as the control API does.
    server_->serve(
        [this](const HttpRequest& req) {
          ++handled_;
          if (auto refused = page_refusal(host_, kPrefix, req)) return *refused;
          const std::string_view route = req.target.substr(kPrefix.size());
          if (route == "api/block") latch_.wait();
          if (route == "api/big") return content("text/plain", std::string(32 << 20, 'b'));
          if (route == "api/echo") return content("text/plain", std::string(req.body));
          return content("text/plain; charset=utf-8", "ok");
        },
        [this](const HttpRequest& head) { return page_refusal(host_, kPrefix, head); });
  }

  void TearDown() override {
    latch_.release();
    if (server_) server_->close();
  }

  std::string head(std::string_view method, std::string_view route, std::string_view extra = "") {
    return std::string(method) + " " + std::string(kPrefix) + std::string(route) +
           " HTTP/1.1\r\nHost: " + host_ + "\r\n" + std::string(extra);
  }
  // An authenticated POST whose headers promise a body that never comes.
  std::string stalled_post() {
    return head("POST", "api/echo", "X-Brisel: 1\r\nContent-Length: 10\r\n\r\n");
  }
  test::RawResponse ping(std::chrono::milliseconds limit = 2s) {
    RawConnection c(port_);
    if (!c.send(head("GET", "api/ping", "\r\n"))) return {};
    return c.read(limit);
  }

  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::string host_;
  std::atomic<int> handled_{0};
  Latch latch_;
};

// Opens `n` connections that each send `bytes`.
std::vector<std::unique_ptr<RawConnection>> hold(std::uint16_t port, int n,
                                                 const std::string& bytes) {
  std::vector<std::unique_ptr<RawConnection>> out;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<RawConnection>(port);
    EXPECT_TRUE(c->ok() && c->send(bytes));
    out.push_back(std::move(c));
  }
  return out;
}

TEST_F(ControlServer, StalledRequestsEndAtTheRequestBound) {
  start();
  // Bodies that never come: as many as the server may hold, all ended by
  // the request bound (1 s), none cut short of the header bound.
  const auto began = SteadyClock::now();
  auto stalled = hold(port_, static_cast<int>(sizes::kHttpConnections) - 4, stalled_post());
  for (auto& c : stalled) EXPECT_TRUE(c->closed_within(3s));
  EXPECT_GE(SteadyClock::now() - began, 900ms);

  // Dribbled a byte every 100 ms: headers (bounded by the header bound) and
  // a body (by the request bound; each byte does not restart it).
  struct Case {
    std::string name, first, drip;
  };
  const std::vector<Case> cases = {
      {"headers", "GET " + std::string(kPrefix) + "api/ping HTTP/1.1\r\nHost: " + host_ + "\r\n",
       "X"},
      {"body", head("POST", "api/echo", "X-Brisel: 1\r\nContent-Length: 100000\r\n\r\n"), "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port_);
    ASSERT_TRUE(conn.send(c.first));
    const auto start = SteadyClock::now();
    bool sent = true;
    while (sent && SteadyClock::now() - start < 4s) {
      std::this_thread::sleep_for(100ms);
      sent = conn.send(c.drip);
    }
    EXPECT_FALSE(sent && !conn.closed_within(100ms)) << "still open after 4 s";
  }
}

TEST_F(ControlServer, AnAnswerNotReadEndsAtTheRequestBound) {
  start();
  RawConnection c(port_);
  ASSERT_TRUE(c.send(head("GET", "api/big", "\r\n")));
  // The client reads nothing for twice the bound, then all there is: the
  // server gave up writing, so less than the whole answer comes before the end.
  std::this_thread::sleep_for(2s);
  const test::RawResponse r = c.read(5s);
  EXPECT_EQ(r.status, 0) << "the whole answer came";
  EXPECT_TRUE(c.closed_within(1s));
}

TEST_F(ControlServer, RefusedRequestsAreAnsweredBeforeTheirBody) {
  Timing t = quick();
  t.control_request = 30s;
  t.control_header_read = 30s;
  start(t);
  struct Case {
    std::string name, bytes;
    int status;
    bool handled;
  };
  const std::string cl = "Content-Length: 10\r\n\r\n";
  const std::vector<Case> cases = {
      {"wrong Host",
       "POST " + std::string(kPrefix) + "api/echo HTTP/1.1\r\nHost: localhost:" +
           std::to_string(port_) + "\r\nX-Brisel: 1\r\n" + cl,
       404, false},
      {"no prefix", "POST /api/echo HTTP/1.1\r\nHost: " + host_ + "\r\nX-Brisel: 1\r\n" + cl, 404,
       false},
      {"no X-Brisel", head("POST", "api/echo", cl), 403, false},
      {"expect continue", head("POST", "api/echo", "Expect: 100-continue\r\n" + cl), 403, false},
      // Let through, but only a POST has its body read.
      {"GET with a body", head("GET", "api/ping", cl), 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = handled_;
    RawConnection conn(port_);
    ASSERT_TRUE(conn.send(c.bytes));
    EXPECT_EQ(conn.read(2s).status, c.status);
    EXPECT_TRUE(conn.closed_within(2s));
    EXPECT_EQ(handled_ - before, c.handled ? 1 : 0);
  }
  // An authenticated POST still has its body read and answered.
  RawConnection conn(port_);
  ASSERT_TRUE(conn.send(head("POST", "api/echo", "X-Brisel: 1\r\nContent-Length: 5\r\n\r\nhello")));
  EXPECT_EQ(conn.read(2s).body, "hello");
}

TEST_F(ControlServer, AFullServerMakesRoomForANewClient) {
  // Long bounds: the cap alone keeps the server answering.
  Timing t = quick();
  t.control_request = 60s;
  t.control_header_read = 60s;
  t.control_keepalive_idle = 60s;
  start(t);
  const int cap = static_cast<int>(sizes::kHttpConnections);

  // A request whose handler runs is never closed to make room.
  RawConnection busy(port_);
  ASSERT_TRUE(busy.send(head("GET", "api/block", "\r\n")));
  ASSERT_TRUE(latch_.wait_for_waiters(1));
  // An idle connection after a request, then requests let through that
  // stall in their bodies, then headers that never end: three times the cap.
  RawConnection idle(port_);
  ASSERT_TRUE(idle.send(head("GET", "api/ping", "\r\n")));
  ASSERT_EQ(idle.read(2s).status, 200);
  auto bodies = hold(port_, cap / 2, stalled_post());
  auto heads = hold(port_, 3 * cap, "GET " + std::string(kPrefix) + "api/ping HTTP/1.1\r\n");

  for (int i = 0; i < 3; ++i) EXPECT_EQ(ping().body, "ok");
  // Idle and unchecked connections went first, oldest first; the stalled
  // bodies are still held.
  EXPECT_TRUE(idle.closed_within(1s));
  EXPECT_TRUE(heads.front()->closed_within(1s));
  EXPECT_FALSE(heads.back()->closed_within(200ms));
  EXPECT_FALSE(bodies.front()->closed_within(200ms));

  // With only let-through requests held, the oldest stalled bodies make
  // room; the one in its handler stays and is answered once released.
  heads.clear();
  auto more = hold(port_, cap, stalled_post());
  EXPECT_EQ(ping().body, "ok");
  EXPECT_TRUE(bodies.front()->closed_within(1s));
  latch_.release();
  EXPECT_EQ(busy.read(2s).body, "ok");
}

TEST_F(ControlServer, ASecondRequestAnswersWhileTheFirstHandlerBlocks) {
  start();
  // Rounds with handler threads idle from the round before: each round's
  // blocked requests and its ping arrive at once.
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<RawConnection>> blocked;
    for (int i = 0; i < round; ++i) blocked.push_back(std::make_unique<RawConnection>(port_));
    RawConnection probe(port_);
    const std::string block = head("GET", "api/block", "\r\n");
    for (auto& b : blocked) ASSERT_TRUE(b->send(block));
    ASSERT_TRUE(probe.send(head("GET", "api/ping", "\r\n")));
    EXPECT_EQ(probe.read(3s).body, "ok");
    {
      std::lock_guard l(latch_.mu);
      latch_.open = true;
      latch_.cv.notify_all();
    }
    for (auto& b : blocked) EXPECT_EQ(b->read(3s).body, "ok");
    std::lock_guard l(latch_.mu);
    latch_.open = false;
    latch_.waiting = 0;
  }
}

}  // namespace
}  // namespace brisel::control
