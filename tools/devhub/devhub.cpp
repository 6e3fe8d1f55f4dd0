// All of brisel-devhub's WebSocket, HTTP and TLS code lives in this file, so
// that the heavy Beast templates are compiled once.
#include "devhub.hpp"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "events.hpp"
#include "mux/frame.hpp"
#include "proxy.hpp"
#include "streams/ws_byte_stream.hpp"

namespace brisel::devhub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
// Makes each co_await return the error code in a tuple instead of throwing it, so callers must
// test ec before they use the result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kNodePath = "/node/connect";
constexpr std::string_view kApiPath = "/api/node/me";
constexpr std::string_view kDownloadsPath = "/downloads/";
// The largest file served from --downloads (packages are at most 200 MiB).
constexpr std::uintmax_t kMaxDownload = 256u << 20;
// Counts running serve() coroutines, so a node's long session holds one place just as a short API
// request does.
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kMaxEarningsFile = 16 * 1024 * 1024;
// As many bare headers as fit in 64 MiB (67,108,864 bytes). A ping has no payload, so the message
// is nothing but headers.
constexpr std::uint32_t kHugePingCount = (64u << 20) / mux::kHeaderSize;
// Far above the hub session's own keep-alive counter, so that the answers to
// these pings are told apart from the answers to the keep-alive pings.
constexpr std::uint32_t kHugeFirstValue = 0x80000000u;
constexpr std::string_view kTextMessage = "a text message from brisel-devhub (mode text)";

// Uses the steady clock, so a change of the system time cannot distort the reported durations.
std::chrono::milliseconds::rep ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

// ---- The connection under the WebSocket stream ----

// TCP or TLS over TCP, chosen at run time, so that one WebSocket stream type
// serves both ws:// and wss://. In mode no-close it also withholds our answer
// to the node's close frame and keeps the TCP connection when Beast would
// tear it down.
class Conn {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  // `tls` null: plain TCP.
  Conn(beast::tcp_stream tcp, ssl::context* tls) {
    // Exactly one of tls_ and tcp_ is filled here and stays so. The other methods pick their
    // branch by testing tls_ and dereference tcp_ without a check.
    if (tls != nullptr) {
      tls_.emplace(std::move(tcp), *tls);
    } else {
      tcp_.emplace(std::move(tcp));
    }
  }

  executor_type get_executor() { return next_layer().get_executor(); }
  // The TCP stream below either variant. Expiry times set on it also bound the TLS operations,
  // since those do their reads and writes through it.
  beast::tcp_stream& next_layer() { return tls_ ? tls_->next_layer() : *tcp_; }
  ssl::stream<beast::tcp_stream>* tls() { return tls_ ? &*tls_ : nullptr; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    // async_initiate turns the caller's token into one concrete handler, which either branch can
    // then take. The two stream types thus share one completion signature and one return type.
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            tcp_->async_read_some(b, std::move(handler));
          }
        },
        token, bufs);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (swallow_close_answer && !message_in_flight) {
            // Beast writes its answer to a close frame on its own, never while
            // a message is being written (messages are single frames here):
            // report it written and send nothing.
            const std::size_t n = beast::buffer_bytes(b);
            // The handler is posted, not called here, because an asynchronous operation must not
            // complete inside its own initiating call. Reporting all n bytes as written makes
            // Beast's write loop finish; a smaller number would make it come back with the rest.
            auto ex = asio::get_associated_executor(handler, get_executor());
            asio::post(ex, [h = std::move(handler), n]() mutable {
              std::move(h)(beast::error_code{}, n);
            });
            return;
          }
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            tcp_->async_write_some(b, std::move(handler));
          }
        },
        token, bufs);
  }

  // Mode no-close: set once the node's close frame has arrived (and we had
  // not sent ours); from then on our close frame is withheld.
  bool swallow_close_answer = false;
  // A WebSocket message of ours is being written.
  bool message_in_flight = false;
  // Mode no-close: takes the TCP socket where Beast would tear it down.
  std::function<void(tcp::socket)> keep_socket;

 private:
  std::optional<beast::tcp_stream> tcp_;
  std::optional<ssl::stream<beast::tcp_stream>> tls_;
};

// Found by Beast through argument-dependent lookup once a close handshake is
// over.
template <class Handler>
void async_teardown(beast::role_type role, Conn& conn, Handler&& handler) {
  // Both conditions are needed: the flag says that the node closed first in mode no-close, and
  // keep_socket must be there to receive the connection.
  if (conn.swallow_close_answer && conn.keep_socket) {
    // release_socket() takes the socket out of the stream, so destroying this Conn later does not
    // close the TCP connection.
    conn.keep_socket(conn.next_layer().release_socket());
    // Beast is told that the teardown succeeded. The close handshake then ends normally for the
    // session while the socket lives on elsewhere.
    auto ex = asio::get_associated_executor(handler, conn.get_executor());
    asio::post(
        ex, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(beast::error_code{}); });
    return;
  }
  // Otherwise Beast's own teardown runs for the stream type in use, with the usual end of the TLS
  // or TCP connection.
  if (auto* tls = conn.tls()) {
    beast::async_teardown(role, *tls, std::forward<Handler>(handler));
  } else {
    beast::async_teardown(role, conn.next_layer(), std::forward<Handler>(handler));
  }
}

using Ws = websocket::stream<Conn>;

// ---- Counting the node's answers to our pings ----

