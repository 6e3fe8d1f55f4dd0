// Our side of the multiplexer interop test: the scenario of
// tests/interop/yamux_peer (see its header comment) on brisel::mux, so that
// each implementation can be run against the other in either role.
//
//   mux_interop_peer (--listen | --connect=PORT) --mode=open|accept
//                    [--streams=16] [--bytes=4194304] [--stall-bytes=1048576]
//                    [--deadline-s=60]
//
// The opener (client role) opens the streams, the first being the stall
// stream, writes each one's pattern, half-closes it and checks the SHA-256 of
// the echo against what it sent. It also checks that, once every echo stream
// was written, the stall stream held exactly one window and had no echo yet.
// The acceptor (server role) echoes; it leaves the stall stream unread until
// every echo stream is done and checks that the peer had filled exactly the
// window we granted.
//
// Keep-alive runs every 100 ms: the session must see at least 3 pings answered
// by the peer before it ends, and must end only the way the scenario ends it
// (closed by us as opener, by the peer as acceptor).
//
// Exit status 0 and a last line starting with "ok:" on success; any error,
// mismatch or the --deadline-s limit prints "error: ..." and exits 1.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mux/errors.hpp"
#include "mux/session.hpp"
#include "streams/tcp_byte_stream.hpp"
#include "util/timing.hpp"

namespace {

namespace asio = boost::asio;
namespace mux = brisel::mux;
namespace streams = brisel::streams;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStreamWindow = 256 * 1024;
// Divides the window, so that a stalled writer stops exactly at it.
constexpr std::size_t kWriteChunk = 32 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::uint64_t kMinPings = 3;
constexpr auto kPingWait = 10s;
constexpr auto kOpenWait = 5s;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

std::string mib(std::uint64_t n) {
  return format("%g MiB", static_cast<double>(n) / (1 << 20));
}

// ---- options ----

struct Options {
  bool listen = false;
  std::uint16_t port = 0;
  bool opener = false;
  std::size_t streams = 16;
  std::size_t bytes = 4 << 20;
  std::size_t stall_bytes = 1 << 20;
  std::chrono::seconds deadline{60};
};

template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  bool mode_given = false;
  bool connect_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto eq = arg.find('=');
    const std::string_view key = arg.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : arg.substr(eq + 1);
    std::size_t seconds = 0;
    bool ok = true;
    if (key == "--listen") {
      o.listen = true;
    } else if (key == "--connect") {
      ok = parse_number(value, o.port) && o.port != 0;
      connect_given = true;
    } else if (key == "--mode") {
      ok = value == "open" || value == "accept";
      o.opener = value == "open";
      mode_given = true;
    } else if (key == "--streams") {
      ok = parse_number(value, o.streams) && o.streams > 0;
    } else if (key == "--bytes") {
      ok = parse_number(value, o.bytes) && o.bytes > 0;
    } else if (key == "--stall-bytes") {
      ok = parse_number(value, o.stall_bytes) && o.stall_bytes > 0;
    } else if (key == "--deadline-s") {
      ok = parse_number(value, seconds) && seconds > 0;
      o.deadline = std::chrono::seconds(seconds);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "error: bad argument %s\n", argv[i]);
      return std::nullopt;
    }
  }
  if (!mode_given || o.listen == connect_given) {
    std::fprintf(stderr, "error: need --mode=open|accept and one of --listen, --connect=PORT\n");
    return std::nullopt;
  }
  return o;
}

// ---- data ----

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 unavailable");
    }
  }
  void update(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
      throw std::runtime_error("SHA-256 update failed");
    }
  }
  Digest finish() {
    Digest d{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), d.data(), &len) != 1 || len != d.size()) {
      throw std::runtime_error("SHA-256 final failed");
    }
    return d;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

std::string hex(const Digest& d) {
  std::string s;
  for (std::uint8_t b : d) s += format("%02x", b);
  return s;
}

