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

#include "relay/egress_policy.hpp"
#include "util/base64.hpp"

namespace brisel::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kRequestChunk = 512;
constexpr std::size_t kMaxRequestLine = 8 * 1024;
// The most a frame read from the target carries.
constexpr std::size_t kCopyChunk = 32 * 1024;
// Frames read from the target in one go before other work runs.
constexpr std::size_t kFramesPerTurn = 4;
constexpr std::size_t kProxyHeadBuffer = 4096;
// Credentials longer than this are not a proxy login but a broken setting.
constexpr std::size_t kMaxCredentials = 16 * 1024;
constexpr std::int64_t kDefaultLimit = 128;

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
  std::array<char, kRequestChunk> chunk{};
  // Each pass adds at least one byte or leaves, and the data is capped: bounded.
  for (;;) {
    const mux::IoResult r = co_await stream.read_some(asio::buffer(chunk));
    const std::size_t n = std::min(r.n, chunk.size());
    const std::size_t start = data.size();
    data.append(chunk.data(), n);
    if (const auto lf = data.find('\n', start); lf != std::string::npos) {
      if (lf > kMaxRequestLine) co_return std::nullopt;
      Request req;
      req.rest.assign(data.begin() + static_cast<std::ptrdiff_t>(lf + 1), data.end());
      data.resize(lf);
      req.line = std::move(data);
      co_return req;
    }
    if (r.ec || n == 0 || data.size() > kMaxRequestLine) co_return std::nullopt;
  }
}

// ---- deadlines ----

// Runs `op` until it completes or `timer` (already set) expires; the op is
// cancelled on expiry and always awaited. nullopt on expiry.
template <typename T>
asio::awaitable<std::optional<T>> until_timer(asio::awaitable<T> op, asio::steady_timer& timer) {
  auto r = co_await (std::move(op) || timer.async_wait(kTuple));
  if (r.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

asio::awaitable<error_code> connect_until(tcp::socket& socket, const tcp::endpoint& endpoint,
                                          TimePoint until) {
  error_code ec;
  if (socket.is_open()) socket.close(ec);
  socket.open(endpoint.protocol(), ec);
  if (ec) co_return ec;
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  auto r = co_await until_timer(socket.async_connect(endpoint, kTuple), timer);
  const error_code result = r ? std::get<0>(*r) : error_code(asio::error::timed_out);
  if (result) socket.close(ec);
  co_return result;
}

// The resolver's answer, or nullopt for an error, no address or the deadline.
asio::awaitable<std::optional<tcp::resolver::results_type>> resolve_until(const std::string& host,
                                                                          std::uint16_t port,
                                                                          TimePoint until) {
  auto ex = co_await asio::this_coro::executor;
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    bool done = false;
    error_code ec;
    tcp::resolver::results_type results;
  };
  auto pending = std::make_shared<Pending>(ex);
  tcp::resolver resolver(ex);
  // A lookup in progress cannot be interrupted; an answer that comes after the
  // deadline lands in `pending`, which its handler keeps alive, and is dropped.
  resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                         [pending](const error_code& ec, tcp::resolver::results_type results) {
                           pending->done = true;
                           pending->ec = ec;
                           pending->results = std::move(results);
                           pending->wake.cancel();
                         });
  pending->wake.expires_at(until);
  error_code ignored;
  while (!pending->done && Clock::now() < until) {
    co_await pending->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (!pending->done || pending->ec || pending->results.empty()) co_return std::nullopt;
  co_return std::move(pending->results);
}

// ---- dialling ----

// True when `head` (up to and including its empty line) starts with a status
// line "HTTP/1.x 200", followed by a reason or nothing.
bool head_is_200(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[7] < '0' || line[7] > '9' ||
      line.substr(8, 4) != " 200") {
    return false;
  }
  return line.size() == 12 || line[12] == ' ';
}

