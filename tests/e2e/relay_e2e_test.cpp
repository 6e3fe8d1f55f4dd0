// The stream relay end to end: a hub-side session opens streams over a loopback
// TCP connection to a node-side session, whose accepted streams each run
// relay::handle, to targets that listen inside a network namespace of this
// test's own. in_netns.sh sets that namespace up (addresses and names are
// listed there) and ctest runs the binary through it; anywhere else the binary
// refuses to run, since it dials addresses that are only safe in there.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mux/session.hpp"
#include "relay/egress_policy.hpp"
#include "relay/relay.hpp"
#include "streams/tcp_byte_stream.hpp"
#include "support/co_wait.hpp"
#include "support/manual_clock.hpp"
#include "support/test_data.hpp"
#include "support/test_dns_server.hpp"
#include "util/url.hpp"

namespace brisel::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;
using mux::IoResult;
using mux::Stream;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBulk = (std::size_t{1} << 20) + 4099;
constexpr const char* kPublicV4 = "11.22.33.44";
constexpr const char* kPublicV6 = "2a00:1::1";

Timing quick() {
  Timing t;
  t.mux_keepalive_interval = 1s;
  t.mux_write_timeout = 2s;
  t.mux_stream_close_timeout = 2s;
  t.relay_request_line = 500ms;
  t.relay_connect = 3s;
  t.relay_dial_attempt = 300ms;
  t.relay_proxy_handshake = 2s;
  return t;
}

Options quick_options() {
  Options o;
  o.timing = quick();
  return o;
}

using test::pattern;

std::uint64_t digest(std::span<const std::uint8_t> v) {
  std::uint64_t h = 1469598103934665603ull;
  for (auto c : v) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

using test::sleep_for;

// Polls until `done` holds or `limit` passes; true when it held.
awaitable<bool> eventually(std::function<bool()> done, Duration limit = 5s) {
  return test::co_eventually(std::move(done), limit, 5ms);
}

// ---- targets ----

enum class Behaviour {
  kEcho,    // sends back what it reads, until EOF
  kSink,    // keeps what it reads, until EOF; never sends
  kSource,  // sends its payload, then closes
  kFlood,   // sends its payload over and over (bounded) until that fails
};

class Listener {
 public:
  Listener(asio::io_context& io, const std::string& address, std::uint16_t port,
           Behaviour behaviour, std::vector<std::uint8_t> payload = {})
      : acceptor_(io), behaviour_(behaviour), payload_(std::move(payload)) {
    const tcp::endpoint endpoint(asio::ip::make_address(address), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    if (endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void close() {
    error_code ignored;
    acceptor_.close(ignored);
  }

  int accepted = 0;
  int ended = 0;                       // connections served to their end
  int eofs = 0;                        // ... of which the peer closed politely
  std::vector<std::uint8_t> received;  // kSink: everything read, all connections

 private:
  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  awaitable<void> serve(tcp::socket s) {
    std::vector<std::uint8_t> buf(64 * 1024);
    switch (behaviour_) {
      case Behaviour::kEcho:
      case Behaviour::kSink:
        for (;;) {
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
          if (behaviour_ == Behaviour::kSink) {
            received.insert(received.end(), buf.begin(), buf.begin() + static_cast<long>(n));
          } else if (n > 0) {
            auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
            if (wec) break;
          }
          if (ec) {
            if (ec == asio::error::eof) ++eofs;
            break;
          }
        }
        break;
      case Behaviour::kSource:
        co_await asio::async_write(s, asio::buffer(payload_), kTuple);
        break;
      case Behaviour::kFlood:
        for (int i = 0; i < 64; ++i) {
          auto [ec, n] = co_await asio::async_write(s, asio::buffer(payload_), kTuple);
          if (ec) break;
        }
        break;
    }
    ++ended;
  }

  tcp::acceptor acceptor_;
  Behaviour behaviour_;
  std::vector<std::uint8_t> payload_;
};

// A small HTTP CONNECT proxy on 127.0.0.1 that keeps the head of every request.
class Proxy {
 public:
  enum class Answer {
    kTunnel,  // 200, then the tunnel to the address asked for
    kDeny,    // 407
    kExtra,   // 200 with bytes behind the head in the same write
  };

  Proxy(asio::io_context& io, Answer answer)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), answer_(answer) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void close() {
    error_code ignored;
    acceptor_.close(ignored);
  }

  std::vector<std::string> heads;

 private:
  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  static awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
      if (n > 0) {
        auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
        if (wec) break;
      }
      if (ec) break;
    }
    error_code ignored;
    from.close(ignored);
    to.close(ignored);
  }

  awaitable<void> serve(tcp::socket client) {
    std::string head;
    std::array<char, 1024> buf{};
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kTuple);
      head.append(buf.data(), n);
      if (ec) co_return;
    }
    heads.push_back(head);
    switch (answer_) {
      case Answer::kDeny: {
        constexpr std::string_view kNo =
            "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(kNo), kTuple);
        co_return;
      }
      case Answer::kExtra: {
        constexpr std::string_view kEarly =
            "HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-early\r\n";
        co_await asio::async_write(client, asio::buffer(kEarly), kTuple);
        co_await client.async_read_some(asio::buffer(buf), kTuple);
        co_return;
      }
      case Answer::kTunnel:
        break;
    }
    // "CONNECT host:port HTTP/1.1": the relay only ever asks for an address.
    const std::size_t end = head.find(' ', 8);
    const std::string addr = head.substr(8, end == std::string::npos ? 0 : end - 8);
    const std::size_t colon = addr.rfind(':');
    std::string host = addr.substr(0, colon == std::string::npos ? 0 : colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec || colon == std::string::npos) co_return;
    const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1)));
    tcp::socket target(client.get_executor());
    auto [cec] = co_await target.async_connect(tcp::endpoint(address, port), kTuple);
    if (cec) co_return;
    constexpr std::string_view kYes = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(client, asio::buffer(kYes), kTuple);
    if (wec) co_return;
    co_await (pipe(client, target) && pipe(target, client));
  }

  tcp::acceptor acceptor_;
  Answer answer_;
};

