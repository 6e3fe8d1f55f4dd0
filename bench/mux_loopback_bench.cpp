// Throughput of the multiplexer over loopback TCP, against plain TCP.
//
// Three runs move the same amount of data from a sender to a receiver over one
// TCP connection on 127.0.0.1:
//   raw      the sender writes to the socket, the receiver reads it;
//   mux x1   a client Session opens one stream and writes, a server Session
//            accepts it and reads;
//   mux xN   the same with N streams at once, the amount split between them.
// Writes and reads use the same buffer size (32 KiB unless told otherwise).
// The sender and the receiver each run on their own single-threaded
// io_context, so a session and its streams stay on one thread.
//
// Prints MiB/s, the ratio to raw TCP and the process CPU time (user + system,
// both threads) per GiB moved. Every run has a time limit; a run that misses
// it, loses bytes, fails, or whose sessions do not wind down after the last
// byte ends the program with a non-zero status. `--help` lists the options.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mux/session.hpp"
#include "streams/tcp_byte_stream.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using brisel::Timing;
using brisel::mux::Config;
using brisel::mux::Errc;
using brisel::mux::Role;
using brisel::mux::Session;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::uint64_t bytes = 2 * kGiB;
  std::size_t streams = 16;
  std::size_t chunk = 32 * 1024;
  int runs = 1;
  std::uint32_t window = Config{}.max_stream_window;
  std::string only;  // one run kind (raw, one, many); empty for all
};

struct CpuTime {
  double user = 0;
  double sys = 0;
};

CpuTime process_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return {secs(ru.ru_utime), secs(ru.ru_stime)};
}

struct Result {
  double seconds = 0;
  CpuTime cpu;
};

// What a run's coroutines share. The receiver side finishes it once every
// byte arrived (or something failed); the main thread waits on `done`.
struct Run {
  std::uint64_t expected = 0;
  std::size_t chunk = 0;
  std::atomic<std::uint64_t> received{0};
  Clock::time_point start;
  CpuTime cpu_start;
  std::promise<Result> done;
  std::atomic<bool> finished{false};

  void succeed() {
    if (finished.exchange(true)) return;
    const CpuTime c = process_cpu();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    done.set_value({secs, {c.user - cpu_start.user, c.sys - cpu_start.sys}});
  }
  void fail(const std::string& why) {
    if (finished.exchange(true)) return;
    done.set_exception(std::make_exception_ptr(std::runtime_error(why)));
  }
};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return v;
}

// ---- raw TCP ----

asio::awaitable<void> raw_send(tcp::socket sock, Run& run) {
  const auto data = pattern(run.chunk);
  std::uint64_t left = run.expected;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, data.size()));
    auto [ec, w] = co_await asio::async_write(sock, asio::buffer(data.data(), n), kNoThrow);
    if (ec) co_return run.fail("raw send: " + ec.message());
    left -= w;
  }
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> raw_receive(tcp::socket sock, Run& run) {
  std::vector<std::uint8_t> buf(run.chunk);
  std::uint64_t got = 0;
  while (got < run.expected) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kNoThrow);
    got += n;
    if (ec) break;
  }
  run.received = got;
  if (got == run.expected) {
    run.succeed();
  } else {
    run.fail("raw receive: got " + std::to_string(got) + " bytes");
  }
}

// ---- multiplexer ----

struct MuxShared {
  std::size_t streams = 0;
  std::size_t open_readers = 0;
  std::shared_ptr<Session> server;
};

asio::awaitable<void> mux_write_stream(std::shared_ptr<Session> session, std::uint64_t amount,
                                       Run& run) {
  auto [ec, stream] = co_await session->open();
  if (ec) co_return run.fail("open: " + ec.message());
  const auto data = pattern(run.chunk);
  std::uint64_t left = amount;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, data.size()));
    auto r = co_await stream.write(asio::buffer(data.data(), n));
    if (r.ec) co_return run.fail("stream write: " + r.ec.message());
    left -= r.n;
  }
  stream.close();
}

asio::awaitable<void> mux_read_stream(brisel::mux::Stream stream, MuxShared& shared, Run& run) {
  std::vector<std::uint8_t> buf(run.chunk);
  std::uint64_t got = 0;
  for (;;) {
    auto r = co_await stream.read_some(asio::buffer(buf));
    got += r.n;
    if (r.ec == Errc::kEof) break;
    if (r.ec) co_return run.fail("stream read: " + r.ec.message());
    // More than was sent means the framing is broken; no point reading on.
    if (got > run.expected) co_return run.fail("stream read: too many bytes");
  }
  run.received += got;
  if (--shared.open_readers > 0) co_return;
  if (run.received == run.expected) {
    run.succeed();
  } else {
    run.fail("mux receive: got " + std::to_string(run.received.load()) + " bytes");
  }
  // Ending the server session ends the connection, and with it the client.
  shared.server->close();
}