// Follows the multiplexer frames arriving from the node and counts the ping
// answers whose values lie in the expected range.
class PingTally {
 public:
  // Sets the range first to first + count - 1. Until this is called count_ is 0 and no answer can
  // match.
  void expect(std::uint32_t first, std::uint32_t count) {
    first_ = first;
    count_ = count;
    next_ = first;
  }

  // Chunks may cut the frame stream anywhere, so the position is kept between calls. If a chunk
  // ends 5 bytes into a header, have_ stays at 5 and the next chunk supplies the remaining bytes
  // before anything is decoded.
  void feed(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      // Payload bytes are skipped by count and not looked at, so data that resembles a ping header
      // is not counted.
      if (payload_left_ > 0) {
        const std::size_t n = std::min<std::size_t>(payload_left_, bytes.size());
        payload_left_ -= static_cast<std::uint32_t>(n);
        bytes = bytes.subspan(n);
        continue;
      }
      const std::size_t n = std::min(mux::kHeaderSize - have_, bytes.size());
      std::memcpy(header_ + have_, bytes.data(), n);
      have_ += n;
      bytes = bytes.subspan(n);
      if (have_ < mux::kHeaderSize) return;
      // Reset before decoding, so that the next pass starts a fresh header whatever the frame type
      // turns out to be.
      have_ = 0;
      const mux::Header h = mux::decode(std::span<const std::uint8_t, mux::kHeaderSize>(header_));
      if (h.frame_type() == mux::FrameType::kData) {
        // Just data frames are followed by length bytes of payload. In a ping the same field
        // carries the ping's value, and treating it as a payload size would lose the frame
        // boundaries.
        payload_left_ = h.length;
      } else if (h.frame_type() == mux::FrameType::kPing && h.has(mux::flag::kAck) &&
                 h.length - first_ < count_) {
        // The range test above relies on unsigned wrap-around. With first_ 0x80000000, a
        // keep-alive answer of value 5 gives 0x80000005, far above count_, and is ignored, while
        // 0x80000002 gives 2 and counts.
        ++answered_;
        // A gap or a swap marks the whole run as out of order for good. Counting then goes on from
        // the value just seen: after first_, a jump to first_ + 2 is noted and first_ + 3 is
        // expected next.
        if (h.length != next_) in_order_ = false;
        next_ = h.length + 1;
      }
    }
  }

  std::uint32_t count() const { return count_; }
  std::uint64_t answered() const { return answered_; }
  bool in_order() const { return in_order_; }

 private:
  std::uint8_t header_[mux::kHeaderSize] = {};
  // Bytes of header_ filled so far, below kHeaderSize whenever feed() returns.
  std::size_t have_ = 0;
  std::uint32_t payload_left_ = 0;
  std::uint32_t first_ = 0;
  std::uint32_t count_ = 0;
  std::uint32_t next_ = 0;
  std::uint64_t answered_ = 0;
  bool in_order_ = true;
};

// ---- The node session's byte stream ----

// The hub side's WsByteStream, plus what the modes need: a close status of
// our choosing, the huge message sent before any frame of the session, and
// the count of the node's ping answers.
class HubTransport final : public mux::ByteStream {
 public:
  // The timers take their executor from inner_, so inner_ must be declared, and thereby
  // constructed, before them. With hold_writes the gate starts closed, and send_pings() is what
  // opens it, so a caller passing true must also start that coroutine.
  HubTransport(Ws ws, const Timing& t, bool hold_writes)
      : inner_(std::move(ws), t.hub_close_write, t.hub_close_wait),
        close_bound_(t.hub_close_write + t.hub_close_wait),
        gate_(inner_.ws().get_executor()),
        stall_gate_(inner_.ws().get_executor()),
        gate_closed_(hold_writes) {}

  asio::any_io_executor executor() override { return inner_.executor(); }

  awaitable<std::error_code> read_into(asio::mutable_buffer scratch, const Take& take) override {
    // A stalled hub reads nothing more until the connection is dropped.
    while (stalled_ && !aborted_) {
      // The timer serves as a wake-up signal: it is set never to expire, and abort() cancels it.
      // The loop tests the flags again after each wake-up.
      stall_gate_.expires_at(asio::steady_timer::time_point::max());
      co_await stall_gate_.async_wait(kTuple);
    }
    if (aborted_) co_return std::make_error_code(std::errc::operation_canceled);
    // Without an expected range the bytes go straight to the caller's take, with no tally in
    // between.
    if (tally_.count() == 0) co_return co_await inner_.read_into(scratch, take);
    // Captures by reference, which holds because this coroutine's frame outlives the awaited read
    // below.
    const Take counting = [&](std::span<const std::uint8_t> bytes) {
      const auto before = tally_.answered();
      tally_.feed(bytes);
      // True just for the chunk that reaches the goal, so the line is printed once. With a count
      // of 100, a chunk moving answered from 98 to 100 reports; the next starts at 100 and does
      // not.
      if (before < tally_.count() && tally_.answered() >= tally_.count()) report_pings();
      take(bytes);
    };
    co_return co_await inner_.read_into(scratch, counting);
  }