// ---- the two sessions and the relays between them ----

std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io);
  a.connect(acc.local_endpoint());
  tcp::socket b = acc.accept();
  return {std::move(a), std::move(b)};
}

class Harness {
 public:
  explicit Harness(Options o = quick_options()) : options(std::move(o)) {
    auto [a, b] = socket_pair(io);
    hub = mux::Session::make(streams::make_tcp_byte_stream(std::move(a)),
                             mux::Config::with(mux::Role::kClient, options.timing));
    node = mux::Session::make(streams::make_tcp_byte_stream(std::move(b)),
                              mux::Config::with(mux::Role::kServer, options.timing));
    asio::co_spawn(io, hub->run(),
                   [this](std::exception_ptr, std::error_code) { hub_done = true; });
    asio::co_spawn(io, node->run(),
                   [this](std::exception_ptr, std::error_code) { node_done = true; });
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  Listener& listen(const std::string& address, std::uint16_t port, Behaviour behaviour,
                   std::vector<std::uint8_t> payload = {}) {
    listeners.push_back(
        std::make_unique<Listener>(io, address, port, behaviour, std::move(payload)));
    return *listeners.back();
  }
  Proxy& proxy(Proxy::Answer answer) {
    proxies.push_back(std::make_unique<Proxy>(io, answer));
    return *proxies.back();
  }

  // Runs `body` to its end, waits for every relay to return, then ends
  // everything and checks that nothing was left running.
  void run(const std::function<awaitable<void>()>& body, Duration limit = 60s) {
    bool body_done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
      body_done = true;
      failure = e;
    });
    const auto deadline = Clock::now() + limit;
    const auto spin = [&](const auto& done) {
      while (!done() && Clock::now() < deadline && !io.stopped()) io.run_for(20ms);
      return done();
    };
    ASSERT_TRUE(spin([&] { return body_done; })) << "test body did not finish in time";
    if (failure) std::rethrow_exception(failure);
    EXPECT_TRUE(spin([&] { return relays_done == relays_started; })) << "a relay did not end";
    EXPECT_EQ(counters.active.load(), 0);
    hub->close();
    node->close();
    for (auto& l : listeners) l->close();
    for (auto& p : proxies) p->close();
    EXPECT_TRUE(spin([&] { return hub_done && node_done; })) << "sessions did not end";
    EXPECT_TRUE(spin([&] { return io.stopped(); })) << "something was left running";
  }

  // Declared first: the relays refer to them until the io context is gone.
  Options options;
  Counters counters;
  asio::io_context io;
  std::shared_ptr<mux::Session> hub;   // opens streams, as the hub does
  std::shared_ptr<mux::Session> node;  // relays them
  int relays_started = 0;
  int relays_done = 0;
  bool hub_done = false;
  bool node_done = false;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<std::unique_ptr<Proxy>> proxies;

 private:
  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, stream] = co_await node->accept();
      if (ec) co_return;
      ++relays_started;
      asio::co_spawn(io, relay(std::move(stream)), asio::detached);
    }
  }
  awaitable<void> relay(Stream stream) {
    co_await handle(std::move(stream), options, counters);
    ++relays_done;
  }
};

