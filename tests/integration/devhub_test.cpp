// brisel-devhub run as a child process and driven over loopback the way a
// node and a proxy client drive it: its handshake answers, the proxy's
// CONNECT requests arriving as multiplexer streams, how sessions end, the
// modes that act after the upgrade, and the account API.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mux/session.hpp"
#include "streams/ws_byte_stream.hpp"
#include "support/co_wait.hpp"
#include "support/test_files.hpp"

namespace brisel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using ClientWs = websocket::stream<beast::tcp_stream>;
// Awaited calls with this token hand back their error code as the first tuple element and do not
// throw. A caller that needs the outcome has to unpack and test it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The environment variable wins over the path built in by the macro. With neither, the string is
// empty, the Devhub constructor starts nothing and start() returns false.
std::string devhub_exe() {
  if (const char* e = std::getenv("BRISEL_DEVHUB")) return e;
#ifdef BRISEL_DEVHUB_EXE
  return BRISEL_DEVHUB_EXE;
#else
  return {};
#endif
}

// Bounds for the test's own side of the multiplexer session. The devhub child is a separate
// process and gets nothing but its arguments, so these values don't reach it.
Timing quick() {
  Timing t;
  t.mux_keepalive_interval = 200ms;
  t.mux_write_timeout = 1s;
  t.mux_stream_close_timeout = 1s;
  return t;
}

using test::sleep_for;

// Runs `body` on `io` to its end, bounded.
void run(asio::io_context& io, const std::function<awaitable<void>()>& body, Duration limit = 20s) {
  test::run_to_end(io, body, limit);
}