  awaitable<mux::IoResult> write(std::span<const asio::mutable_buffer> bufs) override {
    // Holds the session's frames back until the huge message is out. Both send_pings() and abort()
    // wake this wait, and the flags tell which of them it was.
    while (gate_closed_ && !aborted_) {
      gate_.expires_at(asio::steady_timer::time_point::max());
      co_await gate_.async_wait(kTuple);
    }
    if (aborted_) co_return mux::IoResult{std::make_error_code(std::errc::operation_canceled), 0};
    // Conn withholds a write if the node has closed and this flag is down. Raising it around the
    // write lets frames of the session through and leaves Beast's own close answer to be caught.
    conn().message_in_flight = true;
    mux::IoResult r = co_await inner_.write(bufs);
    conn().message_in_flight = false;
    co_return r;
  }

  awaitable<void> shutdown() override {
    // Must be noted before closing starts, while the stream still counts as open. The control
    // callback in watch_close() and the final log line read it to tell who closed first.
    if (inner_.ws().is_open()) hub_closed_first_ = true;
    // The inner stream handles the close itself if no status was chosen, if the stream is no
    // longer open, or if it has already recorded an end of its own.
    if (!close_with_ || !inner_.ws().is_open() || inner_.end() != streams::WsEnd::kNone) {
      co_await inner_.shutdown();
      co_return;
    }
    // async_close() also waits for the node's close frame, which may never come. The deadline
    // calls abort() after the write and wait bounds together.
    const net::Deadline bound(inner_.ws().get_executor(), system_clock(), close_bound_,
                              [this] { abort(); });
    co_await inner_.ws().async_close(*close_with_, kTuple);
  }

  void abort() override {
    // Set before the timers are cancelled: the waiting loops test it on waking and would go back
    // to sleep if it were still false.
    aborted_ = true;
    gate_.cancel();
    stall_gate_.cancel();
    inner_.abort();
  }

  // From now on nothing more is read from the node.
  void stall() { stalled_ = true; }

  // The close status our close frame carries when we end the session (1000
  // without reason otherwise).
  void close_with(websocket::close_reason why) { close_with_ = std::move(why); }

  // Sends `count` pings as one message; the session's writes wait meanwhile.
  awaitable<void> send_pings(std::uint32_t first, std::uint32_t count) {
    // The buffer lives in this coroutine's frame, which stays in place until the write has
    // finished with it.
    std::vector<std::uint8_t> msg(std::size_t{count} * mux::kHeaderSize);
    for (std::uint32_t i = 0; i < count; ++i) {
      // The values run upwards from first, so 0x80000000, 0x80000001 and so on. The SYN flag marks
      // a request, which the node's answer returns with ACK and the same value.
      mux::encode(mux::make_header(mux::FrameType::kPing, mux::flag::kSyn, 0, first + i),
                  std::span<std::uint8_t, mux::kHeaderSize>(msg.data() + i * mux::kHeaderSize,
                                                            mux::kHeaderSize));
    }
    // The range is set before the write, because the node can answer the first pings while the
    // rest of the message is still on its way.
    tally_.expect(first, count);
    conn().message_in_flight = true;
    auto [ec, n] = co_await inner_.ws().async_write(asio::buffer(msg), kTuple);
    conn().message_in_flight = false;
    // The gate opens after a failed send too, otherwise the session's writes would wait until an
    // abort. It opens after message_in_flight is lowered, so a waiting write raises the flag for
    // itself.
    gate_closed_ = false;
    gate_.cancel();
    if (ec) {
      emit("pings send-failed why=" + quoted(ec.message()));
    } else {
      emit("pings sent " + std::to_string(count) + " bytes=" + std::to_string(n));
    }
  }

  void report_pings() const {
    emit("pings answered " + std::to_string(tally_.answered()) + " of " +
         std::to_string(tally_.count()) + (tally_.in_order() ? "" : " out-of-order"));
  }

  Conn& conn() { return inner_.ws().next_layer(); }
  Ws& ws() { return inner_.ws(); }
  streams::WsEnd end() const { return inner_.end(); }
  const PingTally& tally() const { return tally_; }
  // Our close frame went out before the node's arrived.
  bool hub_closed_first() const { return hub_closed_first_; }

 private:
  streams::WsByteStream<Ws> inner_;
  // The longest a close with a chosen status may take, writing and waiting together.
  Duration close_bound_;
  asio::steady_timer gate_;
  asio::steady_timer stall_gate_;
  bool gate_closed_;
  bool stalled_ = false;
  bool aborted_ = false;
  bool hub_closed_first_ = false;
  // Read once, in shutdown(), so it has to be set before the session is told to close.
  std::optional<websocket::close_reason> close_with_;
  PingTally tally_;
};

// ---- Bearer tokens ----

// Compares in time that depends on the expected token's length only.
bool same_token(std::string_view given, std::string_view expected) {
  // A difference in length is a mismatch from the start. Otherwise "abcd" would pass for an
  // expected "abc", since the loop looks at just the first three characters.
  unsigned diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    // Differences are gathered with OR and the loop runs to its end, so the position of the first
    // wrong character does not change the number of steps.
    diff |= static_cast<unsigned char>(g ^ expected[i]);
  }
  return diff == 0;
}