// Bytes [offset, offset + out.size()) of stream `index`'s pattern: byte i is
// byte i % 8 (little-endian) of splitmix64 output number i / 8. The Go peer
// produces the same bytes.
void fill_pattern(std::size_t index, std::size_t offset, std::span<std::uint8_t> out) {
  const std::uint64_t seed = std::uint64_t{index} * 0xD1B54A32D192ED03ull;
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t pos = offset + i;
    if (i == 0 || pos % 8 == 0) {
      std::uint64_t z = seed + (std::uint64_t{pos / 8} + 1) * 0x9E3779B97F4A7C15ull;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
    out[i] = static_cast<std::uint8_t>(word >> (8 * (pos % 8)));
  }
}

struct StreamKind {
  std::uint8_t kind;
  std::size_t size;
};

StreamKind stream_kind(const Options& o, std::size_t index) {
  return index == 0 ? StreamKind{'S', o.stall_bytes} : StreamKind{'E', o.bytes};
}

// The stall stream, opened and written first, has certainly filled its window
// by the time the echo streams are through once each of them carries several
// windows; with less, only the upper bound is certain.
bool window_settles(const Options& o) {
  return o.streams > 1 && o.bytes >= 4 * kStreamWindow;
}

// ---- peer state ----

// Wakes every coroutine waiting on it; they look at the state again.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  asio::awaitable<void> wait() {
    boost::system::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

struct Peer {
  Peer(Options o, const asio::any_io_executor& ex) : opt(o), ex(ex), changed(ex) {}

  // Reports the failure and closes the session, so that every stream
  // operation ends at once.
  void fail(const std::string& what) {
    std::fprintf(stderr, "error: %s\n", what.c_str());
    failed = true;
    if (session) session->close();
    changed.notify();
  }

  // Waits until `done()` holds or the peer has failed; true if it holds.
  template <typename Pred>
  asio::awaitable<bool> wait_for(Pred done) {
    while (!done() && !failed) co_await changed.wait();
    co_return !failed;
  }

  std::uint64_t pings() const { return session->core().pings_answered(); }

  Options opt;
  asio::any_io_executor ex;
  Signal changed;  // a task ended, an echo finished, the session ended, a failure
  std::shared_ptr<mux::Session> session;
  std::optional<std::error_code> ended;  // why the session's run() returned
  bool failed = false;
  std::size_t running = 0;
  std::uint64_t total = 0;  // bytes echoed, over all streams

  std::size_t echo_done = 0;
  // Opener: the stall stream's bytes written and echoed, and both when the
  // last echo stream had written all its data. Its FIN is not out yet then,
  // so the acceptor cannot have touched the stall stream.
  std::size_t echo_written = 0;
  std::size_t stall_sent = 0;
  std::size_t stall_echoed = 0;
  std::size_t stall_sent_at_end = 0;
  std::size_t stall_echoed_at_end = 0;
  // Acceptor: when the stall stream's echo began.
  bool stall_seen = false;
  std::size_t stall_after = 0;
  std::size_t stall_buffered = 0;
};

void spawn(const std::shared_ptr<Peer>& p, asio::awaitable<void> task) {
  ++p->running;
  asio::co_spawn(p->ex, std::move(task), [p](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        p->fail(format("stream task: %s", ex.what()));
      }
    }
    --p->running;
    p->changed.notify();
  });
}

// Keep-alive pings every 100 ms; the session must see kMinPings answers
// before the scenario lets it end.
asio::awaitable<bool> wait_pings(const std::shared_ptr<Peer>& p) {
  asio::steady_timer t(p->ex);
  const auto limit = Clock::now() + kPingWait;
  while (p->pings() < kMinPings) {
    if (p->failed) co_return false;
    if (p->session->ended()) {
      p->fail(format("session ended (%s) with %llu pings answered",
                     p->session->error().message().c_str(),
                     static_cast<unsigned long long>(p->pings())));
      co_return false;
    }
    if (Clock::now() >= limit) {
      p->fail(format("only %llu pings answered by the peer",
                     static_cast<unsigned long long>(p->pings())));
      co_return false;
    }
    t.expires_after(20ms);
    co_await t.async_wait(kNoThrow);
  }
  co_return true;
}

// ---- opener ----

