// Two multiplexer sessions over a real loopback TCP connection: the wiring of
// the I/O shell, with shrunk timings.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <vector>

#include "mux/session.hpp"
#include "streams/tcp_byte_stream.hpp"
#include "support/co_wait.hpp"
#include "support/test_data.hpp"

namespace brisel::mux {
namespace {

using streams::make_tcp_byte_stream;

using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

Timing quick() {
  Timing t;
  t.mux_keepalive_interval = 50ms;
  t.mux_write_timeout = 300ms;
  t.mux_stream_close_timeout = 10s;  // the core's own tests shrink this one
  return t;
}

// For tests that move bulk data: the real write timeout, since a frame waits
// its turn behind other streams' frames, and a loaded machine (sanitizers,
// parallel tests) can take longer than quick()'s for that.
Timing bulk() {
  Timing t = quick();
  t.mux_write_timeout = Timing{}.mux_write_timeout;
  return t;
}

std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io);
  a.connect(acc.local_endpoint());
  tcp::socket b = acc.accept();
  return {std::move(a), std::move(b)};
}

std::uint64_t fnv(const std::vector<std::uint8_t>& v) {
  std::uint64_t h = 1469598103934665603ull;
  for (auto c : v) h = (h ^ c) * 1099511628211ull;
  return h;
}

using test::pattern;

awaitable<std::vector<std::uint8_t>> read_all(Stream& s) {
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(32 * 1024);
  for (;;) {
    IoResult r = co_await s.read_some(asio::buffer(buf));
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.ec) {
      EXPECT_EQ(r.ec, Errc::kEof);
      co_return got;
    }
  }
}

using test::sleep_for;

struct Pair {
  asio::io_context io;
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;
  std::error_code client_end, server_end;
  bool client_done = false, server_done = false;

  explicit Pair(Timing t = quick()) {
    auto [a, b] = socket_pair(io);
    client = Session::make(make_tcp_byte_stream(std::move(a)), Config::with(Role::kClient, t));
    server = Session::make(make_tcp_byte_stream(std::move(b)), Config::with(Role::kServer, t));
    asio::co_spawn(io, client->run(), [this](std::exception_ptr, std::error_code ec) {
      client_end = ec;
      client_done = true;
    });
    asio::co_spawn(io, server->run(), [this](std::exception_ptr, std::error_code ec) {
      server_end = ec;
      server_done = true;
    });
  }

  // Runs `body` to its end (bounded), then both sessions to theirs.
  void run(std::function<awaitable<void>()> body, Duration limit = 20s) {
    bool body_done = false;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
      body_done = true;
      if (e) std::rethrow_exception(e);
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!body_done && std::chrono::steady_clock::now() < deadline) io.run_for(50ms);
    ASSERT_TRUE(body_done) << "test body did not finish in time";
    client->close();
    server->close();
    while (!(client_done && server_done) && std::chrono::steady_clock::now() < deadline) {
      io.run_for(50ms);
    }
    ASSERT_TRUE(client_done && server_done) << "sessions did not end";
  }
};

// Echo server: every accepted stream gets its bytes back, then FIN.
awaitable<void> echo_all(std::shared_ptr<Session> s) {
  for (;;) {
    auto [ec, stream] = co_await s->accept();
    if (ec) co_return;
    asio::co_spawn(
        s->executor(),
        [](Stream st) -> awaitable<void> {
          std::vector<std::uint8_t> buf(32 * 1024);
          for (;;) {
            IoResult r = co_await st.read_some(asio::buffer(buf));
            if (r.n > 0) {
              IoResult w = co_await st.write(asio::buffer(buf.data(), r.n));
              if (w.ec) co_return;
            }
            if (r.ec) break;
          }
          st.close();
        }(std::move(stream)),
        asio::detached);
  }
}

