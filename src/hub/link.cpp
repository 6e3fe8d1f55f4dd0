#include "hub/link.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "util/sizes.hpp"

namespace brisel::hub {
namespace {

using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
using Timer = asio::steady_timer;

// Waits until `t` fires or is cancelled (how waiters are woken).
asio::awaitable<void> wait_on(Timer& t) {
  t.expires_at(Timer::time_point::max());
  co_await t.async_wait(kNoThrow);
}

class TcpLink final : public Link {
 public:
  explicit TcpLink(tcp::socket s) : socket_(std::move(s)) {}
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  asio::awaitable<net::IoResult> read_some(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await socket_.async_read_some(buf, kNoThrow);
    co_return net::IoResult{ec, n};
  }
  asio::awaitable<net::IoResult> write(std::span<const asio::const_buffer> bufs) override {
    auto [ec, n] = co_await asio::async_write(socket_, bufs, kNoThrow);
    co_return net::IoResult{ec, n};
  }
  tcp::socket& socket() override { return socket_; }

 private:
  tcp::socket socket_;
};

// Ciphertext read from the socket and not yet taken by OpenSSL: filled by
// large socket reads, taken a record at a time through the link's input BIO.
// OpenSSL asks for more only once it has taken everything, so the buffer is
// refilled from its front: nothing is ever moved or grown. (OpenSSL's own
// read-ahead moves the unread rest of its buffer to the front for every
// record, which costs as much as the data times the records it holds.)
struct CipherIn {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t head = 0;   // next byte OpenSSL takes
  std::size_t tail = 0;   // end of what was read
  bool eof = false;       // the socket reported its end
  std::error_code error;  // the socket failed
};

int in_bio_read(BIO* b, char* out, std::size_t len, std::size_t* read) {
  auto* in = static_cast<CipherIn*>(::BIO_get_data(b));
  ::BIO_clear_retry_flags(b);
  *read = std::min(len, in->tail - in->head);
  if (*read == 0) {
    // Nothing buffered: "try again" until the socket has ended or failed,
    // which OpenSSL then sees as end of input.
    if (!in->eof && !in->error) ::BIO_set_retry_read(b);
    return 0;
  }
  std::memcpy(out, in->bytes.get() + in->head, *read);
  in->head += *read;
  return 1;
}

long in_bio_ctrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
  // The socket's end before the peer's close_notify is an unexpected end of
  // the records to OpenSSL, as with its own socket BIO.
  if (cmd == BIO_CTRL_EOF) return static_cast<CipherIn*>(::BIO_get_data(b))->eof ? 1 : 0;
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int in_bio_create(BIO* b) {
  ::BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* in_bio_method() {
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* meth = ::BIO_meth_new(::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "link-in");
    ::BIO_meth_set_read_ex(meth, in_bio_read);
    ::BIO_meth_set_ctrl(meth, in_bio_ctrl);
    ::BIO_meth_set_create(meth, in_bio_create);
    return meth;
  }();
  return kMethod;
}

// OpenSSL writes its records into this BIO, which appends them to a vector
// of the link's; the link sends them with one socket write.
int out_bio_write(BIO* b, const char* data, int len) {
  auto* v = static_cast<std::vector<std::uint8_t>*>(::BIO_get_data(b));
  // Inserted as bytes of the vector's own type: from char the copy would go
  // element by element instead of with one memmove.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  v->insert(v->end(), bytes, bytes + len);
  return len;
}

long out_bio_ctrl(BIO* /*b*/, int cmd, long /*num*/, void* /*ptr*/) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int out_bio_create(BIO* b) {
  ::BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* out_bio_method() {
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* meth = ::BIO_meth_new(::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "link-out");
    ::BIO_meth_set_write(meth, out_bio_write);
    ::BIO_meth_set_ctrl(meth, out_bio_ctrl);
    ::BIO_meth_set_create(meth, out_bio_create);
    return meth;
  }();
  return kMethod;
}

class TlsLink final : public Link {
 public:
  TlsLink(tcp::socket s, SSL_CTX* ctx, const std::string& host)
      : socket_(std::move(s)), ssl_(::SSL_new(ctx)), write_done_(socket_.get_executor()) {
    boost::system::error_code ignored;
    socket_.native_non_blocking(true, ignored);
    if (ssl_ == nullptr) return;
    BIO* in = ::BIO_new(in_bio_method());
    ::BIO_set_data(in, &in_);
    BIO* out = ::BIO_new(out_bio_method());
    ::BIO_set_data(out, &pending_);
    ::SSL_set_bio(ssl_, in, out);
    ::SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
    ::SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    boost::system::error_code aec;
    asio::ip::make_address(host, aec);
    if (!aec) {
      ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl_), host.c_str());
    } else {
      ::SSL_set_tlsext_host_name(ssl_, host.c_str());
      ::SSL_set1_host(ssl_, host.c_str());
    }
  }
  ~TlsLink() override {
    if (ssl_ != nullptr) ::SSL_free(ssl_);
  }
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  asio::any_io_executor executor() override { return socket_.get_executor(); }
  tcp::socket& socket() override { return socket_; }

  asio::awaitable<std::error_code> handshake() override {
    if (ssl_ == nullptr) co_return std::make_error_code(std::errc::not_enough_memory);
    for (;;) {
      ::ERR_clear_error();
      const int r = ::SSL_connect(ssl_);
      const int err = r == 1 ? SSL_ERROR_NONE : ::SSL_get_error(ssl_, r);
      if (std::error_code ec = co_await flush()) co_return ec;
      if (r == 1) co_return std::error_code{};
      if (err != SSL_ERROR_WANT_READ) co_return failure(err);
      while (!fill()) {
        if (std::error_code ec = co_await wait(tcp::socket::wait_read)) co_return ec;
      }
    }
  }