// Empty when the request carries an acceptable token, else why not.
std::string check_bearer(const http::request<http::string_body>& req,
                         const std::optional<std::string>& expected) {
  const auto it = req.find(http::field::authorization);
  if (it == req.end()) return "no Authorization header";
  // A view into the request's header, valid as long as req is.
  std::string_view v(it->value().data(), it->value().size());
  // The trailing space belongs to the scheme: "Bearer abc" and "BEARER abc" match, "Bearerabc"
  // does not.
  constexpr std::string_view kScheme = "bearer ";
  if (v.size() < kScheme.size() || !beast::iequals(v.substr(0, kScheme.size()), kScheme)) {
    return "not a bearer token";
  }
  v.remove_prefix(kScheme.size());
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  if (v.empty()) return "empty bearer token";
  // With no expected token configured, any token that is not empty is accepted.
  if (expected && !same_token(v, *expected)) return "wrong token";
  return {};
}

// ---- HTTP answers ----

http::response<http::string_body> make_response(const http::request<http::string_body>& req,
                                                http::status status, std::string body,
                                                std::string_view content_type = "text/plain") {
  http::response<http::string_body> res(status, req.version());
  res.set(http::field::server, "brisel-devhub");
  res.set(http::field::content_type, content_type);
  // Plain text gets a line end for people reading it in a terminal; JSON and file bodies must keep
  // their exact bytes.
  if (content_type == "text/plain") body += "\n";
  res.body() = std::move(body);
  res.keep_alive(false);
  // Comes last because it derives Content-Length from the body as it stands.
  res.prepare_payload();
  return res;
}

std::string json_error(std::string_view what) {
  return "{\"error\":" + quoted(what) + "}";
}