asio::awaitable<void> mux_accept(std::shared_ptr<Session> session, MuxShared& shared, Run& run) {
  for (std::size_t i = 0; i < shared.streams; ++i) {
    auto [ec, stream] = co_await session->accept();
    if (ec) co_return run.fail("accept: " + ec.message());
    asio::co_spawn(session->executor(), mux_read_stream(std::move(stream), shared, run),
                   asio::detached);
  }
}

void start_session(const std::shared_ptr<Session>& session, Run& run) {
  asio::co_spawn(session->executor(), session->run(),
                 [&run](std::exception_ptr e, std::error_code ec) {
                   if (e) return run.fail("session threw");
                   // Sessions end when the receiver closes them after the last byte.
                   if (!run.finished) run.fail("session ended early: " + ec.message());
                 });
}

// ---- runner ----

enum class Mode { kRaw, kMux };

// Runs one transfer; nullopt (after printing why) if it failed or timed out.
std::optional<Result> run_once(Mode mode, std::size_t streams, const Options& o) {
  asio::io_context send_ctx(1);
  asio::io_context recv_ctx(1);
  tcp::acceptor acceptor(recv_ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(send_ctx);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  acceptor.close();

  Run run;
  run.expected = o.bytes;
  run.chunk = o.chunk;
  MuxShared shared;
  auto result = run.done.get_future();

  if (mode == Mode::kRaw) {
    boost::system::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    server.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(send_ctx, raw_send(std::move(client), run), asio::detached);
    asio::co_spawn(recv_ctx, raw_receive(std::move(server), run), asio::detached);
  } else {
    auto config = [&](Role role) {
      Config c = Config::with(role, Timing{});
      c.max_stream_window = o.window;
      return c;
    };
    auto client_session = Session::make(brisel::streams::make_tcp_byte_stream(std::move(client)),
                                        config(Role::kClient));
    shared.server = Session::make(brisel::streams::make_tcp_byte_stream(std::move(server)),
                                  config(Role::kServer));
    shared.streams = streams;
    shared.open_readers = streams;
    start_session(client_session, run);
    start_session(shared.server, run);
    asio::co_spawn(recv_ctx, mux_accept(shared.server, shared, run), asio::detached);
    for (std::size_t i = 0; i < streams; ++i) {
      // The first stream takes the remainder so that the total is exact.
      const std::uint64_t share = o.bytes / streams + (i == 0 ? o.bytes % streams : 0);
      asio::co_spawn(send_ctx, mux_write_stream(client_session, share, run), asio::detached);
    }
  }

  // Generous: a run far slower than this is broken, not slow.
  const auto limit = std::chrono::seconds(30) +
                     std::chrono::seconds(static_cast<std::int64_t>(o.bytes / (20 * kMiB)));
  run.start = Clock::now();
  run.cpu_start = process_cpu();
  std::promise<void> sender_done;
  std::promise<void> receiver_done;
  auto sender_ended = sender_done.get_future();
  auto receiver_ended = receiver_done.get_future();
  std::thread sender([&] {
    send_ctx.run();
    sender_done.set_value();
  });
  std::thread receiver([&] {
    recv_ctx.run();
    receiver_done.set_value();
  });

  if (result.wait_for(limit) != std::future_status::ready) run.fail("timed out");
  std::optional<Result> r;
  try {
    r = result.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "run failed: %s\n", e.what());
  }
  // After the last byte both sessions wind down by themselves; one that does
  // not is a fault worth reporting. A failed run is simply stopped.
  const auto teardown = Clock::now() + std::chrono::seconds(r ? 15 : 0);
  const bool wound_down = sender_ended.wait_until(teardown) == std::future_status::ready &&
                          receiver_ended.wait_until(teardown) == std::future_status::ready;
  if (!wound_down) {
    if (r) std::fprintf(stderr, "run failed: the sessions did not end after the transfer\n");
    r.reset();
    send_ctx.stop();
    recv_ctx.stop();
  }
  sender.join();
  receiver.join();
  return r;
}

