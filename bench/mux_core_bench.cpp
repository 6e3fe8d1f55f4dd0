// Micro benchmarks of the multiplexer core, without sockets.
//
// Two cores are wired back to back the way the I/O shell drives them: the
// client writes, its output is handed to the server in 64 KiB reads (what the
// shell's reader takes from the byte stream), the server's streams are read
// with 32 KiB buffers as soon as they are woken, and the window updates the
// server queues are fed back to the client. Data therefore flows through the
// flow-control windows; a round in which the client cannot write is an error,
// not a silent stall. The clock is fixed: no tick runs, so no ping appears.
//
// Figures: bytes/s of stream payload read out on the server side, and per
// frame cost of parsing control frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "mux/frame.hpp"
#include "mux/session_core.hpp"

namespace {

using brisel::Timing;
using brisel::mux::Config;
using brisel::mux::Errc;
using brisel::mux::FrameType;
using brisel::mux::kHeaderSize;
using brisel::mux::OutputBatch;
using brisel::mux::Role;
using brisel::mux::SessionCore;
using brisel::mux::TimePoint;
namespace flag = brisel::mux::flag;

// Matches the shell: the most data bytes one writer batch takes, and the size
// of one read from the byte stream.
constexpr std::size_t kMaxBatchData = 256 * 1024;
constexpr std::size_t kWireRead = 64 * 1024;
constexpr std::size_t kAppRead = 32 * 1024;

// Hands everything `from` has to send to `to`, cut into kWireRead pieces at
// the positions a socket read would cut them. `on_piece` runs after every
// piece, as the shell's stream readers run after every read.
template <typename OnPiece>
bool deliver(SessionCore& from, SessionCore& to, OutputBatch& batch, TimePoint now,
             OnPiece&& on_piece) {
  std::size_t in_read = 0;
  auto feed = [&](std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), kWireRead - in_read);
      if (to.feed(bytes.first(n), now) != n) return false;
      bytes = bytes.subspan(n);
      in_read += n;
      if (in_read == kWireRead) {
        in_read = 0;
        on_piece();
      }
    }
    return true;
  };
  while (from.has_output()) {
    from.take_output(batch, kMaxBatchData);
    bool ok = feed(batch.control);
    for (const auto& f : batch.data) ok = ok && feed(f.bytes);
    from.on_flushed(batch.last_seq);
    from.recycle(batch);
    if (!ok) return false;
  }
  if (in_read > 0) on_piece();
  return true;
}

// A client and a server core with `streams` streams opened and accepted.
struct Pair {
  TimePoint now = std::chrono::steady_clock::now();
  SessionCore client{Config::with(Role::kClient, Timing{}), now};
  SessionCore server{Config::with(Role::kServer, Timing{}), now};
  std::vector<std::uint32_t> client_ids;
  std::vector<std::uint32_t> server_ids;
  OutputBatch batch;
  std::vector<std::uint32_t> wakeups;

  bool setup(std::size_t streams) {
    for (std::size_t i = 0; i < streams; ++i) {
      auto r = client.open(now);
      if (r.ec) return false;
      client_ids.push_back(r.id);
    }
    if (!deliver(client, server, batch, now, [] {})) return false;
    while (auto r = server.accept()) server_ids.push_back(r->id);
    if (!deliver(server, client, batch, now, [] {})) return false;
    client.take_wakeups(wakeups);
    return server_ids.size() == streams && !client.ended() && !server.ended();
  }

  // Reads every woken server stream dry with kAppRead buffers.
  std::size_t drain_server(std::span<std::uint8_t> buf) {
    std::size_t total = 0;
    server.take_wakeups(wakeups);
    for (std::uint32_t id : wakeups) {
      for (;;) {
        auto r = server.read(id, buf);
        if (r.ec || r.n == 0) break;
        total += r.n;
      }
    }
    return total;
  }
};