TEST(MuxLoopback, ManyStreamsEchoBulkDataIntact) {
  Pair p(bulk());
  asio::co_spawn(p.io, echo_all(p.server), asio::detached);
  int finished = 0;
  p.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr int kStreams = 16;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> awaitable<void> {
            auto opened = co_await p.client->open();
            EXPECT_FALSE(opened.first);
            auto& st = opened.second;  // a name the writer below can capture
            const auto data = pattern(700 * 1024 + static_cast<std::size_t>(i) * 1013, i);
            bool writer_done = false;
            asio::co_spawn(
                ex,
                [&]() -> awaitable<void> {
                  IoResult w = co_await st.write(asio::buffer(data));
                  EXPECT_FALSE(w.ec);
                  st.close();
                  writer_done = true;
                },
                asio::detached);
            auto got = co_await read_all(st);
            // The writer refers to this frame: it must end before the frame does.
            for (int k = 0; k < 500 && !writer_done; ++k) co_await sleep_for(10ms);
            EXPECT_TRUE(writer_done);
            EXPECT_EQ(got.size(), data.size());
            EXPECT_EQ(fnv(got), fnv(data));
            ++finished;
          },
          asio::detached);
    }
    while (finished < kStreams) co_await sleep_for(10ms);
  });
  EXPECT_EQ(finished, 16);
  EXPECT_EQ(p.client_end, Errc::kSessionClosed);
}

TEST(MuxLoopback, SlowReaderOnOneStreamDoesNotStopTheOthers) {
  Pair p(bulk());
  p.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The stalled stream: the client fills it far beyond one window while the
    // server does not read it at all.
    auto stalled_open = co_await p.client->open();
    auto& stalled = stalled_open.second;  // a name the writer below can capture
    auto [aec0, stalled_in] = co_await p.server->accept();
    const auto big = pattern(1 << 20, 99);
    bool big_written = false;
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          IoResult w = co_await stalled.write(asio::buffer(big));
          EXPECT_FALSE(w.ec);
          big_written = true;
        },
        asio::detached);

    // Other streams move 2 MiB each meanwhile.
    for (int i = 0; i < 4; ++i) {
      auto opened = co_await p.client->open();
      auto& out = opened.second;  // captured by the writer below
      auto [aec, in] = co_await p.server->accept();
      EXPECT_FALSE(opened.first || aec);
      const auto data = pattern(2 << 20, i);
      asio::co_spawn(
          ex,
          [&out, &data]() -> awaitable<void> {
            co_await out.write(asio::buffer(data));
            out.close();
          },
          asio::detached);
      auto got = co_await read_all(in);
      EXPECT_EQ(fnv(got), fnv(data));
    }
    EXPECT_FALSE(big_written);
    // The peer holds exactly one window of it, no more.
    EXPECT_EQ(p.server->core().buffered(stalled_in.id()), 256u * 1024);

    // Now the slow reader catches up and gets every byte.
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(32 * 1024);
    while (got.size() < big.size()) {
      IoResult r = co_await stalled_in.read_some(asio::buffer(buf));
      EXPECT_FALSE(r.ec);
      if (r.ec) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    }
    EXPECT_EQ(fnv(got), fnv(big));
    while (!big_written) co_await sleep_for(5ms);
  });
}

TEST(MuxLoopback, HalfCloseReadDeadlineAndReset) {
  Pair p;
  p.run([&]() -> awaitable<void> {
    auto [ec, out] = co_await p.client->open();
    auto [aec, in] = co_await p.server->accept();
    // A read deadline that passes.
    in.set_read_deadline(std::chrono::steady_clock::now() + 30ms);
    std::uint8_t b[8];
    IoResult r = co_await in.read_some(asio::buffer(b));
    EXPECT_EQ(r.ec, Errc::kTimeout);
    in.set_read_deadline(std::nullopt);

    // FIN: the other side reads what was sent, then the end; it can still answer.
    co_await out.write(asio::buffer("abc", 3));
    out.close();
    auto got = co_await read_all(in);
    EXPECT_EQ(got.size(), 3u);
    co_await in.write(asio::buffer("xy", 2));
    in.close();
    got = co_await read_all(out);
    EXPECT_EQ(got.size(), 2u);

    // RST reaches a reader that waits.
    auto [ec2, out2] = co_await p.client->open();
    auto [aec2, in2] = co_await p.server->accept();
    out2.reset();
    r = co_await in2.read_some(asio::buffer(b));
    EXPECT_EQ(r.ec, Errc::kStreamReset);
  });
}

