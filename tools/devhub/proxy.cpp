/*
 * Accepts client connections, turns each valid CONNECT request into one stream on the current node
 * session, and copies bytes both ways until both directions are done. run_proxy spawns one
 * serve_client coroutine per connection, which reads the head, checks method and target, opens the
 * stream, sends the request line and waits for a status byte. Only after the 200 reply do
 * client_to_node and node_to_client run side by side, sharing the socket, the stream and a
 * Counters owned by serve_client. Each connection carries a single request, and its socket closes
 * when serve_client returns.
 */
#include "proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "events.hpp"

namespace brisel::devhub {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
// Makes an operation hand back its error code in the result instead of throwing, so each caller
// has to look at ec itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Compared before each read, so the last read may overshoot: buf can reach 16383 + 4096 = 20479
// bytes, and a head completed by that read still counts.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxTarget = 1024;
constexpr std::size_t kRelayBuffer = 32 * 1024;
constexpr std::size_t kMaxClients = 512;

// The HTTP version is checked during parsing and then dropped, since nothing later depends on it.
struct Request {
  std::string method;
  std::string target;
};

// Covers the codes sent here; a new one needs its own case or goes out as "Error".
std::string_view reason_phrase(unsigned code) {
  switch (code) {
    case 200:
      return "Connection established";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 405:
      return "Method Not Allowed";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// The HTTP status a node's status byte turns into.
unsigned http_for_status(std::uint8_t status) {
  switch (status) {
    case 0:
      return 200;
    case 1:
      return 400;
    case 2:
      return 403;
    default:
      return 502;  // 3 (unreachable), and anything a node should not send
  }
}

// Sends the whole response in one write. `status` is empty when no node answered, which leaves out
// the X-Brisel-Status header. The write's result is dropped, so a client that has gone away shows
// up only in later socket operations.
awaitable<void> reply(tcp::socket& sock, unsigned code, std::optional<std::uint8_t> status,
                      std::string_view body) {
  std::string r =
      "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason_phrase(code)) + "\r\n";
  if (status) r += "X-Brisel-Status: " + std::to_string(*status) + "\r\n";
  // A 200 to CONNECT has no body and no length: whatever follows the blank line is already tunnel
  // data. Other codes carry a text body, and Content-Length counts the added newline, so "bad
  // CONNECT target" (18 characters) gives 19.
  if (code != 200) {
    if (code == 405) r += "Allow: CONNECT\r\n";
    std::string text = std::string(body) + "\n";
    r += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + text;
  } else {
    r += "\r\n";
  }
  co_await asio::async_write(sock, asio::buffer(r), kTuple);
}

// Reads until the end of the request head, within `limit`. On success `buf`
// holds the head and whatever followed it, and `head_size` the head's length.
awaitable<bool> read_head(tcp::socket& sock, std::string& buf, std::size_t& head_size,
                          Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // One timer covers the entire head, so a client sending a byte at a time cannot extend its
  // limit.
  asio::steady_timer timer(sock.get_executor(), limit);
  std::vector<char> chunk(4096);
  while (buf.size() < kMaxHead) {
    auto done =
        co_await (sock.async_read_some(asio::buffer(chunk), kTuple) || timer.async_wait(kTuple));
    // Index 0 means the read finished first; otherwise the timer won and the pending read was
    // cancelled.
    if (done.index() != 0) co_return false;
    auto [ec, n] = std::get<0>(done);
    buf.append(chunk.data(), n);
    // Searches the whole buffer, not just the new chunk, because the four-byte terminator may be
    // split between two reads.
    if (const auto end = buf.find("\r\n\r\n"); end != std::string::npos) {
      head_size = end + 4;
      co_return true;
    }
    if (ec) co_return false;
  }
  co_return false;
}

// Requires exactly two spaces. "CONNECT a:443 HTTP/1.1" has them at 7 and 13, so the target is the
// 5 characters from 8, "a:443". An empty target gets through here and is refused by
// target_fits_request_line.
std::optional<Request> parse_request_line(std::string_view head) {
  const auto eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  Request r{std::string(line.substr(0, sp1)), std::string(line.substr(sp1 + 1, sp2 - sp1 - 1))};
  if (r.method.empty() || !line.substr(sp2 + 1).starts_with("HTTP/")) return std::nullopt;
  return r;
}

// The target goes to the node as written: the node judges it. Only what would
// break the request line is refused here.
bool target_fits_request_line(std::string_view target) {
  if (target.empty() || target.size() > kMaxTarget) return false;
  for (const char c : target) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would turn negative and be
    // refused as control characters. A line feed must be refused, as it would end the node's
    // request line early.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

// Lives in serve_client's frame and is read once both directions have finished. Bytes are added
// before the error is examined, so a partly completed write is counted too.
struct Counters {
  std::uint64_t up = 0;    // client to node
  std::uint64_t down = 0;  // node to client
};

// Client-side half of the relay. `early` holds bytes that arrived behind the request head; they
// must go out before anything newly read, or the node would see the data out of order.
awaitable<void> client_to_node(tcp::socket& sock, mux::Stream& stream, std::string early,
                               Counters& c) {
  if (!early.empty()) {
    mux::IoResult w = co_await stream.write(asio::buffer(early));
    c.up += w.n;
    if (w.ec) {
      sock.close();
      co_return;
    }
  }
  std::vector<char> buf(kRelayBuffer);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
    if (n > 0) {
      mux::IoResult w = co_await stream.write(asio::buffer(buf.data(), n));
      c.up += w.n;
      if (w.ec) {
        stream.reset();
        sock.close();
        co_return;
      }
    }
    // The client finished sending but may still be receiving, so only the stream is closed and the
    // socket stays open for node_to_client. Other errors end both sides.
    if (ec == asio::error::eof) {
      stream.close();
      co_return;
    }
    if (ec) {
      stream.reset();
      sock.close();
      co_return;
    }
  }
}

awaitable<void> node_to_client(tcp::socket& sock, mux::Stream& stream, Counters& c) {
  std::vector<char> buf(kRelayBuffer);
  for (;;) {
    // Data is delivered before r.ec is considered, so bytes arriving together with an end or an
    // error still reach the client.
    mux::IoResult r = co_await stream.read_some(asio::buffer(buf));
    if (r.n > 0) {
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(buf.data(), r.n), kTuple);
      c.down += n;
      if (ec) {
        stream.reset();
        sock.close();
        co_return;
      }
    }
    if (r.ec == mux::Errc::kEof) {
      boost::system::error_code ignored;
      // Shuts down only the sending side, so the client can go on uploading after the node has
      // finished. An error here is ignored because the client may already be gone.
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (r.ec) {
      stream.reset();
      sock.close();
      co_return;
    }
  }
}

awaitable<void> serve_client(tcp::socket sock, std::shared_ptr<const ProxyEnv> env) {
  boost::system::error_code ignored;
  const auto peer_ep = sock.remote_endpoint(ignored);
  const std::string client = ignored ? std::string("?") : endpoint_text(peer_ep);

  std::string buf;
  std::size_t head_size = 0;
  // Timeout, oversized head and early disconnect all end here, and the connection is dropped
  // without a response.
  if (!co_await read_head(sock, buf, head_size, env->timing.control_header_read)) {
    emit("proxy bad-request client=" + client + " why=\"no complete request head\"");
    co_return;
  }
  auto req = parse_request_line(std::string_view(buf).substr(0, head_size));
  if (!req) {
    emit("proxy 400 client=" + client + " why=\"malformed request line\"");
    co_await reply(sock, 400, std::nullopt, "malformed request line");
    co_return;
  }
  if (req->method != "CONNECT") {
    emit("proxy 405 method=" + quoted(req->method) + " client=" + client);
    co_await reply(sock, 405, std::nullopt,
                   "this proxy only relays CONNECT requests, for example: curl -x "
                   "http://HOST:PORT https://example.com/");
    co_return;
  }
  if (!target_fits_request_line(req->target)) {
    emit("proxy 400 client=" + client + " why=\"target cannot be sent to the node\"");
    co_await reply(sock, 400, std::nullopt, "bad CONNECT target");
    co_return;
  }

  // The shared pointer is held until this coroutine returns, so the session object outlives the
  // stream even if the hub switches to another session meanwhile.
  auto session = env->session ? env->session() : nullptr;
  if (!session || session->ended()) {
    emit("connect refused http=503 target=" + quoted(req->target) + " client=" + client +
         " why=\"no node session\"");
    co_await reply(sock, 503, std::nullopt, "no node is connected to the hub");
    co_return;
  }
  auto [oec, stream] = co_await session->open();
  if (oec) {
    emit("connect failed http=502 target=" + quoted(req->target) +
         " why=" + quoted("cannot open a stream: " + oec.message()));
    co_await reply(sock, 502, std::nullopt, "cannot open a stream to the node: " + oec.message());
    co_return;
  }
  const std::string sid = std::to_string(stream.id());
  emit("connect stream=" + sid + " target=" + quoted(req->target) + " client=" + client);

  const std::string line = "CONNECT " + req->target + "\n";
  mux::IoResult w = co_await stream.write(asio::buffer(line));
  std::uint8_t status = 0;
  mux::IoResult r{};
  if (!w.ec) {
    // The node reads the request line, then dials within its connect limit.
    const Timing& t = env->timing;
    // The wait adds up the node's time to read the line, its time to dial and an allowance for
    // writing, so a slow but permitted dial is not cut off early.
    stream.set_read_deadline(std::chrono::steady_clock::now() + t.relay_request_line +
                             t.relay_connect + t.mux_write_timeout);
    r = co_await stream.read_some(asio::buffer(&status, 1));
    // The deadline applies to the status byte only; left in place, it would also cut off the
    // relay's reads.
    stream.set_read_deadline(std::nullopt);
  }
  if (w.ec || r.ec) {
    const std::string why = w.ec                      ? "request line not sent: " + w.ec.message()
                            : r.ec == mux::Errc::kEof ? std::string("stream closed with no status")
                                                      : "no status: " + r.ec.message();
    stream.reset();
    emit("connect stream=" + sid + " failed http=502 why=" + quoted(why));
    co_await reply(sock, 502, std::nullopt, why);
    co_return;
  }

  const unsigned code = http_for_status(status);
  emit("connect stream=" + sid + " status=" + std::to_string(status) +
       " http=" + std::to_string(code));
  if (code != 200) {
    stream.close();
    co_await reply(sock, code, status, "the node answered status " + std::to_string(status));
    co_return;
  }
  // Must complete before the relay starts, otherwise node bytes could reach the client ahead of
  // the response head.
  co_await reply(sock, 200, status, {});

  using namespace asio::experimental::awaitable_operators;
  Counters c;
  // Waits for both directions, so one half-closing does not stop the other, and the locals passed
  // by reference stay alive for as long as either uses them.
  co_await (client_to_node(sock, stream, buf.substr(head_size), c) &&
            node_to_client(sock, stream, c));
  emit("relay stream=" + sid + " closed up=" + std::to_string(c.up) +
       " down=" + std::to_string(c.down));
}

}  // namespace

awaitable<void> run_proxy(tcp::acceptor& acceptor, std::shared_ptr<const ProxyEnv> env) {
  // Shared with the completion handlers, which may still run after this coroutine has returned and
  // its frame is gone.
  auto clients = std::make_shared<std::size_t>(0);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (!ec) {
      // Small frames must not wait for delayed acknowledgements.
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
    }
    // Also tests is_open, because an accept may have succeeded just before the acceptor was
    // closed.
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, or a connection that died in the queue: pause
      // briefly rather than spin.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    // With 512 clients active, the next socket is accepted and then closed by its destructor,
    // without an HTTP reply.
    if (*clients >= kMaxClients) {
      emit("proxy busy clients=" + std::to_string(*clients) + " (connection dropped)");
      continue;
    }
    // Counted before the spawn and released in the completion handler, which runs whether
    // serve_client returned or threw, so a failed client still gives its place back.
    ++*clients;
    asio::co_spawn(acceptor.get_executor(), serve_client(std::move(sock), env),
                   [clients](std::exception_ptr e) {
                     --*clients;
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       emit(std::string("proxy client-error what=") + quoted(ex.what()));
                     }
                   });
  }
}

}  // namespace brisel::devhub