// A running brisel-devhub whose stdout is read line by line.
class Devhub {
 public:
  // Starts the child with its stdout on a pipe. If there is no executable or no pipe, pid_ stays
  // -1, which start() and the destructor both take as "no child".
  Devhub(asio::io_context& io, std::vector<std::string> args) : out_(io) {
    const std::string exe = devhub_exe();
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the executed program. Only the copy made by dup2
    // stays open there, as its stdout.
    if (exe.empty() || pipe2(fds, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    // The pointers go into the strings of args, so the executable's name must be inserted first:
    // inserting later would move the strings. The array is built before the fork because
    // allocating memory is not allowed in the child.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec. The devhub dies
      // with the test, even when the test crashes.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died between fork and prctl, no death signal would ever come. A changed
      // parent pid shows that case, and the child leaves by itself.
      if (getppid() != parent) _exit(127);
      dup2(fds[1], STDOUT_FILENO);
      execv(argv[0], argv.data());
      // Reached only when execv failed. _exit skips the exit handlers and the unflushed stdio
      // buffers that the child inherited from the test.
      _exit(127);
    }
    // The parent must drop its write end, or the pipe would not report its end when the child
    // exits and line() would wait out its whole limit.
    close(fds[1]);
    out_.assign(fds[0]);
  }
  ~Devhub() {
    // After exit_status() has collected the child, pid_ is -1, so a pid the system may have reused
    // is not signalled. Otherwise the waitpid after the kill keeps a zombie from staying behind.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Reads up to "ready"; false when the devhub did not start.
  bool start(asio::io_context& io) {
    if (pid_ <= 0) return false;
    bool ok = false;
    run(io, [&]() -> awaitable<void> {
      constexpr std::string_view kListening = "listening ws://127.0.0.1:";
      constexpr std::string_view kProxy = "proxy http://127.0.0.1:";
      // The three lines are awaited in the order the devhub prints them. line() drops what it
      // passes over, so asking for them in another order would lose one.
      auto listening = co_await line(kListening);
      auto proxy = co_await line(kProxy);
      ok = listening && proxy && co_await line("ready");
      if (ok) {
        // stoi stops at the first character that is not a digit, so a rest of "40123/x" would give
        // 40123.
        ws_port_ = static_cast<std::uint16_t>(std::stoi(listening->substr(kListening.size())));
        proxy_port_ = static_cast<std::uint16_t>(std::stoi(proxy->substr(kProxy.size())));
      }
    });
    return ok;
  }

  // The next line (after those already matched) that starts with `prefix`,
  // or nullopt once `limit` has passed.
  awaitable<std::optional<std::string>> line(std::string_view prefix, Duration limit = 5s) {
    using namespace asio::experimental::awaitable_operators;
    // One timer serves the whole call, so a stream of lines that don't match does not extend the
    // limit.
    asio::steady_timer timer(out_.get_executor(), limit);
    for (;;) {
      // Lines that don't match are passed for good: next_ never goes back. Callers must ask for
      // lines in the order they are printed.
      for (; next_ < lines_.size(); ++next_) {
        if (lines_[next_].starts_with(prefix)) co_return lines_[next_++];
      }
      // The read and the timer race, and the first to finish cancels the other. Index 0 is the
      // read, even when it failed, which is why its error is tested separately.
      auto r =
          co_await (asio::async_read_until(out_, asio::dynamic_buffer(pending_), '\n', kTuple) ||
                    timer.async_wait(kTuple));
      if (r.index() != 0) co_return std::nullopt;
      auto [ec, n] = std::get<0>(r);
      // A devhub that has exited ends the pipe, so nullopt can come well before the limit.
      if (ec) co_return std::nullopt;
      // n counts the newline: for "ready\n" it is 6, so 5 characters are kept and 6 erased. Bytes
      // read beyond the newline stay in pending_ for the next round.
      lines_.push_back(pending_.substr(0, n - 1));
      pending_.erase(0, n);
    }
  }

  void signal(int sig) { kill(pid_, sig); }

  // The exit status (128 + N after signal N), or -1 if it has not exited in
  // time.
  awaitable<int> exit_status(Duration limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      // WNOHANG makes this a poll every 10 ms. A blocking wait would stop the io_context, and with
      // it the node sessions that run on it.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is collected now, and the destructor must not kill or wait for this pid again.
        pid_ = -1;
        // A devhub ended by SIGTERM (15) itself would give 143, while one that handles the signal
        // gives its own exit code.
        co_return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      co_await sleep_for(10ms);
    }
    co_return -1;
  }

  std::uint16_t ws_port() const { return ws_port_; }
  std::uint16_t proxy_port() const { return proxy_port_; }

 private:
  asio::posix::stream_descriptor out_;
  // Positive only while there is a child that has not been waited for; otherwise -1.
  pid_t pid_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  // Index of the first line not yet looked at by line(). Everything before it was matched or
  // skipped.
  std::size_t next_ = 0;
  std::uint16_t ws_port_ = 0;
  std::uint16_t proxy_port_ = 0;
};

tcp::endpoint local(std::uint16_t port) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

// A refused handshake sets the status but leaves ws empty. Only a completed upgrade fills both.
struct Dialed {
  unsigned status = 0;  // 0: no answer in time
  std::optional<ClientWs> ws;
};

// A WebSocket handshake as a node makes it.
awaitable<Dialed> dial(std::uint16_t port, std::optional<std::string> bearer,
                       std::string target = "/node/connect", Duration limit = 5s) {
  Dialed d;
  ClientWs ws(co_await asio::this_coro::executor);
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(local(port), kTuple);
  // A failed connect also leaves the status at 0.
  if (cec) co_return d;
  ws.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& req) {
    req.set(http::field::user_agent, "brisel-node/0.7.0");
    // No bearer means no Authorization header, while an empty one still sends the header with
    // nothing after "Bearer ". HandshakeAnswers tests both.
    if (bearer) req.set(http::field::authorization, "Bearer " + *bearer);
  }));
  // The limit starts once the TCP connection stands, so it covers the handshake alone.
  beast::get_lowest_layer(ws).expires_after(limit);
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, "127.0.0.1", target, kTuple);
  if (ec == beast::error::timeout) co_return d;
  // A declined upgrade is an error too, but the response has been parsed by then, so a 401 or 403
  // is still reported. Only the timeout has no status to give.
  d.status = res.result_int();
  if (!ec) {
    // The deadline set for the handshake would otherwise go on to cut off later reads and writes
    // on the same connection.
    beast::get_lowest_layer(ws).expires_never();
    d.ws.emplace(std::move(ws));
  }
  co_return d;
}

// The test's stand-in for a node: a multiplexer session in the accepting
// role over the WebSocket connection.
struct Node {
  std::shared_ptr<mux::Session> session;
  streams::WsByteStream<ClientWs>* ws = nullptr;  // owned by the session
  // Shared with the completion handler of run(), which may fire after the Node is gone.
  std::shared_ptr<bool> done = std::make_shared<bool>(false);