// The proxy's part of an attempt: CONNECT `addr` and a 200 answer with nothing
// after its head.
asio::awaitable<bool> proxy_exchange(tcp::socket& socket, const Url& proxy, const std::string& addr,
                                     const Timing& timing) {
  std::string request = "CONNECT " + addr + " HTTP/1.1\r\nHost: " + addr + "\r\n";
  if (proxy.has_userinfo) {
    const std::string credentials = proxy.user + ":" + proxy.password;
    if (credentials.size() > kMaxCredentials) co_return false;
    request += "Proxy-Authorization: Basic " + base64_encode(credentials) + "\r\n";
  }
  request += "\r\n";

  asio::steady_timer timer(co_await asio::this_coro::executor,
                           Clock::now() + timing.relay_proxy_handshake);
  auto wrote =
      co_await until_timer(asio::async_write(socket, asio::buffer(request), kTuple), timer);
  if (!wrote || std::get<0>(*wrote)) co_return false;

  std::array<char, kProxyHeadBuffer> buf{};
  std::size_t have = 0;
  // Each pass adds at least one byte to a fixed buffer or leaves: bounded.
  while (have < buf.size()) {
    auto got = co_await until_timer(
        socket.async_read_some(asio::buffer(buf.data() + have, buf.size() - have), kTuple), timer);
    if (!got) co_return false;
    const auto [ec, n] = *got;
    have += n;
    const std::string_view seen(buf.data(), have);
    // The empty line may straddle two reads: look from a little before the new bytes.
    const std::size_t from = have - n >= 3 ? have - n - 3 : 0;
    if (const auto end = seen.find("\r\n\r\n", from); end != std::string_view::npos) {
      // Bytes beyond the head would belong to the tunnel; they have no place to go here.
      if (end + 4 != have) co_return false;
      co_return head_is_200(seen.substr(0, end + 4));
    }
    if (ec || n == 0) co_return false;
  }
  co_return false;
}

// Connects `socket` to the upstream proxy, whose address may be a name and
// need not be public; bounded by `until`.
asio::awaitable<error_code> connect_proxy(tcp::socket& socket, const Url& proxy, TimePoint until) {
  const error_code failed = make_error_code(Errc::kUpstreamConnectFailed);
  if (proxy.scheme != "http" || proxy.port.empty()) co_return failed;
  const auto port = parse_port(proxy.port);
  if (!port || *port == 0) co_return failed;
  const auto addresses = co_await resolve_until(proxy.host, *port, until);
  if (!addresses) co_return failed;
  for (const auto& entry : *addresses) {
    if (Clock::now() >= until) break;
    if (!co_await connect_until(socket, entry.endpoint(), until)) co_return error_code{};
  }
  co_return failed;
}