  asio::awaitable<net::IoResult> read_some(asio::mutable_buffer buf) override {
    for (;;) {
      const std::optional<net::IoResult> r = try_read_some(buf);
      // Reading may have produced records of ours (a key update's answer).
      if (!pending_.empty() && !writing_) co_await flush();
      if (r) co_return *r;
      if (std::error_code ec = co_await wait(tcp::socket::wait_read))
        co_return net::IoResult{ec, 0};
    }
  }

  asio::awaitable<net::IoResult> write(std::span<const asio::const_buffer> bufs) override {
    std::size_t total = 0;
    for (const auto& b : bufs) {
      if (b.size() == 0) continue;
      std::size_t n = 0;
      ::ERR_clear_error();
      if (::SSL_write_ex(ssl_, b.data(), b.size(), &n) != 1) {
        co_return net::IoResult{failure(::SSL_get_error(ssl_, 0)), total};
      }
      total += n;
    }
    // A flush already in flight (from a read) sends these records too.
    while (writing_) co_await wait_on(write_done_);
    if (std::error_code ec = co_await flush()) co_return net::IoResult{ec, total};
    co_return net::IoResult{write_error_, total};
  }

  std::optional<net::IoResult> try_read_some(asio::mutable_buffer buf) override {
    for (;;) {
      std::size_t n = 0;
      ::ERR_clear_error();
      const int r = ::SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      if (r == 1) return net::IoResult{{}, n};
      const int err = ::SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ) return net::IoResult{failure(err), 0};
      if (in_.eof) return net::IoResult{boost::system::error_code(asio::error::eof), 0};
      if (in_.error) return net::IoResult{in_.error, 0};
      if (!fill()) return std::nullopt;
    }
  }

 private:
  // Gives OpenSSL more to read: true when it should try again (bytes read, or
  // the socket's end or failure, kept for the input BIO), false when the
  // socket has nothing yet.
  bool fill() {
    // OpenSSL normally asks for more only once it has taken every byte.
    if (in_.head < in_.tail || in_.eof || in_.error) return true;
    if (!in_.bytes) in_.bytes = std::make_unique<std::uint8_t[]>(sizes::kTlsReadAhead);
    in_.head = in_.tail = 0;
    // Straight on the non-blocking socket: Asio's synchronous read would
    // wait for it instead.
    ssize_t n = 0;
    do {
      n = ::recv(socket_.native_handle(), in_.bytes.get(), sizes::kTlsReadAhead, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n > 0) {
      in_.tail = static_cast<std::size_t>(n);
    } else if (n == 0) {
      in_.eof = true;
    } else {
      in_.error = std::error_code(errno, std::system_category());
    }
    return true;
  }

  asio::awaitable<std::error_code> wait(tcp::socket::wait_type what) {
    auto [ec] = co_await socket_.async_wait(what, kNoThrow);
    co_return ec;
  }

  // Sends the records OpenSSL has written, in as few socket writes as it
  // takes; records added meanwhile go out in the next round.
  asio::awaitable<std::error_code> flush() {
    while (!pending_.empty() && !write_error_) {
      writing_ = true;
      inflight_.swap(pending_);
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(inflight_), kNoThrow);
      inflight_.clear();
      if (ec) write_error_ = ec;
    }
    writing_ = false;
    write_done_.cancel();
    co_return write_error_;
  }

  std::error_code failure(int err) const {
    if (err == SSL_ERROR_ZERO_RETURN) return boost::system::error_code(asio::error::eof);
    if (in_.error) return in_.error;
    if (err == SSL_ERROR_SSL) {
      const unsigned long e = ::ERR_get_error();
      if (e != 0) {
        return boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category());
      }
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0) return {errno, std::system_category()};
    return boost::system::error_code(asio::error::eof);
  }

  tcp::socket socket_;
  SSL* ssl_;
  CipherIn in_;                         // records read, not yet taken by OpenSSL
  std::vector<std::uint8_t> pending_;   // records not yet handed to the socket
  std::vector<std::uint8_t> inflight_;  // records being written
  bool writing_ = false;
  std::error_code write_error_;
  Timer write_done_;
};

}  // namespace

void Link::abort() {
  boost::system::error_code ignored;
  socket().shutdown(tcp::socket::shutdown_both, ignored);
  socket().close(ignored);
}

std::unique_ptr<Link> make_tcp_link(tcp::socket socket) {
  return std::make_unique<TcpLink>(std::move(socket));
}

std::unique_ptr<Link> make_tls_link(tcp::socket socket, SSL_CTX* ctx, const std::string& host) {
  return std::make_unique<TlsLink>(std::move(socket), ctx, host);
}

std::shared_ptr<SSL_CTX> make_hub_tls_context() {
  SSL_CTX* ctx = ::SSL_CTX_new(::TLS_client_method());
  if (ctx == nullptr) return nullptr;
  std::shared_ptr<SSL_CTX> out(ctx, ::SSL_CTX_free);
  ::SSL_CTX_set_default_verify_paths(ctx);
  ::SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  ::SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  // Bulk relaying is bound by the cipher: offer AES-128-GCM first (hardware
  // accelerated almost everywhere), then ChaCha20, then the usual rest.
  ::SSL_CTX_set_ciphersuites(ctx,
                             "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:"
                             "TLS_AES_256_GCM_SHA384");
  ::SSL_CTX_set_cipher_list(ctx,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DEFAULT");
  return out;
}

}  // namespace brisel::hub
