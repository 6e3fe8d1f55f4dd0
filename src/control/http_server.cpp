#include "control/http_server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <set>
#include <thread>

#include "control/handler_threads.hpp"
#include "net/deadline.hpp"
#include "util/sizes.hpp"

namespace brisel::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = std::size_t{64} * 1024;
// An idle connection reads this much at once when its next request begins.
constexpr std::size_t kFirstRead = 4096;

// Where a connection is. It decides which connection makes room when a new
// one comes and the server holds as many as it may.
enum class Phase {
  kWaiting,    // idle between requests
  kHead,       // sending a request line and headers the gate has not passed
  kBody,       // let through; sending its body
  kHandling,   // its handler runs
  kAnswering,  // let through; being sent its answer
};

// Lower makes room first; a connection whose handler runs never does.
int room_rank(Phase p) {
  switch (p) {
    case Phase::kWaiting:
    case Phase::kHead:
      return 0;
    case Phase::kBody:
    case Phase::kAnswering:
      return 1;
    case Phase::kHandling:
      break;
  }
  return 2;
}

// The answer to a request that cannot be parsed; the connection closes after it.
http::response<http::string_body> plain_error(http::status status) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " +
               std::string(http::obsolete_reason(status));
  res.prepare_payload();
  return res;
}

// The answer when the handler failed (500) or could not be run (503).
HttpResponse server_error(unsigned status) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = status == 503 ? "503 service unavailable\n" : "500 internal server error\n";
  return r;
}

using Request = http::request<http::buffer_body>;

// The request as the gate and the handler see it; views into `req`.
HttpRequest plain_request(const Request& req) {
  HttpRequest in;
  in.method = std::string_view(req.method_string().data(), req.method_string().size());
  in.target = std::string_view(req.target().data(), req.target().size());
  if (const auto it = req.find(http::field::host); it != req.end()) {
    in.host = std::string_view(it->value().data(), it->value().size());
  }
  if (const auto it = req.find("X-Brisel"); it != req.end()) {
    in.x_brisel = std::string_view(it->value().data(), it->value().size());
  }
  return in;
}

}  // namespace

struct HttpServer::Impl {
  Impl(const Timing& t, const Clock& c) : timing(t), clock(c) {}

  struct Connection {
    Connection(tcp::socket s, const Clock& c) : stream(std::move(s)), clock(c), since(c.now()) {}
    // Its own timer is never set: the bounds below are on the server's clock.
    beast::tcp_stream stream;
    const Clock& clock;
    Phase phase = Phase::kHead;
    SteadyTime since;  // when it entered its phase
    // Closes the connection when the clock reaches it; whatever waits on it
    // then fails.
    net::Deadline expiry;
    void enter(Phase p) {
      phase = p;
      since = clock.now();
    }
    void expire_at(SteadyTime at) {
      expiry = net::Deadline(stream.get_executor(), clock, at, [this] { stream.close(); });
    }
  };

  asio::awaitable<void> accept_loop();
  bool make_room();
  asio::awaitable<void> session(std::unique_ptr<Connection> conn);
  asio::awaitable<std::string> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         http::request_parser<http::buffer_body>& parser,
                                         bool& broken);
  asio::awaitable<HttpResponse> run_handler(const HttpRequest& in);
  static asio::awaitable<bool> respond(beast::tcp_stream& stream, const Request& req,
                                       HttpResponse out, bool body_read);

  Timing timing;
  const Clock& clock;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  HandlerThreads handlers;
  Handler handler;
  Gate gate;
  std::thread thread;
  bool serving = false;
  bool closed = false;
  std::set<Connection*> connections;  // open connections; network thread only
};

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  asio::steady_timer retry(io);
  while (acceptor.is_open()) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (!acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors, say: the connection waits in the backlog until
      // the listener tries again.
      retry.expires_at(SteadyTime::max());
      const Alarm again = clock.arm(io.get_executor(), clock.after(timing.control_accept_retry),
                                    [&retry] { retry.cancel(); });
      co_await retry.async_wait(kUseTuple);
      continue;
    }
    // The newcomer goes when no other connection can make room for it.
    if (connections.size() >= sizes::kHttpConnections && !make_room()) continue;
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_unique<Connection>(std::move(socket), clock);
    connections.insert(conn.get());
    asio::co_spawn(io, session(std::move(conn)), asio::detached);
  }
}

bool HttpServer::Impl::make_room() {
  Connection* pick = nullptr;
  for (Connection* c : connections) {
    const int rank = room_rank(c->phase);
    if (rank >= room_rank(Phase::kHandling)) continue;
    if (pick == nullptr || rank < room_rank(pick->phase) ||
        (rank == room_rank(pick->phase) && c->since < pick->since)) {
      pick = c;
    }
  }
  if (pick == nullptr) return false;
  connections.erase(pick);
  // Its session sees the closed socket and ends.
  pick->stream.close();
  return true;
}