// One attempt at one target address, directly or through the upstream.
asio::awaitable<error_code> dial(tcp::socket& socket, const tcp::endpoint& endpoint,
                                 const Options& options, TimePoint overall) {
  const TimePoint until = std::min(overall, Clock::now() + options.timing.relay_dial_attempt);
  if (!options.upstream) co_return co_await connect_until(socket, endpoint, until);

  if (const error_code ec = co_await connect_proxy(socket, *options.upstream, until); ec) {
    co_return ec;
  }
  const auto ip = IpAddress::from_sockaddr(endpoint.data(), endpoint.size());
  const std::string addr = ip ? dial_text(*ip, std::to_string(endpoint.port())) : std::string();
  if (!addr.empty()) {
    if (co_await proxy_exchange(socket, *options.upstream, addr, options.timing)) {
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
  mux::Stream& stream;
  tcp::socket& target;
  Counters& counters;
  bool counted = false;
  bool stopped = false;

  ~Pipe() { uncount(); }

  void count_open() {
    counters.active.fetch_add(1, std::memory_order_relaxed);
    counted = true;
  }
  void uncount() {
    if (counted) counters.active.fetch_sub(1, std::memory_order_relaxed);
    counted = false;
  }
  void add_shared(std::size_t n) {
    counters.shared.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  }

  // Wakes whichever copy still waits: a target operation fails once the socket
  // is closed, a stream write once the stream is closed, a stream read once
  // its deadline has passed.
  void stop() {
    if (stopped) return;
    stopped = true;
    uncount();
    error_code ignored;
    target.shutdown(tcp::socket::shutdown_both, ignored);
    target.close(ignored);
    stream.close();
    stream.set_read_deadline(TimePoint::min());
  }
};

// Stream to target. The bytes are written from the session's own receive
// buffer (lent by read_chunk()), so no copy buffer is held, idle or busy.
asio::awaitable<void> copy_to_target(Pipe& pipe, std::span<const std::uint8_t> early) {
  mux::Bytes chunk;
  try {
    if (!early.empty()) {
      auto [ec, n] = co_await asio::async_write(pipe.target, asio::buffer(early), kTuple);
      if (!ec) pipe.add_shared(n);
      if (ec) pipe.stop();
    }
    while (!pipe.stopped) {
      const std::error_code rec = co_await pipe.stream.read_chunk(chunk);
      if (!chunk.empty() && !pipe.stopped) {
        auto [ec, n] = co_await asio::async_write(pipe.target, asio::buffer(chunk), kTuple);
        if (ec) break;
        pipe.add_shared(n);
      }
      if (rec) break;
    }
  } catch (...) {
  }
  pipe.stream.give_back(std::move(chunk));
  pipe.stop();
}

// Target to stream. The target is read straight into an outgoing frame, taken
// from the session's pool only once the target has bytes and the peer has
// window: an idle relay holds no buffer. The socket is non-blocking.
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
      const std::size_t want = std::min(room, kCopyChunk);
      mux::Bytes frame = pipe.stream.frame_buffer(want);
      error_code ec;
      const std::size_t n =
          pipe.target.read_some(asio::buffer(frame.data() + mux::kHeaderSize, want), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        pipe.stream.recycle(std::move(frame));
        drained = true;
        continue;
      }
      if (n > 0) {
        frame.resize(mux::kHeaderSize + n);
        if (pipe.stream.write_frame(frame).ec) break;
        pipe.add_shared(n);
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

// True when the byte was written.
asio::awaitable<bool> send_status(mux::Stream& stream, Status status) {
  const auto byte = static_cast<std::uint8_t>(status);
  co_return !(co_await stream.write(asio::buffer(&byte, 1))).ec;
}

// Everything up to the copies' end; the caller closes the stream afterwards.
asio::awaitable<void> run(mux::Stream& stream, const Options& options, Counters& counters) {
  const Timing& timing = options.timing;
  stream.set_read_deadline(Clock::now() + timing.relay_request_line);
  auto request = co_await read_request(stream);
  stream.set_read_deadline(std::nullopt);
  const auto target = request ? parse_request(request->line) : std::nullopt;
  if (!target) {
    co_await send_status(stream, Status::kBadRequest);
    co_return;
  }
  const std::int64_t limit = options.limit < 1 ? kDefaultLimit : options.limit;
  if (port_blocked(target->port) || counters.active.load(std::memory_order_relaxed) >= limit) {
    co_await send_status(stream, Status::kRefused);
    co_return;
  }
  // Read once, by the same reading the block list uses, and dialled as read.
  const auto port = parse_port(target->port);
  const TimePoint overall = Clock::now() + timing.relay_connect;
  std::optional<tcp::resolver::results_type> addresses;
  if (port) addresses = co_await resolve_until(target->host, *port, overall);
  if (!addresses) {
    co_await send_status(stream, Status::kUnreachable);
    co_return;
  }

  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  bool public_found = false;
  bool connected = false;
  for (const auto& entry : *addresses) {
    tcp::endpoint endpoint = entry.endpoint();
    const auto ip = IpAddress::from_sockaddr(endpoint.data(), endpoint.size());
    if (!ip || !public_ip(*ip)) continue;
    public_found = true;
    if (Clock::now() >= overall) break;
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
    co_await send_status(stream, public_found ? Status::kUnreachable : Status::kRefused);
    co_return;
  }

  if (!co_await send_status(stream, Status::kConnected)) co_return;

  // Reads from the target are non-blocking attempts made once it is readable.
  error_code nb;
  socket.non_blocking(true, nb);
  if (nb) co_return;
  Pipe pipe{stream, socket, counters};
  pipe.count_open();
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
  try {
    co_await run(stream, options, counters);
  } catch (...) {
    // Nothing in there is meant to throw; should something (an allocation)
    // fail all the same, the stream is still closed.
  }
  try {
    stream.close();
  } catch (...) {
  }
}

}  // namespace brisel::relay