// ---- the hub's side of a stream ----

struct Opened {
  int status = -1;  // -1: no status byte came
  Stream stream;
};

// Opens a stream, sends `request` (and FIN when asked), reads the status byte.
awaitable<Opened> open_relay(mux::Session& hub, std::string request, bool fin = false) {
  auto [ec, s] = co_await hub.open();
  if (ec) {
    ADD_FAILURE() << "open: " << ec.message();
    co_return Opened{};
  }
  // Bounds every read of the test on this stream.
  s.set_read_deadline(Clock::now() + 15s);
  if (!request.empty()) {
    const IoResult w = co_await s.write(asio::buffer(request));
    EXPECT_FALSE(w.ec) << w.ec.message();
  }
  if (fin) s.close();
  std::uint8_t status = 0xff;
  const IoResult r = co_await s.read_some(asio::buffer(&status, 1));
  co_return Opened{r.ec ? -1 : status, std::move(s)};
}

awaitable<std::vector<std::uint8_t>> read_n(Stream& s, std::size_t n) {
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(64 * 1024);
  while (got.size() < n) {
    const IoResult r =
        co_await s.read_some(asio::buffer(buf.data(), std::min(buf.size(), n - got.size())));
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(r.n));
    if (r.ec) break;
  }
  co_return got;
}

// Everything up to the end of the stream; the error that ended it.
awaitable<std::pair<std::vector<std::uint8_t>, std::error_code>> read_to_end(Stream& s) {
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    const IoResult r = co_await s.read_some(asio::buffer(buf));
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(r.n));
    if (r.ec) co_return std::pair{std::move(got), r.ec};
  }
}

// The relay has closed its side: nothing more, then EOF.
awaitable<void> expect_end(Stream& s, const std::string& what) {
  auto [rest, ec] = co_await read_to_end(s);
  EXPECT_TRUE(rest.empty()) << what;
  EXPECT_EQ(ec, mux::Errc::kEof) << what << ": " << ec.message();
}

// Sends `n` bytes to an echo target while reading as many back; true when
// what came back is what went out.
awaitable<bool> echo_round(Stream& s, std::size_t n, std::uint32_t seed) {
  const std::vector<std::uint8_t> out = pattern(n, seed);
  std::vector<std::uint8_t> in;
  const auto send = [&]() -> awaitable<void> {
    const IoResult w = co_await s.write(asio::buffer(out));
    EXPECT_FALSE(w.ec) << w.ec.message();
  };
  const auto receive = [&]() -> awaitable<void> { in = co_await read_n(s, n); };
  co_await (send() && receive());
  if (in.size() != n) co_return false;
  co_return digest(in) == digest(out);
}

std::vector<std::string> resolve_all(asio::io_context& io, const std::string& name) {
  tcp::resolver resolver(io);
  std::vector<std::string> out;
  for (const auto& e : resolver.resolve(name, "80", tcp::resolver::numeric_service)) {
    out.push_back(e.endpoint().address().to_string());
  }
  return out;
}

// ---- tests ----

