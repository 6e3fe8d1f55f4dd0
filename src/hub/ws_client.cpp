/*
 * Turns a connected socket into a byte stream carried in WebSocket messages, from the client's
 * side. A link moves raw bytes, plain or through OpenSSL; once its handshake() has succeeded,
 * upgrade() sends the HTTP request on it and checks the answer, and the stream then takes over the
 * link and the bytes that came behind the answer. Outgoing data is masked, framed and sent through
 * one gate, which also adds pongs; incoming bytes pass the frame reader, whose stop state decides
 * how reading and closing end. The coroutines share flags without a lock, so they must run on the
 * link's executor.
 */
#include "hub/ws_client.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cerrno>
#include <cstring>

#include "hub/ws_frames.hpp"
#include "util/base64.hpp"

namespace brisel::hub {
namespace {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// Operations awaited with this hand back their error as the first tuple element instead of
// throwing it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using Timer = asio::steady_timer;

// Waits until `t` fires or is cancelled (how waiters are woken).
asio::awaitable<void> wait_on(Timer& t) {
  // Setting the expiry also cancels waits already pending on `t`, and a cancel with nobody waiting
  // is not remembered. Callers therefore test their flag first and test it again in a loop after
  // waking.
  t.expires_at(Timer::time_point::max());
  co_await t.async_wait(kNoThrow);
}

// ---- links ----

class TcpLink final : public Link {
 public:
  explicit TcpLink(tcp::socket s) : socket_(std::move(s)) {}
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  asio::awaitable<mux::IoResult> read_some(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await socket_.async_read_some(buf, kNoThrow);
    co_return mux::IoResult{ec, n};
  }
  asio::awaitable<mux::IoResult> write(std::span<const asio::const_buffer> bufs) override {
    // The composed write goes on until the buffers are sent or an error occurs; `n` then tells how
    // much did go out.
    auto [ec, n] = co_await asio::async_write(socket_, bufs, kNoThrow);
    co_return mux::IoResult{ec, n};
  }
  tcp::socket& socket() override { return socket_; }

