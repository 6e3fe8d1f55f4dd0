#include "relay/pipe.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "relay/byte_budget.hpp"
#include "relay/rate_gate.hpp"
#include "util/sizes.hpp"

namespace brisel::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What both copies of one relay share; `stop` ends the relay, once.
struct Pipe {
  Pipe(mux::Stream& stream, tcp::socket& target, Counters& counters, const Options& options)
      : stream(stream),
        target(target),
        counters(counters),
        to_hub(options.to_hub),
        from_hub(options.from_hub),
        budget(options.budget) {
    if (to_hub != nullptr) to_hub_turn.emplace(*to_hub);
    if (from_hub != nullptr) from_hub_turn.emplace(*from_hub);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { uncount(); }

  mux::Stream& stream;
  tcp::socket& target;
  Counters& counters;
  RateGate* to_hub;
  RateGate* from_hub;
  ByteBudget* budget;
  std::optional<RateGate::Waiter> to_hub_turn;
  std::optional<RateGate::Waiter> from_hub_turn;
  bool counted = false;
  bool stopped = false;

  void count_open() {
    counters.active.fetch_add(1, std::memory_order_relaxed);
    counted = true;
  }
  void uncount() {
    if (counted) counters.active.fetch_sub(1, std::memory_order_relaxed);
    counted = false;
  }

  // Wakes whichever copy still waits: a target operation fails once the socket
  // is closed, a stream write once the stream is closed, a stream read once
  // its deadline has passed, a wait for a cap's allowance once cancelled.
  void stop() {
    if (stopped) return;
    stopped = true;
    uncount();
    error_code ignored;
    target.shutdown(tcp::socket::shutdown_both, ignored);
    target.close(ignored);
    stream.close();
    stream.set_read_deadline(mux::TimePoint::min());
    if (to_hub_turn) to_hub_turn->cancel();
    if (from_hub_turn) from_hub_turn->cancel();
  }
};

// Up to `n` bytes of the quota's budget, the rest of `n` given back to
// `gate` (when it granted them); 0 when the budget is spent.
std::size_t take_budget(Pipe& pipe, RateGate* gate, std::size_t n) {
  if (pipe.budget == nullptr) return n;
  const std::size_t allowed = pipe.budget->take(n);
  if (gate != nullptr) gate->give_back(n - allowed);
  return allowed;
}

// Writes `bytes` to the target, no faster than the cap from the hub allows
// and no further than the quota's budget; false when the relay ends on the way.
asio::awaitable<bool> write_to_target(Pipe& pipe, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size() && !pipe.stopped) {
    std::size_t n = bytes.size() - done;
    RateGate* const gate =
        pipe.from_hub != nullptr && pipe.from_hub->limited() ? pipe.from_hub : nullptr;
    if (gate != nullptr) {
      const std::size_t now = gate->try_take(n);
      n = now > 0 ? now : co_await pipe.from_hub_turn->take(n);
      if (n == 0 || pipe.stopped) co_return false;
    }
    n = take_budget(pipe, gate, n);
    if (n == 0) co_return false;
    auto [ec, written] =
        co_await asio::async_write(pipe.target, asio::buffer(bytes.data() + done, n), kTuple);
    pipe.counters.down.fetch_add(static_cast<std::int64_t>(written), std::memory_order_relaxed);
    if (pipe.budget != nullptr) pipe.budget->give_back(n - written);
    if (ec) co_return false;
    done += written;
  }
  co_return done == bytes.size();
}

// Stream to target. The bytes are written from the session's own receive
// buffer (lent by read_chunk()), so no copy buffer is held, idle or busy.
// They are handed back, which lets the hub send more, once all are written.
asio::awaitable<void> copy_to_target(Pipe& pipe, std::span<const std::uint8_t> early) {
  mux::Bytes chunk;
  try {
    if (!early.empty() && !co_await write_to_target(pipe, early)) pipe.stop();
    while (!pipe.stopped) {
      const std::error_code rec = co_await pipe.stream.read_chunk(chunk);
      if (!chunk.empty() && !pipe.stopped && !co_await write_to_target(pipe, chunk)) break;
      if (rec) break;
    }
  } catch (...) {
  }
  pipe.stream.give_back(std::move(chunk));
  pipe.stop();
}