TEST(RelayE2e, CarriesBulkBothWays) {
  Harness h;
  Listener& v4 = h.listen(kPublicV4, 0, Behaviour::kEcho);
  Listener& v6 = h.listen(kPublicV6, v4.port(), Behaviour::kEcho);
  Listener& http = h.listen(kPublicV4, 80, Behaviour::kEcho);
  const std::string p = std::to_string(v4.port());
  struct Case {
    std::string request;
    Listener* target;
  };
  const std::vector<Case> cases = {
      {"CONNECT 11.22.33.44:" + p + "\n", &v4},
      {"CONNECT [2a00:1::1]:" + p + "\n", &v6},
      {"CONNECT public.test:" + p + "\r\n", &v4},
      {"CONNECT [::ffff:11.22.33.44]:" + p + "\n", &v4},
      {"CONNECT public.test:http\n", &http},
      // Longer than one read of the request line, padded with white space.
      {"CONNECT 11.22.33.44:" + p + std::string(1500, ' ') + "\r\n", &v4},
  };
  h.run([&]() -> awaitable<void> {
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
      const std::string what = c.request.substr(0, 48);
      const int before = c.target->accepted;
      Opened o = co_await open_relay(*h.hub, c.request);
      EXPECT_EQ(o.status, 0) << what;
      if (o.status != 0) continue;
      EXPECT_TRUE(co_await echo_round(o.stream, kBulk, seed++)) << what;
      o.stream.close();
      co_await expect_end(o.stream, what);
      EXPECT_EQ(c.target->accepted, before + 1) << what;
    }
  });
  EXPECT_EQ(h.counters.shared(), static_cast<std::int64_t>(2 * kBulk * cases.size()));
}

TEST(RelayE2e, AnswersBadRequestsRefusalsAndFailures) {
  Harness h;
  Listener& v4 = h.listen(kPublicV4, 0, Behaviour::kEcho);
  const std::uint16_t port = v4.port();
  const std::string p = std::to_string(port);
  h.listen(kPublicV6, port, Behaviour::kEcho);
  // Where the relay must never connect: loopback, and the mail ports.
  h.listen("127.0.0.1", port, Behaviour::kEcho);
  h.listen("::1", port, Behaviour::kEcho);
  for (std::uint16_t mail : kBlockedPorts) h.listen(kPublicV4, mail, Behaviour::kEcho);
  h.listen(kPublicV6, 465, Behaviour::kEcho);
  std::uint16_t closed = 0;
  {
    tcp::acceptor probe(h.io, tcp::endpoint(asio::ip::make_address(kPublicV4), 0));
    closed = probe.local_endpoint().port();
  }
  const std::string q = std::to_string(closed);

  struct Case {
    std::string request;
    bool fin;  // the stream ends after the request
    int status;
  };
  const std::vector<Case> cases = {
      {"connect 11.22.33.44:" + p + "\n", false, 1},
      {"GET / HTTP/1.1\r\n", false, 1},
      {"CONNECT 11.22.33.44\n", false, 1},
      {"CONNECT :" + p + "\n", false, 1},
      {"CONNECT " + std::string(9000, 'a'), false, 1},            // no line feed in 8 KiB
      {"CONNECT " + std::string(8200, 'a') + ":80\n", false, 1},  // a line beyond 8 KiB
      {"CONNECT 11.22.33.44:" + p, true, 1},                      // ends before the line feed
      {"", false, 1},                                             // nothing in time
      {"CONNECT 11.22", false, 1},                                // no whole line in time
      {"CONNECT 11.22.33.44:25\n", false, 2},
      {"CONNECT [2a00:1::1]:465\n", false, 2},
      {"CONNECT public.test:587\n", false, 2},
      {"CONNECT 11.22.33.44:2525\n", false, 2},
      {"CONNECT 11.22.33.44:025\n", false, 2},
      {"CONNECT public.test:smtp\n", false, 2},
      {"CONNECT nothere.test:25\n", false, 2},  // refused before any lookup
      {"CONNECT private.test:" + p + "\n", false, 2},
      {"CONNECT localhost:" + p + "\n", false, 2},
      {"CONNECT 127.0.0.1:" + p + "\n", false, 2},
      {"CONNECT [::1]:" + p + "\n", false, 2},
      {"CONNECT 10.0.0.1:" + p + "\n", false, 2},
      {"CONNECT nothere.test:" + p + "\n", false, 3},
      {"CONNECT 11.22.33.44:" + q + "\n", false, 3},
      {"CONNECT [2a00:1::1]:" + q + "\n", false, 3},
      {"CONNECT public.test:no-such-service\n", false, 3},
      // No port, and certainly not 25, whatever a looser reading would make of them.
      {"CONNECT 11.22.33.44:65561\n", false, 3},  // 65536 + 25
      {"CONNECT 11.22.33.44: 25\n", false, 3},
      {"CONNECT 11.22.33.44:+25\n", false, 3},
      {"CONNECT 11.22.34.5:" + p + "\n", false, 3},  // never answers: the attempt's limit
  };
  h.run([&]() -> awaitable<void> {
    for (const Case& c : cases) {
      const std::string what = c.request.substr(0, 48);
      Opened o = co_await open_relay(*h.hub, c.request, c.fin);
      EXPECT_EQ(o.status, c.status) << what;
      co_await expect_end(o.stream, what);
    }
  });
  for (const auto& l : h.listeners) EXPECT_EQ(l->accepted, 0) << "port " << l->port();
  EXPECT_EQ(h.counters.shared(), 0);
}