asio::awaitable<void> HttpServer::Impl::session(std::unique_ptr<Connection> conn) {
  struct Forget {
    std::set<Connection*>& set;
    Connection* c;
    ~Forget() { set.erase(c); }
  } forget{connections, conn.get()};
  beast::tcp_stream& stream = conn->stream;

  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0) {
      // Idle between requests until the next one's first byte.
      conn->enter(Phase::kWaiting);
      conn->expire_at(clock.after(timing.control_keepalive_idle));
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), kUseTuple);
      if (ec) break;
      buffer.commit(n);
    }
    // The request's time runs from its first byte (from the connection's
    // start for the first request).
    conn->enter(Phase::kHead);
    auto until = conn->since + timing.control_request;

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    // Only the first 4096 bytes of a body are read; its declared size does
    // not matter.
    parser.body_limit(boost::none);
    conn->expire_at(std::min(until, conn->since + timing.control_header_read));
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    conn->expire_at(until);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await http::async_write(
            stream, plain_error(http::status::request_header_fields_too_large), kUseTuple);
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await http::async_write(stream, plain_error(http::status::bad_request), kUseTuple);
      }
      break;
    }
    const Request& req = parser.get();
    if (req.count(http::field::host) > 1) {
      co_await http::async_write(stream, plain_error(http::status::bad_request), kUseTuple);
      break;
    }

    // The gate decides before a byte of the body is read; a refused body is
    // never read, and its connection ends after the answer.
    HttpRequest in = plain_request(req);
    if (gate) {
      if (std::optional<HttpResponse> refused = gate(in)) {
        if (!co_await respond(stream, req, std::move(*refused), parser.is_done())) break;
        continue;
      }
    }

    conn->enter(Phase::kBody);
    std::string body;
    if (!parser.is_done() && req.method() == http::verb::post) {
      bool broken = false;
      body = co_await read_body(stream, buffer, parser, broken);
      if (broken) break;
    }
    in.body = body;

    conn->enter(Phase::kHandling);
    conn->expiry.lift();
    HttpResponse out = co_await run_handler(in);
    // The handler's own time does not count against the request.
    until += clock.now() - conn->since;
    conn->expire_at(until);
    conn->enter(Phase::kAnswering);
    if (!co_await respond(stream, req, std::move(out), parser.is_done())) break;
  }
  conn->expiry.lift();
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<std::string> HttpServer::Impl::read_body(
    beast::tcp_stream& stream, beast::flat_buffer& buffer,
    http::request_parser<http::buffer_body>& parser, bool& broken) {
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(
        stream, asio::buffer(kContinue.data(), kContinue.size()), kUseTuple);
    if (wec) {
      broken = true;
      co_return std::string();
    }
  }
  std::string body(kMaxBodyBytes, '\0');
  std::size_t got = 0;
  while (!parser.is_done() && got < kMaxBodyBytes) {
    parser.get().body().data = body.data() + got;
    parser.get().body().size = kMaxBodyBytes - got;
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    got = kMaxBodyBytes - parser.get().body().size;
    if (rec == http::error::need_buffer) continue;
    if (rec) {
      broken = true;
      break;
    }
  }
  body.resize(got);
  co_return body;
}

asio::awaitable<HttpResponse> HttpServer::Impl::run_handler(const HttpRequest& in) {
  // The handler may block, so it runs on a handler thread; this coroutine
  // resumes on the network thread.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpResponse)>(
      [this, &in](auto done) {
        auto shared = std::make_shared<decltype(done)>(std::move(done));
        auto finish = [this, shared](HttpResponse r) {
          auto ex = asio::get_associated_executor(*shared, io.get_executor());
          asio::post(ex, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
        };
        const bool taken = handlers.submit([this, &in, finish] {
          HttpResponse r;
          try {
            r = handler(in);
          } catch (const std::exception&) {
            r = server_error(500);
          }
          finish(std::move(r));
        });
        // No thread to run it on.
        if (!taken) finish(server_error(503));
      },
      asio::use_awaitable);
}

asio::awaitable<bool> HttpServer::Impl::respond(beast::tcp_stream& stream, const Request& req,
                                                HttpResponse out, bool body_read) {
  http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
  for (const auto& [name, value] : out.headers) res.insert(name, value);
  const std::size_t length = out.body.size();
  const bool head = req.method() == http::verb::head;
  if (!head) res.body() = std::move(out.body);
  res.content_length(length);
  // A body left unread cannot be skipped reliably: the connection ends.
  const bool keep = req.keep_alive() && body_read;
  res.keep_alive(keep);
  if (head) {
    http::response_serializer<http::string_body> sr(res);
    auto [ec, n] = co_await http::async_write_header(stream, sr, kUseTuple);
    co_return !ec && keep;
  }
  auto [ec, n] = co_await http::async_write(stream, res, kUseTuple);
  co_return !ec && keep;
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<HttpServer> HttpServer::listen(const Timing& timing, std::error_code& ec,
                                               const Clock& clock) {
  return listen_at("127.0.0.1", 0, timing, ec, clock);
}

std::unique_ptr<HttpServer> HttpServer::listen_at(std::string_view address, std::uint16_t port,
                                                  const Timing& timing, std::error_code& ec,
                                                  const Clock& clock) {
  beast::error_code bec;
  const asio::ip::address ip = asio::ip::make_address(address, bec);
  if (bec) {
    ec = bec;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(timing, clock);
  const tcp::endpoint ep(ip, port);
  impl->acceptor.open(ep.protocol(), bec);
  if (!bec) impl->acceptor.bind(ep, bec);
  if (!bec) impl->acceptor.listen(asio::socket_base::max_listen_connections, bec);
  if (bec) {
    ec = bec;
    return nullptr;
  }
  ec.clear();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
  close();
}

std::uint16_t HttpServer::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void HttpServer::serve(Handler handler, Gate gate) {
  if (impl_->serving || impl_->closed) return;
  impl_->serving = true;
  impl_->handler = std::move(handler);
  impl_->gate = std::move(gate);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

void HttpServer::close() {
  if (impl_->closed) return;
  impl_->closed = true;
  if (!impl_->serving) {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    return;
  }
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    for (Impl::Connection* c : impl->connections) c->stream.socket().close(ec);
  });
  // The network thread ends once every connection has wound down; a handler
  // still running finishes first.
  impl_->thread.join();
  impl_->handlers.join();
}

}  // namespace brisel::control