asio::awaitable<std::optional<Digest>> send_pattern(std::shared_ptr<Peer> p, mux::Stream& s,
                                                    std::size_t index) {
  const auto [kind, size] = stream_kind(p->opt, index);
  Sha256 sha;
  std::vector<std::uint8_t> buf(kWriteChunk);
  for (std::size_t off = 0; off < size;) {
    const std::size_t n = std::min(kWriteChunk, size - off);
    auto chunk = std::span(buf).first(n);
    fill_pattern(index, off, chunk);
    if (off == 0) chunk[0] = kind;
    sha.update(chunk);
    const mux::IoResult r = co_await s.write(asio::buffer(chunk.data(), n));
    if (r.ec) {
      p->fail(format("stream %u: write at %zu: %s", s.id(), off, r.ec.message().c_str()));
      co_return std::nullopt;
    }
    off += n;
    if (kind == 'S') p->stall_sent += n;
  }
  if (kind == 'E' && ++p->echo_written == p->opt.streams - 1) {
    p->stall_sent_at_end = p->stall_sent;
    p->stall_echoed_at_end = p->stall_echoed;
  }
  s.close();
  co_return sha.finish();
}

asio::awaitable<std::optional<Digest>> receive_echo(std::shared_ptr<Peer> p, mux::Stream& s,
                                                    std::size_t index) {
  const auto [kind, size] = stream_kind(p->opt, index);
  Sha256 sha;
  std::vector<std::uint8_t> buf(kReadChunk);
  std::size_t got = 0;
  for (;;) {
    const mux::IoResult r = co_await s.read_some(asio::buffer(buf));
    if (r.ec == mux::Errc::kEof) break;
    if (r.ec) {
      p->fail(
          format("stream %u: echo read after %zu bytes: %s", s.id(), got, r.ec.message().c_str()));
      co_return std::nullopt;
    }
    sha.update(std::span(buf).first(r.n));
    got += r.n;
    if (kind == 'S') p->stall_echoed += r.n;
  }
  if (got != size) {
    p->fail(format("stream %u: echo has %zu bytes, %zu were sent", s.id(), got, size));
    co_return std::nullopt;
  }
  co_return sha.finish();
}

asio::awaitable<void> opener_stream(std::shared_ptr<Peer> p, std::size_t index, mux::Stream s) {
  using namespace asio::experimental::awaitable_operators;
  const auto [kind, size] = stream_kind(p->opt, index);
  const auto [sent, echoed] = co_await (send_pattern(p, s, index) && receive_echo(p, s, index));
  if (!sent || !echoed) co_return;
  if (*sent != *echoed) {
    p->fail(format("stream %u: digest of the echo %s differs from what was sent %s", s.id(),
                   hex(*echoed).c_str(), hex(*sent).c_str()));
    co_return;
  }
  p->total += size;
}

// How many of the first `opened` streams we opened still wait for the peer's
// acknowledgement (client stream IDs are 1, 3, 5, ...).
std::size_t count_unacknowledged(const Peer& p, std::size_t opened) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < opened; ++i) {
    const auto id = static_cast<std::uint32_t>(2 * i + 1);
    if (p.session->core().state(id) == mux::StreamState::kSynSent) ++n;
  }
  return n;
}