TEST(RelayE2e, ConnectingEndsAtTheOverallDeadline) {
  Options o = quick_options();
  // An attempt alone would outlast the test.
  o.timing.relay_dial_attempt = 600s;
  o.timing.relay_connect = 300ms;
  Harness h(o);
  h.run([&]() -> awaitable<void> {
    Opened r = co_await open_relay(*h.hub, "CONNECT 11.22.34.5:443\n");
    EXPECT_EQ(r.status, 3);
    co_await expect_end(r.stream, "black hole");
  });
}

// The relay's bounds run on its clock: with the real limits, a request line
// that never comes and a target that never answers end exactly when the
// clock passes their bound, and not a moment before.
TEST(RelayE2e, BoundsRunOnTheRelaysClock) {
  test::ManualClock clock;
  Options o = quick_options();
  o.timing.relay_request_line = Timing{}.relay_request_line;
  o.timing.relay_connect = Timing{}.relay_connect;
  o.timing.relay_dial_attempt = Timing{}.relay_dial_attempt;
  o.clock = &clock;
  Harness h(o);
  h.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Reads the status byte of a stream opened with `request` into `status`.
    const auto opened = [&](std::string request, int& status) -> awaitable<void> {
      status = (co_await open_relay(*h.hub, std::move(request))).status;
    };
    const auto status_after = [&](Duration d, const int& status) -> awaitable<int> {
      clock.advance(d);
      co_await eventually([&] { return status != -1; }, 200ms);
      co_return status;
    };

    int silent = -1;
    asio::co_spawn(ex, opened("", silent), asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return clock.pending_alarms() == 1; }));
    EXPECT_EQ(co_await status_after(Timing{}.relay_request_line - 1ms, silent), -1);
    EXPECT_EQ(co_await status_after(1ms, silent), 1);

    // Its request line, then the attempt that never ends (an address needs
    // no name resolution).
    const auto armed = clock.alarms_armed();
    int hole = -1;
    asio::co_spawn(ex, opened("CONNECT 11.22.34.5:443\n", hole), asio::detached);
    EXPECT_TRUE(co_await eventually(
        [&] { return clock.alarms_armed() == armed + 2 && clock.pending_alarms() == 1; }));
    EXPECT_EQ(co_await status_after(Timing{}.relay_connect - 1ms, hole), -1);
    EXPECT_EQ(co_await status_after(1ms, hole), 3);
  });
}

TEST(RelayE2e, DialsPublicAddressesInResolverOrder) {
  Harness h;
  Listener& v4 = h.listen(kPublicV4, 0, Behaviour::kEcho);
  const std::uint16_t port = v4.port();
  Listener& v6 = h.listen(kPublicV6, port, Behaviour::kEcho);
  Listener& loop = h.listen("127.0.0.1", port, Behaviour::kEcho);
  const std::string p = std::to_string(port);

  // The first public address of mixed.test, as the system resolver orders them.
  std::string first_public;
  for (const auto& a : resolve_all(h.io, "mixed.test")) {
    if (public_ip(*IpAddress::parse(a))) {
      first_public = a;
      break;
    }
  }
  ASSERT_FALSE(first_public.empty());
  Listener& expected = first_public == kPublicV4 ? v4 : v6;
  Listener& other = first_public == kPublicV4 ? v6 : v4;
  // These two only show fallback when the resolver puts the dead address first.
  ASSERT_EQ(resolve_all(h.io, "fallback.test").front(), "2a00:1::2");
  ASSERT_EQ(resolve_all(h.io, "slow.test").front(), "2a00:2::1");

  h.run([&]() -> awaitable<void> {
    Opened m = co_await open_relay(*h.hub, "CONNECT mixed.test:" + p + "\n");
    EXPECT_EQ(m.status, 0);
    EXPECT_TRUE(co_await echo_round(m.stream, 4096, 7));
    EXPECT_EQ(expected.accepted, 1);
    EXPECT_EQ(other.accepted, 0);
    EXPECT_EQ(loop.accepted, 0);
    m.stream.close();
    co_await expect_end(m.stream, "mixed");

    // Refused first, then the next address; never answered first (for one
    // attempt's limit), then the next.
    for (const char* name : {"fallback.test", "slow.test"}) {
      const int before = v4.accepted;
      Opened f = co_await open_relay(*h.hub, std::string("CONNECT ") + name + ":" + p + "\n");
      EXPECT_EQ(f.status, 0) << name;
      EXPECT_EQ(v4.accepted, before + 1) << name;
      f.stream.close();
      co_await expect_end(f.stream, name);
    }
  });
}

