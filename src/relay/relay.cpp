#include "relay/relay.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/deadline.hpp"
#include "relay/egress_policy.hpp"
#include "relay/pipe.hpp"
#include "relay/request.hpp"
#include "relay/target_dial.hpp"
#include "util/run_context.hpp"
#include "util/sizes.hpp"

namespace brisel::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// ---- the request line and the status byte on the stream ----

struct Request {
  std::string line;                // without its line feed
  std::vector<std::uint8_t> rest;  // what came after the line feed in the same read
};

// Reads up to and including the first line feed; nullopt when the stream ends,
// fails or passes its read deadline first, or the line grows beyond the limit.
asio::awaitable<std::optional<Request>> read_request(mux::Stream& stream) {
  std::string data;
  std::array<char, sizes::kRequestLineChunk> chunk{};
  // Each pass adds at least one byte or leaves, and the data is capped: bounded.
  for (;;) {
    const mux::IoResult r = co_await stream.read_some(asio::buffer(chunk));
    const std::size_t n = std::min(r.n, chunk.size());
    const std::size_t start = data.size();
    data.append(chunk.data(), n);
    if (const auto lf = data.find('\n', start); lf != std::string::npos) {
      if (lf > sizes::kMaxRequestLine) co_return std::nullopt;
      Request req;
      req.rest.assign(data.begin() + static_cast<std::ptrdiff_t>(lf + 1), data.end());
      data.resize(lf);
      req.line = std::move(data);
      co_return req;
    }
    if (r.ec || n == 0 || data.size() > sizes::kMaxRequestLine) co_return std::nullopt;
  }
}

// True when the byte was written.
asio::awaitable<bool> send_status(mux::Stream& stream, Status status) {
  const auto byte = static_cast<std::uint8_t>(status);
  co_return !(co_await stream.write(asio::buffer(&byte, 1))).ec;
}

// ---- one relay ----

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
  const std::int64_t limit = options.limit < 1 ? sizes::kRelayLimit : options.limit;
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
  tcp::socket socket(ex);
  net::DialResult dialled;  // unresolved unless dialled
  if (port) {
    const net::DialLimit within{clock, clock.after(timing.relay_connect), stream_gone};
    dialled = co_await dial_target(socket, target->host, *port, options, within);
  }
  switch (dialled.outcome) {
    case net::DialOutcome::kConnected:
      break;
    case net::DialOutcome::kUnresolved:
      counters.count(Outcome::kUnresolved);
      co_await send_status(stream, Status::kUnreachable);
      co_return;
    case net::DialOutcome::kRefusedAddress:
      counters.count(Outcome::kRefusedAddress);
      co_await send_status(stream, Status::kRefused);
      co_return;
    case net::DialOutcome::kUnreachable:
      counters.count(Outcome::kUnreachable);
      co_await send_status(stream, Status::kUnreachable);
      co_return;
  }
  counters.count(Outcome::kOpened);
  counters.last_opened_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch())
          .count(),
      std::memory_order_relaxed);

  if (!co_await send_status(stream, Status::kConnected)) co_return;
  // Bytes behind the request line in its read: a compliant hub sends none, but
  // dropping them would corrupt the stream without a trace, so they go first.
  co_await pipe(stream, socket, request->rest, options, counters, stream_gone);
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