// ---- The hub ----

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  Hub(asio::io_context& io, const Options& o, ssl::context* tls, tcp::acceptor listener,
      tcp::acceptor proxy)
      : io_(io),
        opt_(o),
        tls_(tls),
        listener_(std::move(listener)),
        proxy_(std::move(proxy)),
        signals_(io, SIGINT, SIGTERM),
        session_done_(io) {}

  void start() {
    // shared_from_this() needs a shared_ptr that already owns the hub, so this cannot be done in
    // the constructor. The completion handlers keep a copy, which holds the hub alive as long as
    // its two loops run.
    auto self = shared_from_this();
    asio::co_spawn(io_, accept_loop(), [self](std::exception_ptr) {});
    auto env = std::make_shared<ProxyEnv>();
    env->timing = opt_.timing;
    // The proxy asks for the session each time instead of holding one, so it follows replacements
    // and gets null between sessions. The weak pointer keeps the proxy's environment from owning
    // the hub.
    env->session = [weak = weak_from_this()]() -> std::shared_ptr<mux::Session> {
      auto hub = weak.lock();
      return hub && hub->active_ ? hub->active_->session : nullptr;
    };
    asio::co_spawn(io_, run_proxy(proxy_, std::move(env)), [self](std::exception_ptr) {});
    wait_signal();
  }

 private:
  struct Active {
    std::shared_ptr<mux::Session> session;
    // Valid as long as session is held, which is why the two are stored and captured together.
    HubTransport* transport;  // owned by the session
    std::string peer;
    // Tells this session from a later one that has taken its place in active_.
    std::uint64_t serial;
  };

  void wait_signal() {
    signals_.async_wait([self = shared_from_this()](boost::system::error_code ec, int sig) {
      // The wait was cancelled, so it is not armed again.
      if (ec) return;
      if (self->stopping_) {
        emit("stopping now (second signal)");
        self->io_.stop();
        return;
      }
      // Armed again before stop() starts, so that a second signal during a slow shutdown is heard
      // and takes the branch above.
      self->wait_signal();
      asio::co_spawn(self->io_, self->stop(sig == SIGINT ? "SIGINT" : "SIGTERM"), asio::detached);
    });
  }

  awaitable<void> stop(std::string signal_name) {
    auto self = shared_from_this();
    // From here handshake() refuses new sessions, which this coroutine would otherwise know
    // nothing of.
    stopping_ = true;
    emit("stopping signal=" + signal_name);
    boost::system::error_code ignored;
    // Closing the acceptor completes the pending accept with an error, and accept_loop() then
    // returns.
    listener_.close(ignored);
    proxy_.close(ignored);
    if (active_) {
      const std::uint64_t serial = active_->serial;
      // Must precede close(), because the transport reads the status when it shuts down.
      active_->transport->close_with({websocket::close_code::going_away, "hub stopping"});
      active_->session->close();
      // Allows for the last multiplexer write, then the close frame, then the node's answer. After
      // that the hub stops even if the session has not ended.
      const auto limit = std::chrono::steady_clock::now() + opt_.timing.mux_write_timeout +
                         opt_.timing.hub_close_write + opt_.timing.hub_close_wait;
      // session_done_ is also cancelled when a replaced session ends, so waking proves nothing by
      // itself. The serial shows whether the session being closed is still the active one.
      while (active_ && active_->serial == serial && std::chrono::steady_clock::now() < limit) {
        session_done_.expires_at(limit);
        co_await session_done_.async_wait(kTuple);
      }
    }
    emit("stopped");
    io_.stop();
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await listener_.async_accept(kTuple);
      if (!ec) {
        // Small frames must not wait for delayed acknowledgements.
        boost::system::error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
      }
      // Tests the acceptor as well as the error, since stop() may close it just after an accept
      // has succeeded.
      if (!listener_.is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors, or a connection that died in the queue: pause
        // briefly rather than spin.
        asio::steady_timer pause(io_, std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
        continue;
      }
      if (connections_ >= kMaxConnections) {
        emit("busy connections=" + std::to_string(connections_) + " (connection dropped)");
        // The socket is closed as sock goes out of scope, without an HTTP answer.
        continue;
      }
      // Raised before the coroutine starts and lowered in its completion handler, which runs on a
      // return and on an exception alike, so the count cannot drift.
      ++connections_;
      asio::co_spawn(io_, serve(std::move(sock)),
                     [self = shared_from_this()](std::exception_ptr e) {
                       --self->connections_;
                       if (!e) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         emit(std::string("connection-error what=") + quoted(ex.what()));
                       }
                     });
    }
  }

  // One connection on the listener: TLS, one HTTP request, then the node's
  // WebSocket session or one API answer.
  awaitable<void> serve(tcp::socket sock) {
    auto self = shared_from_this();
    boost::system::error_code ep_ec;
    const auto ep = sock.remote_endpoint(ep_ec);
    // The client may already be gone, in which case its address cannot be had and the log shows
    // "?".
    const std::string peer = ep_ec ? std::string("?") : endpoint_text(ep);

    Ws ws(beast::tcp_stream(std::move(sock)), tls_);
    Conn& conn = ws.next_layer();
    // One time limit for the TLS handshake and the request together. It stays in force until
    // respond() sets a new one or handshake() lifts it.
    conn.next_layer().expires_after(opt_.timing.hub_handshake);
    if (auto* tls = conn.tls()) {
      auto [ec] = co_await tls->async_handshake(ssl::stream_base::server, kTuple);
      if (ec) {
        emit("tls failed peer=" + peer + " why=" + quoted(ec.message()));
        co_return;
      }
    }
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // A header above 16 KiB or a body above 64 KiB makes the read fail, and the connection ends
    // without an answer.
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    auto [ec, n] = co_await http::async_read(conn, buffer, parser, kTuple);
    if (ec) {
      // A client that connects and leaves without sending a request is not worth a log line.
      if (ec != http::error::end_of_stream) {
        emit("http bad-request peer=" + peer + " why=" + quoted(ec.message()));
      }
      co_return;
    }
    http::request<http::string_body> req = parser.release();
    const std::string_view target(req.target().data(), req.target().size());
    // Drops the query: "/api/node/me?x=1" becomes "/api/node/me". Without a question mark find()
    // gives npos and substr() takes the whole target.
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == kNodePath) {
      // The stream moves out here, so conn, which refers into it, must not be used in this
      // function afterwards.
      co_await handshake(std::move(ws), req, peer);
    } else if (path == kApiPath) {
      co_await api(conn, req, peer);
    } else if (path.starts_with(kDownloadsPath) && !opt_.downloads.empty()) {
      co_await download(conn, req, path.substr(kDownloadsPath.size()), peer);
    } else {
      emit("http 404 " + std::string(req.method_string()) + " " + quoted(target) + " peer=" + peer);
      co_await respond(conn,
                       make_response(req, http::status::not_found,
                                     "not found; a node connects to " + std::string(kNodePath)));
    }
  }

  // Writes `res`, then ends the connection politely within the close bounds.
  awaitable<void> respond(Conn& conn, http::response<http::string_body> res) {
    auto [ec, n] = co_await http::async_write(conn, res, kTuple);
    auto& tcp = conn.next_layer();
    // Replaces the limit set in serve(), which still covered the write of the response, so a slow
    // client cannot hold the connection open.
    tcp.expires_after(opt_.timing.hub_close_write + opt_.timing.hub_close_wait);
    if (auto* tls = conn.tls(); tls != nullptr && !ec) {
      // Sends the TLS close notification and waits for the client's, within the limit just set.
      co_await tls->async_shutdown(kTuple);
    } else if (!ec) {
      boost::system::error_code ignored;
      tcp.socket().shutdown(tcp::socket::shutdown_send, ignored);
      // Read to the client's end, so that closing does not reset the
      // connection under a response it has not read yet.
      std::vector<char> sink(4096);
      // Reads at most 64 times 4096 bytes, 256 KiB, so a client that keeps sending cannot prolong
      // the close without end.
      for (int i = 0; i < 64; ++i) {
        auto [rec, rn] = co_await tcp.async_read_some(asio::buffer(sink), kTuple);
        if (rec) break;
      }
    }
    tcp.close();
  }

  awaitable<void> refuse(Conn& conn, const http::request<http::string_body>& req,
                         http::status status, const std::string& peer, std::string_view why) {
    emit("handshake refused " + std::to_string(static_cast<unsigned>(status)) + " peer=" + peer +
         " why=" + quoted(why));
    auto res = make_response(req, status, std::string(why));
    // HTTP requires a 401 answer to name the scheme that would be accepted.
    if (status == http::status::unauthorized) {
      res.set(http::field::www_authenticate, "Bearer realm=\"brisel-devhub\"");
    }
    co_await respond(conn, std::move(res));
  }

  awaitable<void> handshake(Ws ws, const http::request<http::string_body>& req,
                            const std::string& peer) {
    Conn& conn = ws.next_layer();
    // The mode is looked at before the token, so a node meets the configured behaviour whatever
    // credentials it sends.
    switch (opt_.mode) {
      case Mode::kSilent: {
        emit("handshake held peer=" + peer + " (mode silent)");
        // Without this the limit from serve() would end the read loop, and the time reported would
        // be the hub's and not the node's.
        conn.next_layer().expires_never();
        const auto since = std::chrono::steady_clock::now();
        std::vector<char> sink(4096);
        for (;;) {
          auto [ec, n] = co_await conn.async_read_some(asio::buffer(sink), kTuple);
          if (ec) break;
        }
        emit("handshake held-closed peer=" + peer + " after-ms=" + std::to_string(ms_since(since)));
        co_return;
      }
      case Mode::kUnauthorized:
        co_return co_await refuse(conn, req, http::status::unauthorized, peer, "mode unauthorized");
      case Mode::kForbidden:
        co_return co_await refuse(conn, req, http::status::forbidden, peer, "mode forbidden");
      case Mode::kError500:
        co_return co_await refuse(conn, req, http::status::internal_server_error, peer,
                                  "mode error500");
      default:
        break;
    }
    // Checked before the upgrade, so a plain request without a token gets 401 and not 426.
    if (std::string why = check_bearer(req, opt_.token); !why.empty()) {
      co_return co_await refuse(conn, req, http::status::unauthorized, peer, why);
    }
    if (!websocket::is_upgrade(req)) {
      co_return co_await refuse(conn, req, http::status::upgrade_required, peer,
                                "not a WebSocket upgrade request");
    }
    // stop() closes just the session that is active when it runs; one opened later would be cut
    // off without a close frame.
    if (stopping_) {
      co_return co_await refuse(conn, req, http::status::service_unavailable, peer, "hub stopping");
    }
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "brisel-devhub"); }));
    // serve() has already read the request from the socket, so it is handed over here instead of
    // being read again.
    auto [ec] = co_await ws.async_accept(req, kTuple);
    if (ec) {
      emit("handshake failed peer=" + peer + " why=" + quoted(ec.message()));
      co_return;
    }
    // The handshake limit would otherwise expire in the middle of the session and cut it off.
    conn.next_layer().expires_never();
    const auto ua = req[http::field::user_agent];
    emit("session open " + peer + " ua=" + quoted(std::string_view(ua.data(), ua.size())));
    co_await run_session(std::move(ws), peer);
  }

  awaitable<void> run_session(Ws ws, std::string peer) {
    auto self = shared_from_this();
    auto ex = ws.get_executor();
    // Sent before the transport takes the stream, so the text message precedes any frame of the
    // session.
    if (opt_.mode == Mode::kText) {
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(kTextMessage), kTuple);
      if (ec) {
        emit("text send-failed peer=" + peer + " why=" + quoted(ec.message()));
      } else {
        emit("text sent peer=" + peer);
      }
    }
    auto owned =
        std::make_unique<HubTransport>(std::move(ws), opt_.timing, opt_.mode == Mode::kHuge);
    // Taken before ownership passes to the session; the local session pointer keeps it valid to
    // the end of this function.
    HubTransport* t = owned.get();
    // Must come after the stream has moved into the transport, since the callbacks hold references
    // to the transport and its Conn. The transport is on the heap and stays at that address.
    if (opt_.mode == Mode::kNoClose) watch_close(*t, peer);
    auto session =
        mux::Session::make(std::move(owned), mux::Config::with(mux::Role::kClient, opt_.timing));
    const std::uint64_t serial = ++serials_;
    // The newest session wins. The old one is told to close but not waited for; its own
    // run_session() finishes and logs it.
    if (active_) {
      emit("session replaced peer=" + active_->peer + " by=" + peer);
      active_->transport->close_with({websocket::close_code::normal, "replaced by a new session"});
      active_->session->close();
    }
    active_ = Active{session, t, peer, serial};

    if (opt_.mode == Mode::kHuge) {
      // The handler's copy of session keeps the transport alive until the pings are sent, even if
      // the session ends first.
      asio::co_spawn(ex, t->send_pings(kHugeFirstValue, kHugePingCount),
                     [session](std::exception_ptr) {});
    }
    asio::steady_timer drop(ex);
    if (opt_.mode == Mode::kDropAfter) {
      drop.expires_after(opt_.drop_after);
      // The captured session keeps t valid. Cancelling the timer sets ec, and ended() covers an
      // expiry that was already queued when the session ended.
      drop.async_wait([session, t, ms = opt_.drop_after.count()](boost::system::error_code ec) {
        if (ec || session->ended()) return;
        emit("session dropping after-ms=" + std::to_string(ms) + " (closing with 1000)");
        t->close_with({websocket::close_code::normal, "drop-after"});
        session->close();
      });
    }

    if (opt_.mode == Mode::kStallAfter) {
      drop.expires_after(opt_.drop_after);
      drop.async_wait([session, t, ms = opt_.drop_after.count()](boost::system::error_code ec) {
        if (ec || session->ended()) return;
        emit("session stalled after-ms=" + std::to_string(ms) + " (no more reads)");
        // The session is left open on purpose: reading stops, and what happens next is up to the
        // node or the session's own timeouts.
        t->stall();
      });
    }

    // Returns once the session is over, for whatever reason; what follows is the report and the
    // clean-up.
    const std::error_code why = co_await session->run();
    drop.cancel();

    const websocket::close_reason& cr = t->ws().reason();
    const std::string code =
        cr.code == websocket::close_code::none ? "none" : std::to_string(cr.code);
    std::string line = "session closed code=" + code +
                       " reason=" + quoted(std::string_view(cr.reason.data(), cr.reason.size())) +
                       " peer=" + peer + " by=" + (t->hub_closed_first() ? "hub" : "node");
    if (t->end() == streams::WsEnd::kText) line += " (node sent a text message; closed with 1003)";
    line += " mux=" + quoted(why.message());
    emit(line);
    // A full count was reported when it was reached, so a line is due here just for a shortfall.
    if (opt_.mode == Mode::kHuge && t->tally().answered() < t->tally().count()) t->report_pings();
    // A session that was replaced finds another serial here and must leave its successor in place.
    if (active_ && active_->serial == serial) active_.reset();
    // Wakes stop() if it is waiting; without a waiter it does nothing.
    session_done_.cancel();
  }

  // Mode no-close: once the node's close frame arrives, our answer is
  // withheld and the TCP connection is kept until the node drops it.
  void watch_close(HubTransport& t, const std::string& peer) {
    Conn& conn = t.conn();
    t.ws().control_callback([&t, &conn](websocket::frame_type kind, beast::string_view) {
      // If we closed first, this frame is the node's answer to ours, and the normal teardown
      // should follow.
      if (kind == websocket::frame_type::close && !t.hub_closed_first()) {
        conn.swallow_close_answer = true;
      }
    });
    // Called from async_teardown() with the released socket. The weak pointer avoids a cycle, as
    // the hub owns the session and thereby this callback.
    conn.keep_socket = [weak = weak_from_this(), peer](tcp::socket sock) {
      auto hub = weak.lock();
      if (!hub) return;
      emit("no-close holding peer=" + peer + " (close frame not answered)");
      asio::co_spawn(hub->io_, hold(std::move(sock), peer), asio::detached);
    };
  }

  static awaitable<void> hold(tcp::socket sock, std::string peer) {
    const auto since = std::chrono::steady_clock::now();
    std::vector<char> sink(4096);
    for (;;) {
      // Data is read and dropped; the loop ends on the node's end of stream or on an error, which
      // dates the release.
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(sink), kTuple);
      if (ec) break;
    }
    emit("no-close released peer=" + peer + " after-ms=" + std::to_string(ms_since(since)));
  }

  awaitable<void> api(Conn& conn, const http::request<http::string_body>& req,
                      const std::string& peer) {
    auto answer = [&](http::status status, std::string body) {
      emit("api " + std::string(req.method_string()) + " " + std::string(kApiPath) + " " +
           std::to_string(static_cast<unsigned>(status)) + " peer=" + peer);
      return make_response(req, status, std::move(body), "application/json");
    };
    // The checks run in a fixed order: token, method, forced status, then the content. A wrong
    // token thus gives 401 even when --earnings-status is set.
    if (std::string why = check_bearer(req, opt_.token); !why.empty()) {
      auto res = answer(http::status::unauthorized, json_error(why));
      res.set(http::field::www_authenticate, "Bearer realm=\"brisel-devhub\"");
      co_return co_await respond(conn, std::move(res));
    }
    if (req.method() != http::verb::get) {
      auto res = answer(http::status::method_not_allowed, json_error("only GET"));
      res.set(http::field::allow, "GET");
      co_return co_await respond(conn, std::move(res));
    }
    if (opt_.earnings_status != 200) {
      co_return co_await respond(
          conn, answer(static_cast<http::status>(opt_.earnings_status),
                       json_error("status " + std::to_string(opt_.earnings_status) +
                                  " set by --earnings-status")));
    }
    if (opt_.earnings_file.empty()) {
      co_return co_await respond(conn, answer(http::status::ok, opt_.earnings));
    }
    std::string body;
    // Read again for each request, so an edited file takes effect without a restart.
    if (!read_earnings_file(body)) {
      co_return co_await respond(conn, answer(http::status::internal_server_error,
                                              json_error("cannot read the earnings file")));
    }
    co_await respond(conn, answer(http::status::ok, std::move(body)));
  }

  // One file of the --downloads folder, read whole.
  awaitable<void> download(Conn& conn, const http::request<http::string_body>& req,
                           std::string_view name, const std::string& peer) {
    auto answer = [&](http::status status, std::string body, std::string_view type) {
      // The size is logged before body is moved into the response.
      emit("download " + std::to_string(static_cast<unsigned>(status)) + " " + quoted(name) +
           " bytes=" + std::to_string(body.size()) + " peer=" + peer);
      return make_response(req, status, std::move(body), type);
    };
    if (req.method() != http::verb::get) {
      co_return co_await respond(
          conn, answer(http::status::method_not_allowed, "only GET", "text/plain"));
    }
    std::string body;
    // The name must be a single plain file name: "node.zip" passes, while "", ".hidden", "../x"
    // and "a/b" are answered with 404.
    const bool plain =
        !name.empty() && name.front() != '.' && name.find_first_of("/\\") == std::string_view::npos;
    const std::string file = opt_.downloads + "/" + std::string(name);
    struct stat st {};
    // The name is tested first, so stat() is not called for a refused one. Folders and other
    // special files count as missing, as does a file above the limit.
    if (!plain || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > kMaxDownload) {
      co_return co_await respond(conn,
                                 answer(http::status::not_found, "no such file", "text/plain"));
    }
    std::ifstream in(file, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), {});
    const std::string_view type = name.ends_with(".json")  ? "application/json"
                                  : name.ends_with(".zip") ? "application/zip"
                                                           : "application/octet-stream";
    co_await respond(conn, answer(http::status::ok, std::move(body), type));
  }

  bool read_earnings_file(std::string& body) const {
    std::ifstream in(opt_.earnings_file, std::ios::binary);
    if (in) {
      body.assign(std::istreambuf_iterator<char>(in), {});
    }
    // A file that could not be opened has its fail bit set without end-of-file, which separates it
    // from an empty but readable one.
    if (!in && !in.eof()) {
      emit("api earnings-file-unreadable file=" + quoted(opt_.earnings_file));
      return false;
    }
    if (body.size() > kMaxEarningsFile) {
      emit("api earnings-file-too-large file=" + quoted(opt_.earnings_file));
      return false;
    }
    // The parsed value is thrown away; parsing just decides whether to log a note. Broken JSON is
    // still served, so that the node's handling of it can be tested.
    boost::system::error_code ec;
    boost::json::parse(body, ec);
    if (ec) {
      emit("api earnings-file-not-json file=" + quoted(opt_.earnings_file) +
           " why=" + quoted(ec.message()) + " (served as it is)");
    }
    return true;
  }

  asio::io_context& io_;
  // A reference: the caller's options must outlive the hub and its coroutines.
  const Options& opt_;
  ssl::context* tls_;
  tcp::acceptor listener_;
  tcp::acceptor proxy_;
  asio::signal_set signals_;
  // Used as a signal between coroutines: stop() waits on it and run_session() cancels it.
  asio::steady_timer session_done_;
  std::optional<Active> active_;
  std::uint64_t serials_ = 0;
  // A plain integer is enough, since one thread runs the io_context.
  std::size_t connections_ = 0;
  bool stopping_ = false;
};

