#include "control/http_server.hpp"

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
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace brisel::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;
// Handlers run on threads of their own, as many as requests wait at once up
// to this bound (beyond it they queue): one slow action never holds up a
// liveness probe or a poll.
constexpr unsigned kMaxHandlerThreads = 64;
// A handler thread that found no work for this long ends.
constexpr auto kHandlerIdle = std::chrono::seconds(30);

// Runs jobs on threads of its own: an idle thread takes a job, and when none
// is idle a new one starts (up to the bound), so jobs never wait for each
// other. Idle threads end after a while.
class HandlerThreads {
 public:
  ~HandlerThreads() { join(); }

  void submit(std::function<void()> job) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      if (idle_ == 0 && live_ < kMaxHandlerThreads) {
        ++live_;
        threads_.emplace_back([this] { work(); });
      } else {
        cv_.notify_one();
      }
      ended.swap(ended_);
    }
    for (auto& t : ended) t.join();
  }

  // Runs every job already submitted, then ends every thread.
  void join() {
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(mu_);
      closing_ = true;
      cv_.notify_all();
      // Threads that end meanwhile move themselves to ended_.
      cv_.wait(lock, [this] { return live_ == 0; });
      threads.swap(threads_);
      for (auto& t : ended_) threads.push_back(std::move(t));
      ended_.clear();
    }
    for (auto& t : threads) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      const bool woken =
          cv_.wait_for(lock, kHandlerIdle, [this] { return !jobs_.empty() || closing_; });
      --idle_;
      if (jobs_.empty() && (closing_ || !woken)) break;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    // Hand this thread's handle to whoever submits or joins next.
    const auto self = std::this_thread::get_id();
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == self) {
        ended_.push_back(std::move(*it));
        threads_.erase(it);
        break;
      }
    }
    --live_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> ended_;  // threads that ended, to be joined
  unsigned live_ = 0;
  unsigned idle_ = 0;
  bool closing_ = false;
};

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

}  // namespace

struct HttpServer::Impl {
  explicit Impl(const Timing& t) : timing(t) {}

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(tcp::socket socket);
  asio::awaitable<bool> answer(beast::tcp_stream& stream,
                               const http::request_parser<http::buffer_body>& parser,
                               std::string_view body, bool body_unread);

  Timing timing;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  HandlerThreads handlers;
  Handler handler;
  std::thread thread;
  bool serving = false;
  bool closed = false;
  std::set<beast::tcp_stream*> streams;  // open connections; network thread only
};

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  asio::steady_timer backoff(io);
  while (acceptor.is_open()) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec) {
      if (!acceptor.is_open()) break;
      // Out of descriptors or a similar passing condition: wait a little.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(kUseTuple);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(io, session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> HttpServer::Impl::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  streams.insert(&stream);
  struct Forget {
    std::set<beast::tcp_stream*>& set;
    beast::tcp_stream* s;
    ~Forget() { set.erase(s); }
  } forget{streams, &stream};

  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    // Only the first 4096 bytes of a body are read; its declared size does
    // not matter.
    parser.body_limit(boost::none);
    // The limit for the headers also ends a connection idle between requests.
    stream.expires_after(timing.control_header_read);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    if (ec) {
      if (ec == http::error::header_limit) {
        stream.expires_never();
        co_await http::async_write(
            stream, plain_error(http::status::request_header_fields_too_large), kUseTuple);
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        stream.expires_never();
        co_await http::async_write(stream, plain_error(http::status::bad_request), kUseTuple);
      }
      break;
    }
    stream.expires_never();
    const auto& req = parser.get();
    if (req.count(http::field::host) > 1) {
      co_await http::async_write(stream, plain_error(http::status::bad_request), kUseTuple);
      break;
    }

    std::string body;
    if (!parser.is_done()) {
      if (beast::iequals(req[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(
            stream, asio::buffer(kContinue.data(), kContinue.size()), kUseTuple);
        if (wec) break;
      }
      body.resize(kMaxBodyBytes);
      std::size_t got = 0;
      bool broken = false;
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
      if (broken) break;
      body.resize(got);
    }
    const bool keep = co_await answer(stream, parser, body, !parser.is_done());
    if (!keep) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<bool> HttpServer::Impl::answer(
    beast::tcp_stream& stream, const http::request_parser<http::buffer_body>& parser,
    std::string_view body, bool body_unread) {
  const auto& req = parser.get();
  HttpRequest in;
  in.method = std::string_view(req.method_string().data(), req.method_string().size());
  in.target = std::string_view(req.target().data(), req.target().size());
  if (const auto it = req.find(http::field::host); it != req.end()) {
    in.host = std::string_view(it->value().data(), it->value().size());
  }
  if (const auto it = req.find("X-Brisel"); it != req.end()) {
    in.x_brisel = std::string_view(it->value().data(), it->value().size());
  }
  in.body = body;

  // The handler may block, so it runs on a handler thread; this coroutine
  // resumes on the network thread.
  HttpResponse out =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpResponse)>(
          [this, &in](auto done) {
            auto shared = std::make_shared<decltype(done)>(std::move(done));
            handlers.submit([this, &in, shared] {
              HttpResponse r;
              try {
                r = handler(in);
              } catch (const std::exception&) {
                r = {};
                r.status = 500;
                r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
                r.body = "500 internal server error\n";
              }
              auto ex = asio::get_associated_executor(*shared, io.get_executor());
              asio::post(ex, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
            });
          },
          asio::use_awaitable);

  http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
  for (const auto& [name, value] : out.headers) res.insert(name, value);
  const std::size_t length = out.body.size();
  const bool head = req.method() == http::verb::head;
  if (!head) res.body() = std::move(out.body);
  res.content_length(length);
  // A body left unread cannot be skipped reliably: the connection ends.
  const bool keep = req.keep_alive() && !body_unread;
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

std::unique_ptr<HttpServer> HttpServer::listen(const Timing& timing, std::error_code& ec) {
  return listen_at("127.0.0.1", 0, timing, ec);
}

std::unique_ptr<HttpServer> HttpServer::listen_at(std::string_view address, std::uint16_t port,
                                                  const Timing& timing, std::error_code& ec) {
  beast::error_code bec;
  const asio::ip::address ip = asio::ip::make_address(address, bec);
  if (bec) {
    ec = bec;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(timing);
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

void HttpServer::serve(Handler handler) {
  if (impl_->serving || impl_->closed) return;
  impl_->serving = true;
  impl_->handler = std::move(handler);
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
    for (beast::tcp_stream* s : impl->streams) s->socket().close(ec);
  });
  // The network thread ends once every connection has wound down; a handler
  // still running finishes first.
  impl_->thread.join();
  impl_->handlers.join();
}

}  // namespace brisel::control