TEST(RelayE2e, EndsWhenEitherSideEnds) {
  Harness h;
  const std::vector<std::uint8_t> story = pattern(300000, 3);
  Listener& source = h.listen(kPublicV4, 0, Behaviour::kSource, story);
  Listener& sink = h.listen(kPublicV4, 0, Behaviour::kSink);
  Listener& flood = h.listen(kPublicV4, 0, Behaviour::kFlood, pattern(1 << 20, 4));
  const std::vector<std::uint8_t> upload = pattern(100000, 5);
  const auto connect_to = [](const Listener& l) {
    return "CONNECT 11.22.33.44:" + std::to_string(l.port()) + "\n";
  };

  h.run([&]() -> awaitable<void> {
    // The target sends and closes: the stream ends behind the last byte,
    // though the hub's side stays open.
    Opened a = co_await open_relay(*h.hub, connect_to(source));
    EXPECT_EQ(a.status, 0);
    auto [got, end] = co_await read_to_end(a.stream);
    EXPECT_EQ(got.size(), story.size());
    EXPECT_TRUE(got == story);
    EXPECT_EQ(end, mux::Errc::kEof);
    EXPECT_TRUE(co_await eventually([&] { return h.relays_done == 1; }));

    // The hub ends its side: the silent target sees EOF, after the bytes that
    // came behind the request line in the same write.
    Opened b = co_await open_relay(*h.hub, connect_to(sink) + "early ");
    EXPECT_EQ(b.status, 0);
    EXPECT_FALSE((co_await b.stream.write(asio::buffer(upload))).ec);
    b.stream.close();
    co_await expect_end(b.stream, "sink");
    EXPECT_TRUE(co_await eventually([&] { return sink.eofs == 1; }));
    const std::vector<std::uint8_t> early = bytes_of("early ");
    const std::span<const std::uint8_t> got_b(sink.received);
    EXPECT_EQ(got_b.size(), early.size() + upload.size());
    if (got_b.size() == early.size() + upload.size()) {
      EXPECT_TRUE(std::equal(early.begin(), early.end(), got_b.begin()));
      EXPECT_TRUE(std::equal(upload.begin(), upload.end(), got_b.begin() + early.size()));
    }
    EXPECT_TRUE(co_await eventually([&] { return h.relays_done == 2; }));
    EXPECT_EQ(h.counters.shared(),
              static_cast<std::int64_t>(story.size() + early.size() + upload.size()));

    // The hub ends its side while the relay waits for room to write to it.
    Opened c = co_await open_relay(*h.hub, connect_to(flood));
    EXPECT_EQ(c.status, 0);
    co_await sleep_for(100ms);
    c.stream.close();
    EXPECT_TRUE(co_await eventually([&] { return h.relays_done == 3; }));
    auto [rest, cend] = co_await read_to_end(c.stream);
    EXPECT_EQ(cend, mux::Errc::kEof);
    EXPECT_TRUE(co_await eventually([&] { return flood.ended == 1; }));
    EXPECT_EQ(source.ended, 1);
  });
}

