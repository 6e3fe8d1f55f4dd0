// Arbitrary bytes from a peer, fed to the accepting side of the multiplexer.
//
// The input is cut into pieces whose sizes come from the input itself; after
// each piece the harness behaves like a busy node: it accepts streams, reads
// some of them, writes, closes or resets others, lets time pass, and takes
// the output as if the connection wrote it. Whatever the bytes, the core must
// not crash, leak, or hold more than its windows and its control cap allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "mux/session_core.hpp"

using namespace brisel;
using namespace brisel::mux;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Config cfg = Config::with(Role::kServer, Timing{});
  cfg.accept_backlog = 16;
  cfg.max_stream_window = 4096;  // small, so that limits are reached often
  cfg.max_pending_control = 1024;
  TimePoint now{};
  SessionCore core(cfg, now);
  std::vector<std::uint32_t> accepted;
  std::vector<std::uint8_t> buf(1024);
  std::vector<std::uint32_t> wakeups;
  OutputBatch batch;

  std::size_t at = 0;
  while (at < size && !core.ended()) {
    const std::uint8_t ctl = data[at++];
    const std::size_t piece = std::min<std::size_t>(1 + (ctl & 0x3f), size - at);
    core.feed(std::span<const std::uint8_t>(data + at, piece), now);
    at += piece;

    while (auto a = core.accept()) accepted.push_back(a->id);
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      const std::uint32_t id = accepted[i];
      switch ((ctl >> 6) + i % 3) {
        case 0:
          core.read(id, buf);
          break;
        case 1:
          core.write(id, std::span<const std::uint8_t>(buf.data(), 100 + ctl), now);
          break;
        case 2:
          core.close_stream(id, now);
          break;
        case 3:
          core.reset_stream(id);
          break;
        default:
          core.read(id, buf);
          break;
      }
      check(core.buffered(id) <= cfg.max_stream_window);
    }
    if (accepted.size() > 8) {
      core.release(accepted.front(), now);
      accepted.erase(accepted.begin());
    }
    now += std::chrono::seconds(ctl & 0x0f ? 1 : 30);
    core.on_tick(now);
    core.take_wakeups(wakeups);
    check(core.pending_control_bytes() <= cfg.max_pending_control + kHeaderSize);
    if (ctl & 0x10) {
      core.take_output(batch, 64 * 1024);
      core.on_flushed(batch.last_seq);
      core.recycle(batch);
    }
    check(core.backlog() <= cfg.accept_backlog);
  }
  for (std::uint32_t id : accepted) core.release(id, now);
  return 0;
}