asio::awaitable<void> run_opener(std::shared_ptr<Peer> p) {
  // open() waits while too many of our streams are unacknowledged and has no
  // limit of its own; on loopback the peer acknowledges within milliseconds.
  asio::steady_timer watchdog(p->ex);
  for (std::size_t i = 0; i < p->opt.streams && !p->failed; ++i) {
    watchdog.expires_after(kOpenWait);
    watchdog.async_wait([p, i](boost::system::error_code ec) {
      if (ec) return;
      p->fail(
          format("open stream %zu still waiting after %lld s, while %zu of the %zu streams "
                 "opened before it await an acknowledgement",
                 i, static_cast<long long>(kOpenWait.count()), count_unacknowledged(*p, i), i));
    });
    auto [ec, s] = co_await p->session->open();
    watchdog.cancel();
    if (ec) {
      p->fail(format("open stream %zu: %s", i, ec.message().c_str()));
      break;
    }
    spawn(p, opener_stream(p, i, std::move(s)));
  }
  if (!co_await p->wait_for([&] { return p->running == 0; })) co_return;
  if (!co_await wait_pings(p)) co_return;

  const std::size_t window = std::min(kStreamWindow, p->opt.stall_bytes);
  if (p->opt.streams > 1 && p->stall_echoed_at_end != 0) {
    p->fail(format("stall stream echo began (%zu bytes) before the echo streams were written",
                   p->stall_echoed_at_end));
    co_return;
  }
  if (p->opt.streams > 1 && (p->stall_sent_at_end > window ||
                             (window_settles(p->opt) && p->stall_sent_at_end != window))) {
    p->fail(format("stall stream had %zu bytes taken while stalled, want exactly one window (%zu)",
                   p->stall_sent_at_end, window));
    co_return;
  }
  p->session->close();
  if (!co_await p->wait_for([&] { return p->ended.has_value(); })) co_return;
  if (*p->ended != mux::Errc::kSessionClosed) {
    p->fail(format("session ended with \"%s\", not by our close", p->ended->message().c_str()));
    co_return;
  }
  std::printf(
      "ok: %zu streams, %s each way, digests match, stall stream held at %zu KiB while %zu "
      "others were sent, pings answered %llu\n",
      p->opt.streams, mib(p->total).c_str(), p->stall_sent_at_end / 1024, p->opt.streams - 1,
      static_cast<unsigned long long>(p->pings()));
}

// ---- acceptor ----

// Echoes everything up to the peer's FIN; returns false on failure.
asio::awaitable<bool> echo(std::shared_ptr<Peer> p, mux::Stream& s) {
  std::vector<std::uint8_t> buf(kReadChunk);
  for (;;) {
    const mux::IoResult r = co_await s.read_some(asio::buffer(buf));
    if (r.ec == mux::Errc::kEof) co_return true;
    if (r.ec) {
      p->fail(format("stream %u: read: %s", s.id(), r.ec.message().c_str()));
      co_return false;
    }
    const mux::IoResult w = co_await s.write(asio::buffer(buf.data(), r.n));
    if (w.ec) {
      p->fail(format("stream %u: write: %s", s.id(), w.ec.message().c_str()));
      co_return false;
    }
    p->total += r.n;
  }
}

asio::awaitable<void> acceptor_stream(std::shared_ptr<Peer> p, mux::Stream s) {
  std::uint8_t kind = 0;
  // One byte does not reopen the window: the stall stream stays full.
  const mux::IoResult r = co_await s.read_some(asio::buffer(&kind, 1));
  if (r.ec) {
    p->fail(format("stream %u: no kind byte: %s", s.id(), r.ec.message().c_str()));
    co_return;
  }
  if (kind == 'S') {
    if (p->stall_seen) {
      p->fail(format("stream %u: a second stall stream", s.id()));
      co_return;
    }
    p->stall_seen = true;
    if (!co_await p->wait_for([&] { return p->echo_done >= p->opt.streams - 1; })) co_return;
    p->stall_after = p->echo_done;
    p->stall_buffered = p->session->core().buffered(s.id());
    const std::size_t want = std::min(kStreamWindow, p->opt.stall_bytes) - 1;
    if (p->stall_buffered > want || (window_settles(p->opt) && p->stall_buffered != want)) {
      p->fail(
          format("stall stream held %zu bytes when its echo began, want the window less the "
                 "kind byte (%zu)",
                 p->stall_buffered, want));
      co_return;
    }
  } else if (kind != 'E') {
    s.reset();
    p->fail(format("stream %u: unknown kind byte 0x%02x", s.id(), kind));
    co_return;
  }
  const mux::IoResult w = co_await s.write(asio::buffer(&kind, 1));
  if (w.ec) {
    p->fail(format("stream %u: write: %s", s.id(), w.ec.message().c_str()));
    co_return;
  }
  p->total += 1;
  if (!co_await echo(p, s)) co_return;
  // The opener ends the session once the last echo is complete; the pings
  // must be in by then.
  if (kind == 'S' && !co_await wait_pings(p)) co_return;
  s.close();
  if (kind == 'E') {
    if (++p->echo_done > p->opt.streams - 1) {
      p->fail(format("more than %zu echo streams", p->opt.streams - 1));
    }
    p->changed.notify();
  }
}