bool open_acceptor(tcp::acceptor& acc, const HostPort& hp, std::string& error) {
  boost::system::error_code ec;
  // Takes numeric addresses and does no name lookup, so "localhost" is reported as a bad address.
  const auto addr = asio::ip::make_address(hp.host, ec);
  if (ec) {
    error = "bad address " + hp.host;
    return false;
  }
  const tcp::endpoint ep(addr, hp.port);
  acc.open(ep.protocol(), ec);
  // Each step runs if the one before succeeded, so ec keeps the first failure. The option has to
  // be set before bind() to have an effect on it.
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) error = "cannot listen on " + endpoint_text(ep) + ": " + ec.message();
  return !ec;
}

}  // namespace

// Sets up TLS and both listening sockets, prints the addresses and settings, then runs the hub
// until a signal stops it. Failures of the set-up go to stderr and return 1, before any event line
// is printed. Once the loop has run, the result is 0.
int run_devhub(const Options& o) {
  std::optional<ssl::context> tls;
  if (!o.tls_cert.empty()) {
    // Filling the optional is what switches TLS on; the schemes printed below and the pointer
    // given to the hub both follow from it.
    tls.emplace(ssl::context::tls_server);
    boost::system::error_code ec;
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                     ec);
    if (!ec) tls->use_certificate_chain_file(o.tls_cert, ec);
    if (ec) {
      std::cerr << "brisel-devhub: cannot load certificate " << o.tls_cert << ": " << ec.message()
                << "\n";
      return 1;
    }
    tls->use_private_key_file(o.tls_key, ssl::context::pem, ec);
    if (ec) {
      std::cerr << "brisel-devhub: cannot load private key " << o.tls_key << ": " << ec.message()
                << "\n";
      return 1;
    }
  }

  // The hint 1 promises that a single thread runs the loop. The hub's state has no locks and
  // depends on that.
  asio::io_context io(1);
  tcp::acceptor listener(io);
  tcp::acceptor proxy(io);
  std::string error;
  if (!open_acceptor(listener, o.listen, error) || !open_acceptor(proxy, o.proxy, error)) {
    std::cerr << "brisel-devhub: " << error << "\n";
    return 1;
  }
  const std::string scheme = tls ? "s" : "";
  // Asks the socket for its address instead of printing the option, so that with port 0 the port
  // chosen by the system is shown.
  const std::string base = endpoint_text(listener.local_endpoint());
  emit("listening ws" + scheme + "://" + base + std::string(kNodePath));
  emit("api http" + scheme + "://" + base + std::string(kApiPath));
  if (!o.downloads.empty())
    emit("downloads http" + scheme + "://" + base + std::string(kDownloadsPath));
  emit("proxy http://" + endpoint_text(proxy.local_endpoint()));
  std::string config = "config mode=" + std::string(mode_name(o.mode));
  if (o.mode == Mode::kDropAfter || o.mode == Mode::kStallAfter) {
    config += "=" + std::to_string(o.drop_after.count());
  }
  config += std::string(" token=") + (o.token ? "required" : "any");
  config += std::string(" tls=") + (tls ? "on" : "off");
  config += " earnings=" +
            (o.earnings_file.empty() ? std::string("inline") : "file:" + quoted(o.earnings_file));
  if (o.earnings_status != 200) config += " earnings-status=" + std::to_string(o.earnings_status);
  emit(config);

  auto hub =
      std::make_shared<Hub>(io, o, tls ? &*tls : nullptr, std::move(listener), std::move(proxy));
  hub->start();
  // From here the hub is owned by its coroutines and handlers alone.
  hub.reset();
  // Printed before the loop runs, yet already true for clients: both sockets are listening, so
  // early connections queue until they are accepted.
  emit("ready");
  // Blocks until stop() or a second signal stops the io_context.
  io.run();
  return 0;
}

}  // namespace brisel::devhub