 private:
  tcp::socket socket_;
};

// OpenSSL writes its records into this BIO, which appends them to a vector
// of the link's; the link sends them with one socket write.
int out_bio_write(BIO* b, const char* data, int len) {
  auto* v = static_cast<std::vector<std::uint8_t>*>(::BIO_get_data(b));
  // Inserted as bytes of the vector's own type: from char the copy would go
  // element by element instead of with one memmove.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  v->insert(v->end(), bytes, bytes + len);
  // The whole piece is accepted, so OpenSSL never has to retry a write. That is why handshake()
  // treats only SSL_ERROR_WANT_READ as a reason to go on.
  return len;
}

// A flush has to report success or OpenSSL takes its handshake step as unfinished. The bytes are
// still in the vector at that point; the link's flush() sends them.
long out_bio_ctrl(BIO* /*b*/, int cmd, long /*num*/, void* /*ptr*/) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// OpenSSL refuses to write to a BIO that is not marked as initialised.
int out_bio_create(BIO* b) {
  ::BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* out_bio_method() {
  // Built once and kept for the life of the process, since each BIO_get_new_index() call uses up a
  // type number.
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* meth = ::BIO_meth_new(::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "link-out");
    ::BIO_meth_set_write(meth, out_bio_write);
    ::BIO_meth_set_ctrl(meth, out_bio_ctrl);
    ::BIO_meth_set_create(meth, out_bio_create);
    return meth;
  }();
  return kMethod;
}

// Read ahead this much from the socket at once: many records per read.
constexpr std::size_t kTlsReadAhead = std::size_t{256} * 1024;

// TLS with the two directions built differently: OpenSSL reads ciphertext from the socket itself,
// while the records it writes collect in `pending_` until flush() sends them asynchronously. SSL
// calls therefore do not block, and one write() of several buffers can leave as one socket write.
class TlsLink final : public Link {
 public:
  TlsLink(tcp::socket s, SSL_CTX* ctx, const std::string& host)
      : socket_(std::move(s)), ssl_(::SSL_new(ctx)), write_done_(socket_.get_executor()) {
    boost::system::error_code ignored;
    socket_.native_non_blocking(true, ignored);
    // A constructor has no error to return; handshake() reports the null `ssl_`.
    if (ssl_ == nullptr) return;
    // BIO_NOCLOSE leaves the descriptor to `socket_`; otherwise SSL_free would close it a second
    // time.
    BIO* in = ::BIO_new_socket(socket_.native_handle(), BIO_NOCLOSE);
    BIO* out = ::BIO_new(out_bio_method());
    ::BIO_set_data(out, &pending_);
    ::SSL_set_bio(ssl_, in, out);
    ::SSL_set_read_ahead(ssl_, 1);
    ::SSL_set_default_read_buffer_len(ssl_, kTlsReadAhead);
    ::SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
    ::SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    // An IP literal is checked against the certificate's addresses and sent without SNI, which
    // carries DNS names only. Anything else is taken as a name, used both for SNI and for the
    // certificate check.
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
  // The output BIO holds the address of `pending_`, so the object must stay where it was built.
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  asio::any_io_executor executor() override { return socket_.get_executor(); }
  tcp::socket& socket() override { return socket_; }

  asio::awaitable<std::error_code> handshake() override {
    if (ssl_ == nullptr) co_return std::make_error_code(std::errc::not_enough_memory);
    for (;;) {
      ::ERR_clear_error();
      // The thread's error queue is emptied first because SSL_get_error() looks at it: an entry
      // left by another connection would pass for a failure of this call.
      const int r = ::SSL_connect(ssl_);
      const int err = r == 1 ? SSL_ERROR_NONE : ::SSL_get_error(ssl_, r);
      // Flushed before the result is looked at: a finished handshake may still have its last
      // message in `pending_`, and a failed one an alert for the peer. In the first round this
      // sends the ClientHello, and the wait below is for the hub's reply.
      if (std::error_code ec = co_await flush()) co_return ec;
      if (r == 1) co_return std::error_code{};
      if (err != SSL_ERROR_WANT_READ) co_return failure(err);
      if (std::error_code ec = co_await wait(tcp::socket::wait_read)) co_return ec;
    }
  }

  asio::awaitable<mux::IoResult> read_some(asio::mutable_buffer buf) override {
    for (;;) {
      // OpenSSL is asked before the socket is waited on. Read-ahead may have taken several records
      // off the socket already, and waiting first could stall with data at hand.
      const std::optional<mux::IoResult> r = try_read_some(buf);
      // Reading may have produced records of ours (a key update's answer).
      if (!pending_.empty() && !writing_) co_await flush();
      if (r) co_return *r;
      if (std::error_code ec = co_await wait(tcp::socket::wait_read))
        co_return mux::IoResult{ec, 0};
    }
  }

  asio::awaitable<mux::IoResult> write(std::span<const asio::const_buffer> bufs) override {
    std::size_t total = 0;
    for (const auto& b : bufs) {
      if (b.size() == 0) continue;
      std::size_t n = 0;
      ::ERR_clear_error();
      // Encrypting only appends to `pending_`; nothing reaches the socket until flush(), after the
      // last buffer.
      if (::SSL_write_ex(ssl_, b.data(), b.size(), &n) != 1) {
        co_return mux::IoResult{failure(::SSL_get_error(ssl_, 0)), total};
      }
      total += n;
    }
    // A flush already in flight (from a read) sends these records too.
    while (writing_) co_await wait_on(write_done_);
    // On failure `total` counts the bytes OpenSSL took, not those that left. An error from a flush
    // started by a read also surfaces here, because `write_error_` is kept.
    if (std::error_code ec = co_await flush()) co_return mux::IoResult{ec, total};
    co_return mux::IoResult{write_error_, total};
  }

  std::optional<mux::IoResult> try_read_some(asio::mutable_buffer buf) override {
    std::size_t n = 0;
    ::ERR_clear_error();
    const int r = ::SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    if (r == 1) return mux::IoResult{{}, n};
    const int err = ::SSL_get_error(ssl_, r);
    // Not a failure: no complete record is there yet, and the caller decides whether to wait.
    if (err == SSL_ERROR_WANT_READ) return std::nullopt;
    return mux::IoResult{failure(err), 0};
  }

 private:
  asio::awaitable<std::error_code> wait(tcp::socket::wait_type what) {
    auto [ec] = co_await socket_.async_wait(what, kNoThrow);
    co_return ec;
  }

  // Sends the records OpenSSL has written, in as few socket writes as it
  // takes; records added meanwhile go out in the next round.
  asio::awaitable<std::error_code> flush() {
    // Enter only while `writing_` is false, because a second flush would swap the vector being
    // sent. After a failure the loop is skipped for good and the first error is returned again.
    while (!pending_.empty() && !write_error_) {
      writing_ = true;
      // The socket write needs memory that stays put while OpenSSL may append to `pending_` and
      // reallocate it. With 40 KB in flight, another 10 KB lands in `pending_` and goes out in the
      // next round. Swapping also lets both vectors keep their capacity.
      inflight_.swap(pending_);
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(inflight_), kNoThrow);
      inflight_.clear();
      if (ec) write_error_ = ec;
    }
    writing_ = false;
    write_done_.cancel();
    co_return write_error_;
  }