asio::awaitable<void> run_acceptor(std::shared_ptr<Peer> p) {
  for (std::size_t i = 0; i < p->opt.streams && !p->failed; ++i) {
    auto [ec, s] = co_await p->session->accept();
    if (ec) {
      p->fail(format("accept stream %zu: %s", i, ec.message().c_str()));
      break;
    }
    spawn(p, acceptor_stream(p, std::move(s)));
  }
  if (!co_await p->wait_for([&] { return p->running == 0; })) co_return;
  if (!p->stall_seen) {
    p->fail(format("no stall stream among the %zu streams", p->opt.streams));
    co_return;
  }
  if (!co_await p->wait_for([&] { return p->ended.has_value(); })) co_return;
  if (*p->ended != mux::Errc::kConnectionLost) {
    p->fail(
        format("session ended with \"%s\", not by the peer's close", p->ended->message().c_str()));
    co_return;
  }
  std::printf(
      "ok: %zu streams echoed, %s each way, stall stream resumed after %zu others with %zu bytes "
      "buffered, pings answered %llu\n",
      p->opt.streams, mib(p->total).c_str(), p->stall_after, p->stall_buffered,
      static_cast<unsigned long long>(p->pings()));
}

// ---- session ----

asio::awaitable<bool> run_peer(Options opt) {
  const auto ex = co_await asio::this_coro::executor;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), opt.port);
  tcp::socket socket(ex);
  if (opt.listen) {
    tcp::acceptor acceptor(ex, loopback);
    std::printf("port %u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    auto [ec, s] = co_await acceptor.async_accept(kNoThrow);
    if (ec) {
      std::fprintf(stderr, "error: accept: %s\n", ec.message().c_str());
      co_return false;
    }
    socket = std::move(s);
  } else {
    auto [ec] = co_await socket.async_connect(loopback, kNoThrow);
    if (ec) {
      std::fprintf(stderr, "error: connect: %s\n", ec.message().c_str());
      co_return false;
    }
  }

  brisel::Timing timing;
  timing.mux_keepalive_interval = 100ms;
  timing.mux_write_timeout = 5s;
  timing.mux_stream_close_timeout = 30s;
  timing.mux_stream_open_timeout = 10s;
  const auto role = opt.opener ? mux::Role::kClient : mux::Role::kServer;

  auto p = std::make_shared<Peer>(opt, ex);
  p->session = mux::Session::make(streams::make_tcp_byte_stream(std::move(socket)),
                                  mux::Config::with(role, timing));
  asio::co_spawn(ex, p->session->run(), [p](std::exception_ptr e, std::error_code ec) {
    p->ended = e ? std::error_code(mux::Errc::kConnectionLost) : ec;
    if (e) p->fail("session run() threw");
    p->changed.notify();
  });

  try {
    if (opt.opener) {
      co_await run_opener(p);
    } else {
      co_await run_acceptor(p);
    }
  } catch (const std::exception& e) {
    p->fail(format("peer: %s", e.what()));
  }
  // Every task and the session itself end before the peer does.
  p->session->close();
  while (p->running > 0 || !p->ended) co_await p->changed.wait();
  co_return !p->failed;
}

}  // namespace

int main(int argc, char** argv) {
  const auto opt = parse_options(argc, argv);
  if (!opt) return 2;

  asio::io_context io;
  bool ok = false;
  asio::steady_timer deadline(io, opt->deadline);
  deadline.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    std::fprintf(stderr, "error: not done within %lld s\n",
                 static_cast<long long>(opt->deadline.count()));
    io.stop();
  });
  asio::co_spawn(io, run_peer(*opt), [&](std::exception_ptr e, bool result) {
    ok = !e && result;
    deadline.cancel();
  });
  io.run();
  std::fflush(stdout);
  return ok ? 0 : 1;
}
