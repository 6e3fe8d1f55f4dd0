#include "relay/relay.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "net/deadline.hpp"
#include "net/proxy_connect.hpp"
#include "net/resolver.hpp"
#include "relay/byte_budget.hpp"
#include "relay/egress_policy.hpp"
#include "relay/rate_gate.hpp"
#include "util/limits.hpp"
#include "util/run_context.hpp"

namespace brisel::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Frames read from the target in one go before other work runs.
constexpr std::size_t kFramesPerTurn = 4;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class RelayCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "brisel.relay"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::kUpstreamConnectFailed:
        return "upstream_connect_failed";
    }
    return "relay error " + std::to_string(value);
  }
};

// ---- the request line ----

struct Request {
  std::string line;                // without its line feed
  std::vector<std::uint8_t> rest;  // what came after the line feed in the same read
};

// Reads up to and including the first line feed; nullopt when the stream ends,
// fails or passes its read deadline first, or the line grows beyond the limit.
asio::awaitable<std::optional<Request>> read_request(mux::Stream& stream) {
  std::string data;
  std::array<char, limits::kRequestLineChunk> chunk{};
  // Each pass adds at least one byte or leaves, and the data is capped: bounded.
  for (;;) {
    const mux::IoResult r = co_await stream.read_some(asio::buffer(chunk));
    const std::size_t n = std::min(r.n, chunk.size());
    const std::size_t start = data.size();
    data.append(chunk.data(), n);
    if (const auto lf = data.find('\n', start); lf != std::string::npos) {
      if (lf > limits::kMaxRequestLine) co_return std::nullopt;
      Request req;
      req.rest.assign(data.begin() + static_cast<std::ptrdiff_t>(lf + 1), data.end());
      data.resize(lf);
      req.line = std::move(data);
      co_return req;
    }
    if (r.ec || n == 0 || data.size() > limits::kMaxRequestLine) co_return std::nullopt;
  }
}

// ---- bounds of the connect phase ----

// Where a wait of the connect phase ends: when the clock passes `until`, or
// when the relay's stream is gone (reset, or its session ended).
struct Limit {
  const Clock& clock;
  SteadyTime until;
  RunContext& stream_gone;
};

// Calls `stop` once the limit is reached, unless dropped first; ended()
// then tells why the wait failed.
class Bound {
 public:
  Bound(const asio::any_io_executor& ex, const Limit& limit, const std::function<void()>& stop)
      : deadline_(ex, limit.clock, limit.until, stop),
        hook_(limit.stream_gone.on_cancel([this, stop] {
          stream_gone_ = true;
          stop();
        })) {}
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  bool ended() const { return stream_gone_ || deadline_.expired(); }

 private:
  net::Deadline deadline_;
  bool stream_gone_ = false;
  RunContext::Hook hook_;
};

// Connects `socket` to `endpoint` within `limit`.
asio::awaitable<error_code> connect_until(tcp::socket& socket, const tcp::endpoint& endpoint,
                                          const Limit& limit) {
  error_code ec;
  if (socket.is_open()) socket.close(ec);
  socket.open(endpoint.protocol(), ec);
  if (ec) co_return ec;
  const Bound bound(co_await asio::this_coro::executor, limit, [&socket] {
    error_code ignored;
    socket.close(ignored);
  });
  auto [result] = co_await socket.async_connect(endpoint, kTuple);
  if (bound.ended()) result = asio::error::timed_out;
  if (result) socket.close(ec);
  co_return result;
}

// The resolver's answer within `limit`, or nullopt for an error, no address
// or the limit. An IP literal (as inet_pton reads it) is its own answer.
asio::awaitable<std::optional<std::vector<tcp::endpoint>>> resolve_until(const std::string& host,
                                                                         std::uint16_t port,
                                                                         const Options& options,
                                                                         const Limit& limit) {
  error_code literal;
  const asio::ip::address address = asio::ip::make_address(host, literal);
  if (!literal) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<net::Resolver> own;
  if (options.resolver == nullptr) own = std::make_unique<net::Resolver>(ex);
  net::Lookup lookup(options.resolver != nullptr ? *options.resolver : *own, host);
  const Bound bound(ex, limit, [&lookup] { lookup.cancel(); });
  const net::Resolved answer = co_await lookup.wait();
  if (answer.ec || bound.ended()) co_return std::nullopt;
  std::vector<tcp::endpoint> endpoints;
  endpoints.reserve(answer.addresses.size());
  for (const auto& address : answer.addresses) endpoints.emplace_back(address, port);
  co_return endpoints;
}