  // Maps an SSL_get_error() value to an error code. The peer's close_notify becomes eof, and so
  // does a failure that left neither a queued OpenSSL error nor an errno.
  std::error_code failure(int err) const {
    if (err == SSL_ERROR_ZERO_RETURN) return boost::system::error_code(asio::error::eof);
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
  // Owned; null when SSL_new() failed.
  SSL* ssl_;
  std::vector<std::uint8_t> pending_;   // records not yet handed to the socket
  std::vector<std::uint8_t> inflight_;  // records being written
  bool writing_ = false;
  // The first failed socket write; once set it stays, and later writes fail with it.
  std::error_code write_error_;
  Timer write_done_;
};

// ---- handshake ----

class UpgradeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ws-upgrade"; }
  std::string message(int ev) const override {
    switch (static_cast<UpgradeErrc>(ev)) {
      case UpgradeErrc::kBadHeaderValue:
        return "a header value holds a line break";
      case UpgradeErrc::kStatus:
        return "hub refused the upgrade";
      case UpgradeErrc::kBadAnswer:
        return "invalid upgrade answer";
      case UpgradeErrc::kExtension:
        return "hub accepted an extension that was not offered";
    }
    return "upgrade error";
  }
};

// A longer answer head makes the parser fail, which upgrade() reports as kBadAnswer.
constexpr std::size_t kMaxAnswerHead = std::size_t{16} * 1024;

// The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would end
// before it.
bool header_safe(const std::string& v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// The value the hub must send back to show that it understood this very request: the key with the
// protocol's fixed GUID appended, hashed with SHA-1 and put in base64. The 20-byte digest makes 28
// characters.
std::string accept_for(const std::string& key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const std::string in = key + std::string(kGuid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  ::EVP_Digest(in.data(), in.size(), md.data(), &len, ::EVP_sha1(), nullptr);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

// A Sec-WebSocket-Key: 16 random bytes in base64.
std::string new_key() {
  std::array<unsigned char, 16> nonce{};
  // There is no way to report an error from here, so the process ends rather than go on without
  // random bytes.
  if (::RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) std::abort();
  return base64_encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
}

// Masking keys come from OpenSSL's generator, drawn a few kilobytes at a
// time: one call per message would cost more than masking a small one.
ws::MaskKey random_key() {
  static thread_local std::array<std::uint8_t, 4096> pool{};
  // Starts at the end so that the first call on a thread fills the pool. Being per thread, the
  // pool needs no lock.
  static thread_local std::size_t used = pool.size();
  // The equality test relies on the key size dividing 4096: WebSocket's 4-byte keys give 1024 per
  // refill and end exactly at the pool's end.
  if (used == pool.size()) {
    if (::RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) std::abort();
    used = 0;
  }
  ws::MaskKey k{};
  std::memcpy(k.data(), pool.data() + used, k.size());
  used += k.size();
  return k;
}

}  // namespace

// Errors are dropped because the socket may be disconnected or closed already, for instance when
// abort() is called twice.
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

const std::error_category& upgrade_category() {
  // Error categories are compared by address, so there has to be a single instance.
  static const UpgradeCategory kCategory;
  return kCategory;
}

// GCC 12 takes the coroutine frame's own operator new and delete of this
// function for a mismatched pair (a false positive of its inliner).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// The link's handshake() must have succeeded, and `link` and `req` must outlive the coroutine. For
// an answer other than 101, `status` and `location` are filled in next to the error, so that the
// caller can act on a redirect.
asio::awaitable<UpgradeAnswer> upgrade(Link& link, const UpgradeRequest& req) {
  UpgradeAnswer out;
  const std::string key = new_key();

  std::string head = "GET " + req.target + " HTTP/1.1\r\nHost: " + req.host +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                     "\r\nSec-WebSocket-Version: 13\r\n";
  // A line break in the host or target would end its line and let the rest pass as a header of its
  // own. `head` already contains both, but nothing has been sent yet.
  if (!header_safe(req.host) || !header_safe(req.target)) {
    out.ec = UpgradeErrc::kBadHeaderValue;
    co_return out;
  }
  for (const auto& [name, value] : req.headers) {
    if (!header_safe(name) || !header_safe(value)) {
      out.ec = UpgradeErrc::kBadHeaderValue;
      co_return out;
    }
    head.append(name).append(": ").append(value).append("\r\n");
  }
  head += "\r\n";
  const std::array<asio::const_buffer, 1> request{asio::buffer(head)};
  if (mux::IoResult w = co_await link.write(request); w.ec) {
    out.ec = w.ec;
    co_return out;
  }

  // The answer's head, read in pieces; whatever follows it is the hub's
  // first WebSocket bytes.
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kMaxAnswerHead);
  std::vector<std::uint8_t> buf;
  std::size_t used = 0;
  std::array<std::uint8_t, 4096> piece{};
  for (;;) {
    mux::IoResult r = co_await link.read_some(asio::buffer(piece));
    buf.insert(buf.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.n > 0) {
      boost::system::error_code pec;
      // The parser may take less than it is offered and ask for more; the untaken rest is offered
      // again together with the next piece. `used` counts what it has consumed of `buf`.
      used += parser.put(asio::buffer(buf.data() + used, buf.size() - used), pec);
      if (parser.is_header_done()) break;
      if (pec && pec != http::error::need_more) {
        out.ec = UpgradeErrc::kBadAnswer;
        co_return out;
      }
    }
    // Looked at after the bytes, so a head completed by the same read that reports an error still
    // counts.
    if (r.ec) {
      out.ec = r.ec;
      co_return out;
    }
  }
  const auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  if (out.status != 101) {
    out.location = std::string(res[http::field::location]);
    out.ec = UpgradeErrc::kStatus;
    co_return out;
  }
  // Upgrade is compared without regard to case, and Connection is searched as a list, so
  // "keep-alive, Upgrade" passes. The accept value is base64 and has to match exactly.
  if (!boost::beast::iequals(res[http::field::upgrade], "websocket") ||
      !http::token_list(res[http::field::connection]).exists("upgrade") ||
      res[http::field::sec_websocket_accept] != accept_for(key)) {
    out.ec = UpgradeErrc::kBadAnswer;
    co_return out;
  }
  if (res.count(http::field::sec_websocket_extensions) != 0) {
    out.ec = UpgradeErrc::kExtension;
    co_return out;
  }
  // If 1100 bytes were read and the head took 300, the other 800 are frames sent right behind it;
  // they are no longer on the socket, so dropping them would lose data.
  out.early.assign(buf.begin() + static_cast<std::ptrdiff_t>(used), buf.end());
  co_return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// ---- the byte stream ----

class WsClientStream final : public mux::ByteStream {
 public:
  // `early` becomes the first `carry_`, which read_into() works off before it touches the link.
  // The timers take their executor from `link_`, which therefore has to be declared before them.
  WsClientStream(std::unique_ptr<Link> link, std::vector<std::uint8_t> early, Duration close_write,
                 Duration close_wait)
      : link_(std::move(link)),
        carry_(std::move(early)),
        close_write_(close_write),
        close_wait_(close_wait),
        write_turn_(link_->executor()),
        read_done_(link_->executor()) {}

  asio::any_io_executor executor() override { return link_->executor(); }

  // Reads until some binary bytes were handed to `take`, the stream ends, or
  // the link fails.
  asio::awaitable<std::error_code> read_into(asio::mutable_buffer scratch,
                                             const Take& take) override {
    std::size_t delivered = 0;
    auto sink = [&](std::span<const std::uint8_t> piece) {
      delivered += piece.size();
      take(piece);
    };
    if (!carry_.empty() && reader_.stopped() == ws::FrameReader::Stop::kNone) {
      // Moved out first because feed() appends to `carry_`, which must not be the memory it is
      // reading from.
      std::vector<std::uint8_t> carried = std::move(carry_);
      carry_.clear();
      feed(carried, sink);
      co_await answer_ping();
      if (std::error_code ec = ended()) co_return ec;
      if (delivered > 0) co_return std::error_code{};
    }
    std::size_t read_total = 0;
    bool gathering = false;
    for (;;) {
      if (std::error_code ec = ended()) co_return ec;
      const std::size_t room = scratch.size();
      mux::IoResult r;
      if (gathering) {
        // Only what has arrived already (TLS hands out a record per read), so
        // that the session is fed once for all of it.
        std::optional<mux::IoResult> more =
            link_->try_read_some(asio::buffer(scratch.data(), room));
        // Nothing more has arrived, so what was delivered is enough. Plain TCP links end here
        // after one read.
        if (!more) co_return std::error_code{};
        r = *more;
      } else {
        // Tells shutdown() that the link's one permitted read is taken; the cancel below wakes it
        // when the read is over.
        reading_ = true;
        r = co_await link_->read_some(asio::buffer(scratch.data(), room));
        reading_ = false;
        read_done_.cancel();
      }
      // `take` has to be done with its piece when it returns, since the next round reads over
      // `scratch` from the start.
      feed({static_cast<const std::uint8_t*>(scratch.data()), r.n}, sink);
      read_total += r.n;
      // When the peer's last frames came with the error, what they said takes precedence and
      // ended() reports it.
      if (r.ec && reader_.stopped() == ws::FrameReader::Stop::kNone) {
        broken_ = true;
        co_return r.ec;
      }
      co_await answer_ping();
      if (std::error_code ec = ended()) co_return ec;
      if (delivered > 0) {
        // Ends the gathering so that a busy peer cannot hold the caller here. With a 64 KB scratch
        // and reads of 16 KB, the fourth one returns. The count includes frame headers, unlike
        // `delivered`.
        if (read_total >= scratch.size()) co_return std::error_code{};
        gathering = true;
      }
    }
  }

  asio::awaitable<mux::IoResult> write(std::span<const asio::mutable_buffer> bufs) override {
    std::size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    const ws::MaskKey key = random_key();
    std::size_t offset = 0;
    for (const auto& b : bufs) {
      // Masks the caller's memory in place, so the buffers no longer hold the plain data
      // afterwards. The key runs on across buffers: after one of 5 bytes, the next starts with the
      // second byte of a 4-byte key.
      offset = ws::apply_mask({static_cast<std::uint8_t*>(b.data()), b.size()}, key, offset);
    }
    std::array<std::uint8_t, ws::kMaxHeaderSize> hdr{};
    const std::size_t hn = ws::write_header(ws::Opcode::kBinary, total, key, hdr);
    // The list is a member to keep its capacity, so a second write() must not start before the
    // first has ended.
    out_.clear();
    out_.emplace_back(asio::buffer(hdr.data(), hn));
    for (const auto& b : bufs) out_.emplace_back(b);
    const std::error_code ec = co_await send(out_);
    // A failed write counts as nothing written, even if part of the frame left; on success the
    // header is not counted.
    co_return mux::IoResult{ec, ec ? 0 : total};
  }

  // Our close frame (1000; 1003 after a text message, 1002 after a protocol
  // violation; the peer's status echoed when it closed first), then the
  // peer's close frame, each bounded in time; the caller drops the link.
  asio::awaitable<void> shutdown() override {
    if (aborted_ || broken_ || our_close_sent_) co_return;
    std::uint16_t code = ws::kCloseNormal;
    switch (reader_.stopped()) {
      case ws::FrameReader::Stop::kText:
        code = ws::kCloseUnsupportedData;
        break;
      case ws::FrameReader::Stop::kProtocolError:
        code = ws::kCloseProtocolError;
        break;
      case ws::FrameReader::Stop::kClose:
        // Only 1000 and 1001 are echoed; a close with another code, or without one, is answered
        // with 1000.
        if (closed_normally()) code = *reader_.close_code();
        break;
      case ws::FrameReader::Stop::kNone:
        break;
    }
    // The status goes out high byte first: 1000 is sent as 0x03, 0xe8.
    const std::array<std::uint8_t, 2> payload{static_cast<std::uint8_t>(code >> 8),
                                              static_cast<std::uint8_t>(code & 0xff)};
    {
      // This limit also covers the wait for a write in flight to finish. The inner scope ends it
      // before the wait for the peer gets its own.
      Bound bound(*this, close_write_);
      // Set before suspending, so that a second shutdown() meanwhile returns at once.
      our_close_sent_ = true;
      if (co_await send_control(ws::Opcode::kClose, payload)) co_return;
    }
    // The peer's close frame; data still arriving is dropped, and so is a
    // text message (read past once our 1003 is out).
    Bound bound(*this, close_wait_);
    auto drop = [](std::span<const std::uint8_t>) {};
    auto skim = [&](std::span<const std::uint8_t> bytes) {
      // feed() can stop before the end of the bytes; the rest is fed again after resume(), or
      // dropped if the reader stays stopped.
      while (!bytes.empty()) {
        reader_.resume();
        if (reader_.stopped() != ws::FrameReader::Stop::kNone) return;
        bytes = bytes.subspan(reader_.feed(bytes, drop));
      }
      // Clears a stop at the very end of the bytes, which would otherwise end the loop below
      // before the peer's close frame.
      reader_.resume();
    };
    std::vector<std::uint8_t> scratch = std::move(carry_);
    carry_.clear();
    skim(scratch);
    scratch.resize(std::size_t{16} * 1024);
    while (!aborted_ && !broken_ && reader_.stopped() == ws::FrameReader::Stop::kNone) {
      // read_into() may still be waiting on the link. Its read feeds the same reader, so its
      // outcome is awaited instead of starting a second read.
      if (reading_) {
        co_await wait_on(read_done_);
        continue;
      }
      reading_ = true;
      mux::IoResult r = co_await link_->read_some(asio::buffer(scratch));
      reading_ = false;
      skim({scratch.data(), r.n});
      if (r.ec) broken_ = true;
    }
  }

  void abort() override {
    // Set before the waiters are woken, so that send() and shutdown() find it and stop instead of
    // waiting again.
    aborted_ = true;
    link_->abort();
    write_turn_.cancel();
    read_done_.cancel();
  }

 private:
  // Aborts the link unless the scope is left within `limit`.
  class Bound {
   public:
    Bound(WsClientStream& s, Duration limit)
        : timer_(s.link_->executor(), limit), live_(std::make_shared<bool>(true)) {
      timer_.async_wait([&s, live = live_](boost::system::error_code ec) {
        // A timer that has just fired may have its handler queued already, which cancel() cannot
        // take back. The shared flag then keeps it from touching a stream that may be gone.
        if (!ec && *live) s.abort();
      });
    }
    ~Bound() {
      *live_ = false;
      timer_.cancel();
    }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

   private:
    Timer timer_;
    std::shared_ptr<bool> live_;
  };

  // Feeds `bytes` to the frame reader; what it leaves once stopped is kept.
  void feed(std::span<const std::uint8_t> bytes, ws::DataSink sink) {
    const std::size_t used = reader_.feed(bytes, sink);
    // Usually nothing is left. If a close frame ends at byte 60 of 100, the other 40 are kept.
    carry_.insert(carry_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
  }

  // Sends the pong owed unless a write in flight will carry it.
  asio::awaitable<void> answer_ping() {
    if (reader_.ping() && !writing_) {
      // send() adds the pong itself, so the list starts empty.
      std::vector<asio::const_buffer> nothing_else;
      co_await send(nothing_else);
    }
  }

  // The peer's close frame said 1000 or 1001.
  bool closed_normally() const {
    const auto code = reader_.close_code();
    return code && (*code == ws::kCloseNormal || *code == ws::kCloseGoingAway);
  }

  // The error that ends reading, once the peer's frames have said so.
  std::error_code ended() const {
    switch (reader_.stopped()) {
      case ws::FrameReader::Stop::kNone:
        return {};
      case ws::FrameReader::Stop::kClose:
        // An orderly close reads like the end of a TCP stream. A missing code counts as abnormal,
        // as does one other than 1000 or 1001.
        return closed_normally() ? std::error_code(boost::system::error_code(asio::error::eof))
                                 : std::make_error_code(std::errc::connection_aborted);
      case ws::FrameReader::Stop::kText:
      case ws::FrameReader::Stop::kProtocolError:
        return std::make_error_code(std::errc::protocol_error);
    }
    return {};
  }

  // One write at a time; a pong the reader owes goes out first. Returns the
  // link's error.
  asio::awaitable<std::error_code> send(std::vector<asio::const_buffer>& bufs) {
    while (writing_ && !aborted_) co_await wait_on(write_turn_);
    // Tested after the wait, because the write before this one may have failed.
    if (aborted_ || broken_) co_return std::make_error_code(std::errc::connection_aborted);
    writing_ = true;
    std::array<std::uint8_t, ws::kMaxHeaderSize + ws::kMaxControlPayload> pong{};
    if (reader_.ping()) {
      const std::size_t n = control_frame(ws::Opcode::kPong, *reader_.ping(), pong);
      // Marked as answered before the write suspends, so that a ping arriving meanwhile is owed a
      // pong of its own.
      reader_.answered();
      bufs.insert(bufs.begin(), asio::buffer(pong.data(), n));
    }
    mux::IoResult r{};
    if (!bufs.empty()) r = co_await link_->write(bufs);
    // Drops the pointer to `pong`, which lives only as long as this coroutine, from the caller's
    // list.
    bufs.clear();
    writing_ = false;
    write_turn_.cancel();
    // Part of a frame may have gone out, and the peer would take whatever follows as its rest, so
    // no further frame is sent.
    if (r.ec) broken_ = true;
    co_return r.ec;
  }

  asio::awaitable<std::error_code> send_control(ws::Opcode op,
                                                std::span<const std::uint8_t> payload) {
    std::array<std::uint8_t, ws::kMaxHeaderSize + ws::kMaxControlPayload> frame{};
    const std::size_t n = control_frame(op, payload, frame);
    std::vector<asio::const_buffer> bufs{asio::buffer(frame.data(), n)};
    co_return co_await send(bufs);
  }

  // Builds a complete masked frame in `out` and returns its length. The payload must not exceed
  // kMaxControlPayload; that is not checked here. A close with its 2-byte status takes 2 bytes of
  // header, 4 of key and 2 of payload, 8 in total.
  static std::size_t control_frame(
      ws::Opcode op, std::span<const std::uint8_t> payload,
      std::array<std::uint8_t, ws::kMaxHeaderSize + ws::kMaxControlPayload>& out) {
    const ws::MaskKey key = random_key();
    const std::size_t hn = ws::write_header(
        op, payload.size(), key,
        std::span<std::uint8_t, ws::kMaxHeaderSize>(out.data(), ws::kMaxHeaderSize));
    std::memcpy(out.data() + hn, payload.data(), payload.size());
    ws::apply_mask({out.data() + hn, payload.size()}, key, 0);
    return hn + payload.size();
  }

  std::unique_ptr<Link> link_;
  std::vector<std::uint8_t> carry_;  // read, not yet fed to the reader
  Duration close_write_;
  Duration close_wait_;
  ws::FrameReader reader_;
  Timer write_turn_;
  Timer read_done_;
  std::vector<asio::const_buffer> out_;
  bool writing_ = false;
  bool reading_ = false;
  // The link failed in either direction; send() and shutdown() then refuse to start.
  bool broken_ = false;
  bool aborted_ = false;
  bool our_close_sent_ = false;
};

}  // namespace

// `link` must have passed upgrade(), and `early` is what that answer left over. The stream owns
// the link from here on.
std::unique_ptr<mux::ByteStream> make_ws_client_stream(std::unique_ptr<Link> link,
                                                       std::vector<std::uint8_t> early,
                                                       Duration close_write, Duration close_wait) {
  return std::make_unique<WsClientStream>(std::move(link), std::move(early), close_write,
                                          close_wait);
}

}  // namespace brisel::hub