TEST(RelayE2e, LimitRefusesBeyondOpenRelays) {
  Options o = quick_options();
  o.limit = 2;
  Harness h(o);
  Listener& echo = h.listen(kPublicV4, 0, Behaviour::kEcho);
  const std::string request = "CONNECT 11.22.33.44:" + std::to_string(echo.port()) + "\n";
  h.run([&]() -> awaitable<void> {
    Opened a = co_await open_relay(*h.hub, request);
    Opened b = co_await open_relay(*h.hub, request);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(h.counters.active.load(), 2);
    Opened refused = co_await open_relay(*h.hub, request);
    EXPECT_EQ(refused.status, 2);
    co_await expect_end(refused.stream, "over the limit");
    EXPECT_EQ(echo.accepted, 2);
    // The open ones keep working.
    EXPECT_TRUE(co_await echo_round(a.stream, 65536, 1));
    EXPECT_TRUE(co_await echo_round(b.stream, 65536, 2));
    a.stream.close();
    co_await expect_end(a.stream, "a");
    EXPECT_TRUE(co_await eventually([&] { return h.counters.active.load() == 1; }));
    Opened d = co_await open_relay(*h.hub, request);
    EXPECT_EQ(d.status, 0);
    EXPECT_TRUE(co_await echo_round(d.stream, 65536, 3));
    for (Stream* s : {&b.stream, &d.stream}) {
      s->close();
      co_await expect_end(*s, "b, d");
    }
  });
  EXPECT_EQ(h.counters.shared(), 3 * 2 * 65536);
}

// Relays still connecting hold their place under the limit: past it a request
// is refused though no relay is open yet, and the places come free once the
// relays holding them end.
TEST(RelayE2e, LimitCountsRelaysStillConnecting) {
  test::ManualClock clock;
  Options o = quick_options();
  o.limit = 2;
  o.clock = &clock;
  Harness h(o);
  Listener& echo = h.listen(kPublicV4, 0, Behaviour::kEcho);
  const std::string request = "CONNECT 11.22.33.44:" + std::to_string(echo.port()) + "\n";
  h.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto opened = [&](std::string line, int& status) -> awaitable<void> {
      status = (co_await open_relay(*h.hub, std::move(line))).status;
    };
    std::array<int, 2> holes{-1, -1};
    for (int& status : holes)
      asio::co_spawn(ex, opened("CONNECT 11.22.34.5:443\n", status), asio::detached);
    // Each has read its line (one bound, lifted) and waits on its attempt's bound.
    EXPECT_TRUE(co_await eventually(
        [&] { return clock.alarms_armed() == 4 && clock.pending_alarms() == 2; }));

    Opened refused = co_await open_relay(*h.hub, request);
    EXPECT_EQ(refused.status, 2);
    co_await expect_end(refused.stream, "over the limit");
    EXPECT_EQ(h.counters.active.load(), 0);
    EXPECT_EQ(h.counters.streams_of(Outcome::kRefusedLimit), 1);
    EXPECT_EQ(echo.accepted, 0);

    clock.advance(o.timing.relay_connect);
    EXPECT_TRUE(co_await eventually([&] { return h.relays_done == 3; }));
    EXPECT_EQ(holes, (std::array<int, 2>{3, 3}));
    Opened again = co_await open_relay(*h.hub, request);
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(co_await echo_round(again.stream, 4096, 11));
    again.stream.close();
    co_await expect_end(again.stream, "under the limit again");
  });
  EXPECT_EQ(h.counters.held.load(), 0);
}

// A name no server answers holds no other name back. The namespace's
// resolv.conf names 127.0.0.1, where this test's server never answers
// hang.test; the system waits a second for it (in_netns.sh), far beyond the
// relays' limit here.
TEST(RelayE2e, SlowNameHoldsNoOtherNameBack) {
  test::TestDnsServer dns({}, {"hang.test"}, 53);
  ASSERT_TRUE(dns.ok());
  Options o = quick_options();
  o.timing.relay_connect = 500ms;
  Harness h(o);
  Listener& echo = h.listen(kPublicV4, 0, Behaviour::kEcho);
  const std::string p = std::to_string(echo.port());
  h.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int slow = -1;
    const auto opened = [&](std::string line, int& status) -> awaitable<void> {
      status = (co_await open_relay(*h.hub, std::move(line))).status;
    };
    asio::co_spawn(ex, opened("CONNECT hang.test:" + p + "\n", slow), asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return dns.asked("hang.test") > 0; }));

    Opened fast = co_await open_relay(*h.hub, "CONNECT public.test:" + p + "\n");
    EXPECT_EQ(fast.status, 0);
    if (fast.status == 0) {
      EXPECT_TRUE(co_await echo_round(fast.stream, 4096, 12));
    }
    fast.stream.close();
    co_await expect_end(fast.stream, "public.test");
    EXPECT_TRUE(co_await eventually([&] { return slow != -1; }));
    EXPECT_EQ(slow, 3);
  });
}