// Bulk data: every round, each stream writes one `write_size` chunk; the
// server reads it out and its window updates travel back.
void BM_CoreThroughput(benchmark::State& state) {
  const auto streams = static_cast<std::size_t>(state.range(0));
  const auto write_size = static_cast<std::size_t>(state.range(1));
  Pair p;
  if (!p.setup(streams)) {
    state.SkipWithError("could not open the streams");
    return;
  }
  std::vector<std::uint8_t> payload(write_size, 0x5a);
  std::vector<std::uint8_t> read_buf(kAppRead);
  std::uint64_t written = 0;
  std::uint64_t read = 0;
  for (auto _ : state) {
    for (std::uint32_t id : p.client_ids) {
      std::span<const std::uint8_t> rest(payload);
      while (!rest.empty()) {
        auto w = p.client.write(id, rest, TimePoint{});
        // The server reads everything each round, so the window must never
        // run dry; if it does, the figure would measure a stall.
        if (w.ec) {
          state.SkipWithError(w.ec == Errc::kWouldBlock ? "send window ran dry" : "write failed");
          return;
        }
        rest = rest.subspan(w.n);
        written += w.n;
      }
    }
    const bool ok =
        deliver(p.client, p.server, p.batch, p.now, [&] { read += p.drain_server(read_buf); });
    if (!ok || !deliver(p.server, p.client, p.batch, p.now, [] {})) {
      state.SkipWithError("session ended");
      return;
    }
    p.client.take_wakeups(p.wakeups);
  }
  if (read != written) state.SkipWithError("bytes lost on the way");
  state.SetBytesProcessed(static_cast<std::int64_t>(read));
}
BENCHMARK(BM_CoreThroughput)
    ->ArgNames({"streams", "write"})
    ->Args({1, 32 * 1024})
    ->Args({16, 32 * 1024})
    ->Args({1, 1024})
    ->Args({16, 1024});

// A wire image of `count` control frames made by `make(i)`.
template <typename Make>
std::vector<std::uint8_t> encode_frames(std::size_t count, Make&& make) {
  std::vector<std::uint8_t> wire(count * kHeaderSize);
  for (std::size_t i = 0; i < count; ++i) {
    brisel::mux::encode(
        make(i), std::span<std::uint8_t, kHeaderSize>(wire.data() + i * kHeaderSize, kHeaderSize));
  }
  return wire;
}

// Feeds `wire` to `core` in kWireRead pieces, taking its output and wakeups
// after each piece as the shell does.
bool feed_control(Pair& p, SessionCore& core, std::span<const std::uint8_t> wire) {
  while (!wire.empty()) {
    const std::size_t n = std::min(wire.size(), kWireRead);
    if (core.feed(wire.first(n), p.now) != n) return false;
    wire = wire.subspan(n);
    core.take_wakeups(p.wakeups);
    while (core.has_output()) {
      core.take_output(p.batch, kMaxBatchData);
      benchmark::DoNotOptimize(p.batch.control.data());
      core.on_flushed(p.batch.last_seq);
      core.recycle(p.batch);
    }
  }
  return !core.ended();
}

constexpr std::size_t kFramesPerPass = 64 * 1024 / kHeaderSize * 4;

// Control frames arriving at the client: window updates on 1 or 16 streams
// (each wakes its stream), pings (each queues an answer) and ping answers.
enum class Control { kWindowUpdate1, kWindowUpdate16, kPing, kPingAnswer };

void BM_ParseControl(benchmark::State& state, Control kind) {
  using enum Control;
  Pair p;
  if (!p.setup(kind == kWindowUpdate16 ? 16 : 1)) {
    state.SkipWithError("could not open the streams");
    return;
  }
  const auto& ids = p.client_ids;
  auto wire = encode_frames(kFramesPerPass, [&](std::size_t i) {
    switch (kind) {
      case kWindowUpdate1:
      case kWindowUpdate16:
        return brisel::mux::make_header(FrameType::kWindowUpdate, 0, ids[i % ids.size()], 4096);
      case kPing:
        return brisel::mux::make_header(FrameType::kPing, flag::kSyn, 0,
                                        static_cast<std::uint32_t>(i));
      case kPingAnswer:
        break;
    }
    // Answers to a ping that is not outstanding: parsed and ignored.
    return brisel::mux::make_header(FrameType::kPing, flag::kAck, 0, 0xffffff00u);
  });
  for (auto _ : state) {
    if (!feed_control(p, p.client, wire)) {
      state.SkipWithError("session ended");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFramesPerPass));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK_CAPTURE(BM_ParseControl, window_update_1_stream, Control::kWindowUpdate1);
BENCHMARK_CAPTURE(BM_ParseControl, window_update_16_streams, Control::kWindowUpdate16);
BENCHMARK_CAPTURE(BM_ParseControl, ping_answered, Control::kPing);
BENCHMARK_CAPTURE(BM_ParseControl, ping_answer, Control::kPingAnswer);

// Header encode/decode alone: the floor under the parsing figures above.
void BM_HeaderCodec(benchmark::State& state) {
  std::array<std::uint8_t, kHeaderSize> buf{};
  std::uint32_t i = 0;
  for (auto _ : state) {
    brisel::mux::encode(brisel::mux::make_header(FrameType::kWindowUpdate, 0, i, i),
                        std::span<std::uint8_t, kHeaderSize>(buf));
    benchmark::DoNotOptimize(buf);
    auto h = brisel::mux::decode(std::span<const std::uint8_t, kHeaderSize>(buf));
    benchmark::DoNotOptimize(h);
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HeaderCodec);

}  // namespace