  explicit Node(ClientWs ws_in) {
    auto owned = std::make_unique<streams::WsByteStream<ClientWs>>(std::move(ws_in), 1s, 1s);
    // Taken before ownership moves into the session. The object keeps its address, so the tests
    // can read the close reason through it for as long as the session lives.
    ws = owned.get();
    // The devhub opens a stream for each CONNECT, and this side accepts them.
    session = mux::Session::make(std::move(owned), mux::Config::with(mux::Role::kServer, quick()));
    asio::co_spawn(session->executor(), session->run(),
                   [done = done](std::exception_ptr, std::error_code) { *done = true; });
  }
  ~Node() { session->close(); }

  awaitable<bool> ended(Duration limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!*done && std::chrono::steady_clock::now() < deadline) co_await sleep_for(10ms);
    // Reads the flag once more after the loop, so a session that ended during the last sleep still
    // counts.
    co_return *done;
  }
};

awaitable<std::unique_ptr<Node>> connect_node(std::uint16_t port, std::string token = "t") {
  // The default token also suits a devhub started without --token, which takes any bearer that is
  // not empty.
  Dialed d = co_await dial(port, token);
  EXPECT_EQ(d.status, 101u);
  // Callers must test for null: a refused upgrade is recorded as a failure above but does not stop
  // the test.
  if (!d.ws) co_return nullptr;
  co_return std::make_unique<Node>(std::move(*d.ws));
}

// Reads from `s` until `n` bytes came or the stream ended.
awaitable<std::string> read_stream(mux::Stream& s, std::size_t n) {
  std::string got;
  char buf[256];
  while (got.size() < n) {
    // Asks for no more than is missing, so later bytes stay in the stream: with 9 of 13 read, at
    // most 4 are requested.
    mux::IoResult r = co_await s.read_some(asio::buffer(buf, std::min(sizeof buf, n - got.size())));
    // Appended before the error is tested, since a read that ends the stream may still carry
    // bytes. The result is shorter than n when the stream ended early.
    got.append(buf, r.n);
    if (r.ec) break;
  }
  co_return got;
}

// Reads a response head from the proxy.
awaitable<std::string> read_head(tcp::socket& sock) {
  std::string head;
  auto [ec, n] =
      co_await asio::async_read_until(sock, asio::dynamic_buffer(head), "\r\n\r\n", kTuple);
  // Bytes read past the blank line are dropped with the local buffer. The relay check is not
  // affected, because there the node sends nothing until the client has written.
  co_return ec ? std::string() : head.substr(0, n);
}

// Sends `request` to the proxy and reads the answer's head into `answer`.
awaitable<void> ask(tcp::socket& sock, std::uint16_t port, std::string request, std::string& answer,
                    bool* done = nullptr) {
  // The request is taken by value because the coroutine may be spawned and outlive the caller's
  // expression. The socket, answer and done flag are references and must outlive it.
  auto [cec] = co_await sock.async_connect(local(port), kTuple);
  EXPECT_FALSE(cec);
  co_await asio::async_write(sock, asio::buffer(request), kTuple);
  answer = co_await read_head(sock);
  // Set last, so whoever polls the flag finds the answer complete.
  if (done != nullptr) *done = true;
}