TEST(RelayE2e, GoesThroughTheUpstreamProxy) {
  struct Case {
    std::string url;  // "{}" stands for the proxy's port
    Proxy::Answer answer;
    std::string request;  // "{}" stands for the target's port
    int status;
    std::string head;  // what the proxy must have read; empty: no connection
  };
  const std::vector<Case> cases = {
      {"http://us%20er:p%40ss@127.0.0.1:{}", Proxy::Answer::kTunnel, "CONNECT public.test:{}\n", 0,
       "CONNECT 11.22.33.44:{} HTTP/1.1\r\nHost: 11.22.33.44:{}\r\n"
       "Proxy-Authorization: Basic dXMgZXI6cEBzcw==\r\n\r\n"},
      // A proxy by name, that is also on ::1 where nothing listens.
      {"http://user@localhost:{}", Proxy::Answer::kTunnel, "CONNECT [2a00:1::1]:{}\n", 0,
       "CONNECT [2a00:1::1]:{} HTTP/1.1\r\nHost: [2a00:1::1]:{}\r\n"
       "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n"},
      {"http://127.0.0.1:{}", Proxy::Answer::kTunnel, "CONNECT 11.22.33.44:{}\n", 0,
       "CONNECT 11.22.33.44:{} HTTP/1.1\r\nHost: 11.22.33.44:{}\r\n\r\n"},
      {"http://127.0.0.1:{}", Proxy::Answer::kDeny, "CONNECT 11.22.33.44:{}\n", 3,
       "CONNECT 11.22.33.44:{} HTTP/1.1\r\nHost: 11.22.33.44:{}\r\n\r\n"},
      {"http://127.0.0.1:{}", Proxy::Answer::kExtra, "CONNECT 11.22.33.44:{}\n", 3,
       "CONNECT 11.22.33.44:{} HTTP/1.1\r\nHost: 11.22.33.44:{}\r\n\r\n"},
      // The proxy changes nothing about which targets are allowed.
      {"http://127.0.0.1:{}", Proxy::Answer::kTunnel, "CONNECT private.test:{}\n", 2, ""},
  };
  const auto fill = [](std::string text, std::uint16_t port) {
    for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}")) {
      text.replace(at, 2, std::to_string(port));
    }
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.request);
    Harness h;
    Listener& v4 = h.listen(kPublicV4, 0, Behaviour::kEcho);
    const std::uint16_t port = v4.port();
    Listener& v6 = h.listen(kPublicV6, port, Behaviour::kEcho);
    h.listen("127.0.0.1", port, Behaviour::kEcho);
    Proxy& proxy = h.proxy(c.answer);
    h.options.upstream = parse_url(fill(c.url, proxy.port()));
    ASSERT_TRUE(h.options.upstream.has_value());
    constexpr std::size_t kSize = 256 * 1024;
    h.run([&]() -> awaitable<void> {
      Opened o = co_await open_relay(*h.hub, fill(c.request, port));
      EXPECT_EQ(o.status, c.status);
      if (o.status == 0) {
        EXPECT_TRUE(co_await echo_round(o.stream, kSize, 9));
        o.stream.close();
      }
      co_await expect_end(o.stream, "upstream");
    });
    if (c.head.empty()) {
      EXPECT_TRUE(proxy.heads.empty());
    } else {
      ASSERT_EQ(proxy.heads.size(), 1u);
      EXPECT_EQ(proxy.heads[0], fill(c.head, port));
    }
    EXPECT_EQ(v4.accepted + v6.accepted, c.status == 0 ? 1 : 0);
    EXPECT_EQ(h.counters.shared(), c.status == 0 ? static_cast<std::int64_t>(2 * kSize) : 0);
  }
}

// True inside the namespace in_netns.sh sets up: the test addresses are local.
bool isolated() {
  const char* flag = std::getenv("BRISEL_E2E_NETNS");
  if (flag == nullptr || std::string_view(flag) != "1") return false;
  asio::io_context io;
  for (const char* address : {kPublicV4, kPublicV6}) {
    error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address(address, ec), 0);
    tcp::acceptor probe(io);
    if (!ec) probe.open(endpoint.protocol(), ec);
    if (!ec) probe.bind(endpoint, ec);
    if (ec) return false;
  }
  return true;
}

}  // namespace
}  // namespace brisel::relay

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!brisel::relay::isolated()) {
    std::fprintf(stderr,
                 "relay_e2e_test dials test addresses that are only safe inside its own "
                 "network namespace: run it as tests/e2e/in_netns.sh relay_e2e_test\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