// ---- dialling ----

// Connects `socket` to the upstream proxy, whose address may be a name and
// need not be public; within `limit`.
asio::awaitable<error_code> connect_proxy(tcp::socket& socket, const Options& options,
                                          const Limit& limit) {
  const Url& proxy = *options.upstream;
  const error_code failed = make_error_code(Errc::kUpstreamConnectFailed);
  if (proxy.scheme != "http" || proxy.port.empty()) co_return failed;
  const auto port = parse_port(proxy.port);
  if (!port || *port == 0) co_return failed;
  const auto addresses = co_await resolve_until(proxy.host, *port, options, limit);
  if (!addresses) co_return failed;
  for (const tcp::endpoint& endpoint : *addresses) {
    if (limit.clock.now() >= limit.until) break;
    if (!co_await connect_until(socket, endpoint, limit)) co_return error_code{};
  }
  co_return failed;
}

// One attempt at one target address, directly or through the upstream.
asio::awaitable<error_code> dial(tcp::socket& socket, const tcp::endpoint& endpoint,
                                 const Options& options, const Limit& overall) {
  const Clock& clock = overall.clock;
  const Limit attempt{clock,
                      std::min(overall.until, clock.after(options.timing.relay_dial_attempt)),
                      overall.stream_gone};
  if (!options.upstream) co_return co_await connect_until(socket, endpoint, attempt);

  if (const error_code ec = co_await connect_proxy(socket, options, attempt); ec) {
    co_return ec;
  }
  const auto ip = IpAddress::from_sockaddr(endpoint.data(), endpoint.size());
  const std::string addr = ip ? dial_text(*ip, std::to_string(endpoint.port())) : std::string();
  if (!addr.empty()) {
    const Limit handshake{clock, clock.after(options.timing.relay_proxy_handshake),
                          overall.stream_gone};
    const Bound bound(co_await asio::this_coro::executor, handshake, [&socket] {
      error_code ignored;
      socket.close(ignored);
    });
    if (!co_await net::proxy_connect(socket, *options.upstream, addr) && !bound.ended()) {
      co_return error_code{};
    }
  }
  error_code ignored;
  socket.close(ignored);
  co_return make_error_code(Errc::kUpstreamConnectFailed);
}

// ---- copying ----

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
      } else if (++frames_in_turn >= kFramesPerTurn) {
        // Let the session's writer and the other relays run every few frames:
        // the writer then sends those frames in one batch.
        frames_in_turn = 0;
        co_await asio::post(ex, asio::use_awaitable);
        if (pipe.stopped) break;
      }
      auto [wec, room] = co_await pipe.stream.writable();
      if (wec || pipe.stopped) break;
      std::size_t want = std::min(room, limits::kCopyChunk);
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

// ---- one relay ----

// A place under the relay limit, taken before anything is looked up or
// connected and kept until the relay ends; none when the limit is reached.
class Place {
 public:
  Place(std::atomic<std::int64_t>& held, std::int64_t limit) : held_(held) {
    taken_ = held_.fetch_add(1, std::memory_order_relaxed) < limit;
    if (!taken_) held_.fetch_sub(1, std::memory_order_relaxed);
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    if (taken_) held_.fetch_sub(1, std::memory_order_relaxed);
  }
  bool taken() const { return taken_; }

 private:
  std::atomic<std::int64_t>& held_;
  bool taken_ = false;
};

// True when the byte was written.
asio::awaitable<bool> send_status(mux::Stream& stream, Status status) {
  const auto byte = static_cast<std::uint8_t>(status);
  co_return !(co_await stream.write(asio::buffer(&byte, 1))).ec;
}