TEST(MuxLoopback, KeepAlivePingsAreAnsweredOverTheWire) {
  Pair p;
  p.run([&]() -> awaitable<void> { co_await sleep_for(400ms); });
  EXPECT_GE(p.client->core().pings_answered(), 3u);
  EXPECT_GE(p.server->core().pings_answered(), 3u);
}

TEST(MuxLoopback, UnansweredKeepAliveEndsTheSession) {
  // The peer reads everything and answers nothing.
  asio::io_context io;
  auto pair = socket_pair(io);
  auto& b = pair.second;  // a name the silent peer below can capture
  auto s = Session::make(make_tcp_byte_stream(std::move(pair.first)),
                         Config::with(Role::kServer, quick()));
  std::error_code end;
  bool done = false;
  asio::co_spawn(io, s->run(), [&](std::exception_ptr, std::error_code ec) {
    end = ec;
    done = true;
  });
  asio::co_spawn(
      io,
      [&b]() -> awaitable<void> {
        std::uint8_t buf[512];
        for (;;) {
          auto [ec, n] =
              co_await b.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
          if (ec) co_return;
        }
      },
      asio::detached);
  for (int i = 0; i < 100 && !done; ++i) io.run_for(20ms);
  ASSERT_TRUE(done);
  EXPECT_EQ(end, Errc::kKeepAliveTimeout);
}

TEST(MuxLoopback, WriteThatCannotBeSentInTimeResetsTheStream) {
  // A peer that opens one stream and then never reads the connection: our
  // frames pile up in tiny socket buffers until the write timeout.
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  a.set_option(asio::socket_base::send_buffer_size(4096));
  b.set_option(asio::socket_base::receive_buffer_size(4096));
  Timing t = quick();
  t.mux_keepalive_interval = 1h;
  auto s = Session::make(make_tcp_byte_stream(std::move(a)), Config::with(Role::kServer, t));
  asio::co_spawn(io, s->run(), asio::detached);
  std::uint8_t syn[12];
  encode(make_header(FrameType::kWindowUpdate, flag::kSyn, 1, 0),
         std::span<std::uint8_t, kHeaderSize>(syn, kHeaderSize));
  asio::write(b, asio::buffer(syn));
  IoResult result;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto [ec, st] = co_await s->accept();
        EXPECT_FALSE(ec);
        // One window's worth is queued at once; the rest waits for a window
        // that never comes, until the write timeout resets the stream.
        const auto data = pattern(300 * 1024, 1);
        result = co_await st.write(asio::buffer(data));
        EXPECT_EQ(result.n, 256u * 1024);
        EXPECT_EQ(s->core().state(st.id()), StreamState::kReset);
        done = true;
      },
      asio::detached);
  for (int i = 0; i < 200 && !done; ++i) io.run_for(20ms);
  ASSERT_TRUE(done);
  EXPECT_EQ(result.ec, Errc::kWriteTimeout);
  s->close();
  io.run_for(500ms);
}

TEST(MuxLoopback, PeerClosingTheConnectionEndsSessionAndStreams) {
  Pair p;
  p.run([&]() -> awaitable<void> {
    auto [ec, out] = co_await p.client->open();
    auto [aec, in] = co_await p.server->accept();
    p.client->close();
    std::uint8_t b[8];
    IoResult r = co_await in.read_some(asio::buffer(b));
    EXPECT_EQ(r.ec, Errc::kConnectionLost);
    auto [ec2, none] = co_await p.server->accept();
    EXPECT_EQ(ec2, Errc::kConnectionLost);
  });
  EXPECT_EQ(p.server_end, Errc::kConnectionLost);
}

}  // namespace
}  // namespace brisel::mux