TEST(Devhub, HandshakeAnswers) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> bearer;
    std::string target;
    unsigned status;    // 0: no answer
    std::string event;  // the line the devhub prints
  };
  // The two wrong tokens cover the same length (6 characters) and a prefix of the right one.
  // Without --token any bearer passes except a missing or empty one, and a query string does not
  // change the route.
  const std::vector<Case> cases = {
      {{"--token=s3cret"}, "s3cret", "/node/connect", 101, "session open 127.0.0.1:"},
      {{"--token=s3cret"}, "s3cret", "/node/connect?v=1", 101, "session open 127.0.0.1:"},
      {{"--token=s3cret"}, "wrong!", "/node/connect", 401, "handshake refused 401"},
      {{"--token=s3cret"}, "s3cre", "/node/connect", 401, "handshake refused 401"},
      {{"--token=s3cret"}, std::nullopt, "/node/connect", 401, "handshake refused 401"},
      {{}, "anything", "/node/connect", 101, "session open 127.0.0.1:"},
      {{}, std::nullopt, "/node/connect", 401, "handshake refused 401"},
      {{}, "", "/node/connect", 401, "handshake refused 401"},
      {{"--mode=unauthorized"}, "t", "/node/connect", 401, "handshake refused 401"},
      {{"--mode=forbidden"}, "t", "/node/connect", 403, "handshake refused 403"},
      {{"--mode=error500"}, "t", "/node/connect", 500, "handshake refused 500"},
      {{}, "t", "/node/elsewhere", 404, "http 404 GET \"/node/elsewhere\""},
      {{"--mode=silent"}, "t", "/node/connect", 0, "handshake held"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " bearer=" + c.bearer.value_or("(none)") + " " +
                 c.target);
    asio::io_context io;
    Devhub hub(io, c.args);
    ASSERT_TRUE(hub.start(io));
    run(io, [&]() -> awaitable<void> {
      // The silent mode never answers, so its case waits just 300 ms for the expected status of 0.
      Dialed d = co_await dial(hub.ws_port(), c.bearer, c.target, c.status == 0 ? 300ms : 5s);
      EXPECT_EQ(d.status, c.status);
      if (d.ws) {
        auto line = co_await hub.line("session open");
        EXPECT_TRUE(line && line->ends_with(" ua=\"brisel-node/0.7.0\"")) << line.value_or("");
      } else {
        EXPECT_TRUE(co_await hub.line(c.event)) << c.event;
      }
    });
  }
}

TEST(Devhub, ProxyConnectBecomesAStreamOnTheNodeSession) {
  asio::io_context io;
  Devhub hub(io, {"--token=t"});
  ASSERT_TRUE(hub.start(io));

  run(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      tcp::socket sock(ex);
      std::string answer;
      // No node is connected yet, so there is no session to open a stream on and the proxy answers
      // 503. A method other than CONNECT is refused with 405.
      co_await ask(sock, hub.proxy_port(), "CONNECT example.test:443 HTTP/1.1\r\n\r\n", answer);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
      tcp::socket plain(ex);
      co_await ask(plain, hub.proxy_port(), "GET http://example.test/ HTTP/1.1\r\n\r\n", answer);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 405 ")) << answer;
    }

    auto node = co_await connect_node(hub.ws_port());
    if (!node) co_return;
    struct Case {
      std::string target;
      int status;  // the byte the node answers; -1: the node resets the stream instead
      std::string answer;
    };
    // The node's one status byte picks the proxy's answer. Status 3 and a reset both give 502, but
    // only a real status adds X-Brisel-Status; after the reset, Content-Type follows the status
    // line directly.
    const std::vector<Case> cases = {
        {"example.test:443", 0, "HTTP/1.1 200 Connection established\r\nX-Brisel-Status: 0\r\n"},
        {"[2001:db8::1]:8443", 1, "HTTP/1.1 400 Bad Request\r\nX-Brisel-Status: 1\r\n"},
        {"example.test:25", 2, "HTTP/1.1 403 Forbidden\r\nX-Brisel-Status: 2\r\n"},
        {"unreachable.test:80", 3, "HTTP/1.1 502 Bad Gateway\r\nX-Brisel-Status: 3\r\n"},
        {"example.test:80", -1, "HTTP/1.1 502 Bad Gateway\r\nContent-Type"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      tcp::socket sock(ex);
      std::string answer;
      bool asked = false;
      // Spawned and not awaited: the proxy answers only after the node has replied on the stream,
      // which happens further down in this same coroutine. Awaiting it here would block both.
      asio::co_spawn(ex,
                     ask(sock, hub.proxy_port(),
                         "CONNECT " + c.target + " HTTP/1.1\r\nHost: " + c.target + "\r\n\r\n",
                         answer, &asked),
                     asio::detached);

      auto [aec, stream] = co_await node->session->accept();
      EXPECT_FALSE(aec);
      if (aec) co_return;
      // The first bytes on a new stream name the target, ended by a newline. An IPv6 target keeps
      // its brackets.
      const std::string expected_line = "CONNECT " + c.target + "\n";
      EXPECT_EQ(co_await read_stream(stream, expected_line.size()), expected_line);
      if (c.status < 0) {
        stream.reset();
      } else {
        const std::uint8_t byte = static_cast<std::uint8_t>(c.status);
        EXPECT_FALSE((co_await stream.write(asio::buffer(&byte, 1))).ec);
      }
      // 500 rounds of 10 ms give the proxy up to 5 s to answer.
      for (int i = 0; i < 500 && !asked; ++i) co_await sleep_for(10ms);
      EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
      // Only status 0 turns the connection into a tunnel. The other cases end with their answer.
      if (c.status != 0) continue;

      // Bytes both ways, then each side's end reaches the other.
      co_await asio::async_write(sock, asio::buffer(std::string_view("to the target")), kTuple);
      EXPECT_EQ(co_await read_stream(stream, 13), "to the target");
      EXPECT_FALSE((co_await stream.write(asio::buffer(std::string_view("from the target")))).ec);
      std::string got(15, '\0');
      co_await asio::async_read(sock, asio::buffer(got), kTuple);
      EXPECT_EQ(got, "from the target");
      // Closes the sending half alone. The node must see the end of the stream while the client
      // can still read, and the client's own end comes only from the node's close below.
      sock.shutdown(tcp::socket::shutdown_send);
      char rest[8];
      EXPECT_EQ((co_await stream.read_some(asio::buffer(rest))).ec, mux::Errc::kEof);
      stream.close();
      auto [eec, en] = co_await sock.async_read_some(asio::buffer(rest), kTuple);
      EXPECT_EQ(eec, asio::error::eof);
      auto relay = co_await hub.line("relay stream=");
      // The counters hold relayed bytes only: 13 for "to the target" and 15 for "from the target".
      // The CONNECT line and the status byte are not included.
      EXPECT_TRUE(relay && relay->ends_with(" closed up=13 down=15")) << relay.value_or("");
    }
  });
}