// The best of `runs` runs: the one least disturbed by the rest of the machine.
std::optional<Result> run_best(Mode mode, std::size_t streams, const Options& o) {
  std::optional<Result> best;
  for (int i = 0; i < o.runs; ++i) {
    auto r = run_once(mode, streams, o);
    if (!r) return std::nullopt;
    if (!best || r->seconds < best->seconds) best = r;
  }
  return best;
}

std::optional<std::uint64_t> parse_size(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || v == 0) return std::nullopt;
  const std::string_view unit(p, static_cast<std::size_t>(s.data() + s.size() - p));
  std::uint64_t mult = 1;
  if (unit == "K" || unit == "KiB") {
    mult = 1ull << 10;
  } else if (unit == "M" || unit == "MiB") {
    mult = kMiB;
  } else if (unit == "G" || unit == "GiB") {
    mult = kGiB;
  } else if (!unit.empty()) {
    return std::nullopt;
  }
  if (v > UINT64_MAX / mult) return std::nullopt;
  return v * mult;
}

void usage() {
  std::fprintf(stderr,
               "usage: mux_loopback_bench [--bytes N[K|M|G]] [--streams N] [--chunk N[K|M]] "
               "[--runs N]\n"
               "                          [--window N[K|M]] [--only raw|one|many]\n"
               "  --bytes    amount moved by every run (default 2G)\n"
               "  --streams  streams of the multi-stream run (default 16)\n"
               "  --chunk    write and read buffer size (default 32K)\n"
               "  --runs     runs of each kind; the fastest is shown (default 1)\n"
               "  --window   stream window of both sessions (default: the session default)\n"
               "  --only     just one kind of run (for profiling)\n");
}

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    if (arg == "--only") {
      o.only = argv[++i];
      if (o.only != "raw" && o.only != "one" && o.only != "many") return std::nullopt;
      continue;
    }
    const auto value = parse_size(argv[++i]);
    if (!value) return std::nullopt;
    if (arg == "--bytes") {
      o.bytes = *value;
    } else if (arg == "--streams" && *value <= 1024) {
      o.streams = static_cast<std::size_t>(*value);
    } else if (arg == "--chunk" && *value <= 16 * kMiB) {
      o.chunk = static_cast<std::size_t>(*value);
    } else if (arg == "--window" && *value >= 64 * 1024 && *value <= 64 * kMiB) {
      o.window = static_cast<std::uint32_t>(*value);
    } else if (arg == "--runs" && *value <= 100) {
      o.runs = static_cast<int>(*value);
    } else {
      return std::nullopt;
    }
  }
  if (o.bytes < o.streams) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const auto opts = parse_args(argc, argv);
  if (!opts) {
    usage();
    return 2;
  }
  const Options& o = *opts;

  struct Row {
    std::string key;
    std::string name;
    Mode mode;
    std::size_t streams;
  };
  const std::vector<Row> rows = {
      {"raw", "raw TCP", Mode::kRaw, 1},
      {"one", "mux, 1 stream", Mode::kMux, 1},
      {"many", "mux, " + std::to_string(o.streams) + " streams", Mode::kMux, o.streams},
  };

  std::printf(
      "loopback TCP 127.0.0.1, %.2f GiB per run, %zu KiB buffers, %u KiB stream window, "
      "best of %d\n\n",
      static_cast<double>(o.bytes) / kGiB, o.chunk / 1024, o.window / 1024, o.runs);
  std::printf("%-18s %9s %10s %8s %13s %10s %10s\n", "run", "seconds", "MiB/s", "vs raw",
              "CPU s/GiB", "user", "sys");
  std::printf("%-18s %9s %10s %8s %13s %10s %10s\n", "---", "-------", "-----", "------",
              "---------", "----", "---");
  std::fflush(stdout);

  double raw_rate = 0;
  const double gib = static_cast<double>(o.bytes) / kGiB;
  for (const Row& row : rows) {
    if (!o.only.empty() && o.only != row.key) continue;
    auto r = run_best(row.mode, row.streams, o);
    if (!r) {
      std::printf("%-18s failed\n", row.name.c_str());
      return 1;
    }
    const double rate = static_cast<double>(o.bytes) / kMiB / r->seconds;
    if (row.mode == Mode::kRaw) raw_rate = rate;
    char ratio[32] = "-";
    if (raw_rate > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", rate / raw_rate);
    std::printf("%-18s %9.3f %10.0f %8s %13.3f %10.3f %10.3f\n", row.name.c_str(), r->seconds, rate,
                ratio, (r->cpu.user + r->cpu.sys) / gib, r->cpu.user / gib, r->cpu.sys / gib);
    std::fflush(stdout);
  }
  return 0;
}