// Target to stream. The target is read straight into an outgoing frame, taken
// from the session's pool only once the target has bytes and the peer has
// window: an idle relay holds no buffer. The socket is non-blocking. Under a
// cap toward the hub, no more is read than the cap grants.
asio::awaitable<void> copy_to_stream(Pipe& pipe) {
  try {
    auto ex = co_await asio::this_coro::executor;
    bool drained = true;  // the last read emptied the socket
    std::size_t frames_in_turn = 0;
    while (!pipe.stopped) {
      if (drained) {
        frames_in_turn = 0;
        auto [ec] = co_await pipe.target.async_wait(tcp::socket::wait_read, kTuple);
        if (ec || pipe.stopped) break;
      } else if (++frames_in_turn >= sizes::kFramesPerTurn) {
        // Let the session's writer and the other relays run every few frames:
        // the writer then sends those frames in one batch.
        frames_in_turn = 0;
        co_await asio::post(ex, asio::use_awaitable);
        if (pipe.stopped) break;
      }
      auto [wec, room] = co_await pipe.stream.writable();
      if (wec || pipe.stopped) break;
      std::size_t want = std::min(room, sizes::kCopyChunk);
      RateGate* const gate =
          pipe.to_hub != nullptr && pipe.to_hub->limited() ? pipe.to_hub : nullptr;
      if (gate != nullptr) {
        std::size_t granted = gate->try_take(want);
        if (granted == 0) {
          granted = co_await pipe.to_hub_turn->take(want);
          if (granted == 0 || pipe.stopped) break;
          // While this relay waited its turn, the queue may have filled up:
          // nothing may come between the room answered and the frame queued.
          auto [wec2, room2] = co_await pipe.stream.writable();
          const std::size_t fits = wec2 || pipe.stopped ? 0 : std::min(granted, room2);
          gate->give_back(granted - fits);
          if (fits == 0) break;
          granted = fits;
        }
        want = granted;
      }
      // Nothing awaited from here until the bytes are counted: the budget's
      // figure and the counters never drift apart for long.
      want = take_budget(pipe, gate, want);
      if (want == 0) break;
      mux::Bytes frame = pipe.stream.frame_buffer(want);
      error_code ec;
      const std::size_t n =
          pipe.target.read_some(asio::buffer(frame.data() + mux::kHeaderSize, want), ec);
      if (gate != nullptr) gate->give_back(want - n);
      if (pipe.budget != nullptr) pipe.budget->give_back(want - n);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        pipe.stream.recycle(std::move(frame));
        drained = true;
        continue;
      }
      if (n > 0) {
        frame.resize(mux::kHeaderSize + n);
        if (pipe.stream.write_frame(frame).ec) break;
        pipe.counters.up.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
      } else {
        pipe.stream.recycle(std::move(frame));
      }
      if (ec) break;
      drained = n < want;
    }
  } catch (...) {
  }
  pipe.stop();
}

}  // namespace

asio::awaitable<void> pipe(mux::Stream& stream, tcp::socket& target,
                           std::span<const std::uint8_t> early, const Options& options,
                           Counters& counters, RunContext& stream_gone) {
  // Reads from the target are non-blocking attempts made once it is readable.
  error_code nb;
  target.non_blocking(true, nb);
  if (nb) {
    target.close(nb);
    co_return;
  }
  Pipe pipe(stream, target, counters, options);
  pipe.count_open();
  // The stream's end stops the copies too, even one blocked on a target that
  // neither sends nor reads.
  const RunContext::Hook copying = stream_gone.on_cancel([&pipe] { pipe.stop(); });
  co_await (copy_to_target(pipe, early) && copy_to_stream(pipe));
  pipe.stop();
}

}  // namespace brisel::relay