TEST(Devhub, ReplacedAndStoppedSessionsAreClosed) {
  asio::io_context io;
  Devhub hub(io, {});
  ASSERT_TRUE(hub.start(io));
  run(io, [&]() -> awaitable<void> {
    auto first = co_await connect_node(hub.ws_port());
    // The devhub keeps one session, so a second node pushes out the first, which is closed with
    // the normal code. The second then stays until the devhub is stopped.
    auto second = co_await connect_node(hub.ws_port());
    if (!first || !second) co_return;
    EXPECT_TRUE(co_await first->ended());
    EXPECT_EQ(first->ws->ws().reason().code, websocket::close_code::normal);
    EXPECT_TRUE(co_await hub.line("session replaced"));
    auto closed = co_await hub.line("session closed");
    EXPECT_TRUE(closed && closed->starts_with("session closed code=1000 ")) << closed.value_or("");

    hub.signal(SIGTERM);
    EXPECT_TRUE(co_await second->ended());
    EXPECT_EQ(second->ws->ws().reason().code, websocket::close_code::going_away);
    EXPECT_TRUE(co_await hub.line("stopped"));
    // 0 and not 143 shows that the devhub handled SIGTERM and shut down by itself.
    EXPECT_EQ(co_await hub.exit_status(), 0);
  });
}