// Everything up to the copies' end; the caller closes the stream afterwards.
asio::awaitable<void> run(mux::Stream& stream, const Options& options, Counters& counters,
                          RunContext& stream_gone) {
  const Timing& timing = options.timing;
  const Clock& clock = *options.clock;
  auto ex = co_await asio::this_coro::executor;
  std::optional<Request> request;
  {
    // A request line that does not come in time fails the read.
    const net::Deadline bound(ex, clock, timing.relay_request_line,
                              [&stream] { stream.set_read_deadline(mux::TimePoint::min()); });
    request = co_await read_request(stream);
  }
  stream.set_read_deadline(std::nullopt);
  const auto target = request ? parse_request(request->line) : std::nullopt;
  if (!target) {
    counters.count(Outcome::kBadRequest);
    co_await send_status(stream, Status::kBadRequest);
    co_return;
  }
  const std::int64_t limit = options.limit < 1 ? limits::kRelayLimit : options.limit;
  if (port_blocked(target->port)) {
    counters.count(Outcome::kRefusedPort);
    co_await send_status(stream, Status::kRefused);
    co_return;
  }
  const Place place(counters.held, limit);
  if (!place.taken()) {
    counters.count(Outcome::kRefusedLimit);
    co_await send_status(stream, Status::kRefused);
    co_return;
  }
  // Read once, by the same reading the block list uses, and dialled as read.
  const auto port = parse_port(target->port);
  const Limit overall{clock, clock.after(timing.relay_connect), stream_gone};
  std::optional<std::vector<tcp::endpoint>> addresses;
  if (port) addresses = co_await resolve_until(target->host, *port, options, overall);
  if (!addresses) {
    counters.count(Outcome::kUnresolved);
    co_await send_status(stream, Status::kUnreachable);
    co_return;
  }

  tcp::socket socket(ex);
  bool public_found = false;
  bool connected = false;
  for (tcp::endpoint endpoint : *addresses) {
    const auto ip = IpAddress::from_sockaddr(endpoint.data(), endpoint.size());
    if (!ip || !public_ip(*ip)) continue;
    public_found = true;
    if (clock.now() >= overall.until) break;
    if (ip->is_v4_mapped()) {
      endpoint =
          tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, endpoint.address().to_v6()),
                        endpoint.port());
    }
    if (!co_await dial(socket, endpoint, options, overall)) {
      connected = true;
      break;
    }
  }
  if (!connected) {
    counters.count(public_found ? Outcome::kUnreachable : Outcome::kRefusedAddress);
    co_await send_status(stream, public_found ? Status::kUnreachable : Status::kRefused);
    co_return;
  }
  counters.count(Outcome::kOpened);
  counters.last_opened_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch())
          .count(),
      std::memory_order_relaxed);

  if (!co_await send_status(stream, Status::kConnected)) co_return;

  // Reads from the target are non-blocking attempts made once it is readable.
  error_code nb;
  socket.non_blocking(true, nb);
  if (nb) co_return;
  Pipe pipe(stream, socket, counters, options);
  pipe.count_open();
  // Once connected, the stream's end stops the copies too, even one blocked
  // on a target that neither sends nor reads.
  const RunContext::Hook copying = stream_gone.on_cancel([&pipe] { pipe.stop(); });
  // Bytes behind the request line in its read: a compliant hub sends none, but
  // dropping them would corrupt the stream without a trace, so they go first.
  co_await (copy_to_target(pipe, request->rest) && copy_to_stream(pipe));
  pipe.stop();
}

}  // namespace

const std::error_category& category() {
  static const RelayCategory instance;
  return instance;
}

asio::awaitable<void> handle(mux::Stream stream, const Options& options, Counters& counters) {
  // Cancelled once the stream is reset or its session ends: every wait of the
  // relay ends then.
  RunContext stream_gone;
  const auto alive = std::make_shared<bool>(true);
  stream.on_reset([alive, &stream_gone] {
    if (*alive) stream_gone.cancel();
  });
  try {
    co_await run(stream, options, counters, stream_gone);
  } catch (...) {
    // Nothing in there is meant to throw; should something (an allocation)
    // fail all the same, the stream is still closed.
  }
  *alive = false;
  try {
    stream.on_reset({});
    stream.close();
  } catch (...) {
  }
}

}  // namespace brisel::relay