TEST(Devhub, ModesActingAfterTheUpgrade) {
  {
    SCOPED_TRACE("text");
    asio::io_context io;
    Devhub hub(io, {"--mode=text"});
    ASSERT_TRUE(hub.start(io));
    run(io, [&]() -> awaitable<void> {
      // Dialled without a Node, because the multiplexer would take over reading and the type of
      // the raw message could not be looked at.
      Dialed d = co_await dial(hub.ws_port(), "t");
      if (!d.ws) co_return;
      beast::flat_buffer buf;
      auto [ec, n] = co_await d.ws->async_read(buf, kTuple);
      EXPECT_FALSE(ec);
      EXPECT_TRUE(d.ws->got_text());
    });
  }
  {
    SCOPED_TRACE("drop-after");
    asio::io_context io;
    Devhub hub(io, {"--mode=drop-after=50"});
    ASSERT_TRUE(hub.start(io));
    run(io, [&]() -> awaitable<void> {
      auto node = co_await connect_node(hub.ws_port());
      if (!node) co_return;
      EXPECT_TRUE(co_await node->ended());
      EXPECT_EQ(node->ws->ws().reason().code, websocket::close_code::normal);
      auto closed = co_await hub.line("session closed");
      // The line must name the hub as the side that ended the session, since the node closed
      // nothing.
      EXPECT_TRUE(closed && closed->find(" by=hub ") != std::string::npos) << closed.value_or("");
    });
  }
  {
    SCOPED_TRACE("no-close");
    asio::io_context io;
    Devhub hub(io, {"--mode=no-close"});
    ASSERT_TRUE(hub.start(io));
    run(io, [&]() -> awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      Dialed d = co_await dial(hub.ws_port(), "t");
      if (!d.ws) co_return;
      // Our close frame goes unanswered, and the connection stays open.
      asio::steady_timer wait(co_await asio::this_coro::executor, 300ms);
      // async_close finishes only when the peer's close frame arrives. Index 1 means the timer
      // won, so no such frame came within 300 ms.
      auto r = co_await (d.ws->async_close(websocket::close_code::normal, kTuple) ||
                         wait.async_wait(kTuple));
      EXPECT_EQ(r.index(), 1u) << "the close frame was answered";
      EXPECT_TRUE(co_await hub.line("no-close holding"));
      auto closed = co_await hub.line("session closed");
      EXPECT_TRUE(closed && closed->starts_with("session closed code=1000 "))
          << closed.value_or("");
      // The devhub must keep holding while the TCP connection is open. Closing the socket below is
      // what lets it go, and only then may this line appear.
      EXPECT_FALSE(co_await hub.line("no-close released", 100ms));
      beast::get_lowest_layer(*d.ws).socket().close();
      EXPECT_TRUE(co_await hub.line("no-close released"));
    });
  }
}

TEST(Devhub, AccountApi) {
  const test::TempDir dir("devhub-earnings");
  const auto file = dir / "earnings.json";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next request is sent.
  auto write_file = [&](std::string_view text) { std::ofstream(file) << text; };

  auto get = [](std::uint16_t port,
                std::optional<std::string> bearer) -> awaitable<http::response<http::string_body>> {
    beast::tcp_stream s(co_await asio::this_coro::executor);
    // Set once, so the 5 s cover the connect, the request and the answer together.
    s.expires_after(5s);
    co_await s.async_connect(local(port), kTuple);
    http::request<http::empty_body> req(http::verb::get, "/api/node/me", 11);
    req.set(http::field::host, "127.0.0.1");
    if (bearer) req.set(http::field::authorization, "Bearer " + *bearer);
    co_await http::async_write(s, req, kTuple);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    co_await http::async_read(s, buf, res, kTuple);
    co_return res;
  };

  {
    asio::io_context io;
    write_file(R"({"today":1})");
    Devhub hub(io, {"--token=t", "--earnings-file=" + file.string()});
    ASSERT_TRUE(hub.start(io));
    run(io, [&]() -> awaitable<void> {
      auto res = co_await get(hub.ws_port(), "t");
      EXPECT_EQ(res.result_int(), 200u);
      EXPECT_EQ(res.body(), R"({"today":1})");
      // Rewritten while the devhub runs: the next answer must carry the new text, so the content
      // may not be kept from startup.
      write_file(R"({"today":2})");
      EXPECT_EQ((co_await get(hub.ws_port(), "t")).body(), R"({"today":2})");
      EXPECT_EQ((co_await get(hub.ws_port(), "x")).result_int(), 401u);
      EXPECT_EQ((co_await get(hub.ws_port(), std::nullopt)).result_int(), 401u);
    });
  }
  {
    asio::io_context io;
    // The status option applies even though a body is configured as well.
    Devhub hub(io, {R"(--earnings={"total": 12.5})", "--earnings-status=503"});
    ASSERT_TRUE(hub.start(io));
    run(io, [&]() -> awaitable<void> {
      EXPECT_EQ((co_await get(hub.ws_port(), "t")).result_int(), 503u);
    });
  }
  {
    asio::io_context io;
    Devhub hub(io, {R"(--earnings={"total": 12.5})"});
    ASSERT_TRUE(hub.start(io));
    run(io, [&]() -> awaitable<void> {
      // The body comes back exactly as given on the command line, including the space after the
      // colon.
      EXPECT_EQ((co_await get(hub.ws_port(), "t")).body(), R"({"total": 12.5})");
    });
  }
}

}  // namespace
}  // namespace brisel
