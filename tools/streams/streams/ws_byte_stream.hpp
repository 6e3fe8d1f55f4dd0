// A multiplexer byte stream over an established WebSocket connection.
//
// Binary messages of any size are read in pieces, in order, as one continuous
// byte stream; message boundaries mean nothing. One read hands out as many
// pieces as have arrived (up to the caller's buffer), and never waits for more
// once it has some. Each write of the multiplexer (a batch of whole frames)
// goes out as one binary message. A text message is a protocol violation: the
// connection is closed with status 1003 (binary bytes before it are still
// handed out with the error). A close frame with 1000 or 1001 is the end of
// the stream; any other close status is an error.
//
// The hub's end of the connection in the local hub (and a client for its
// tests), on the library's WebSocket stream; the node's own end is
// hub/ws_client_stream.hpp. Heavy template code: include only from the few
// sources that set up such a connection.
#pragma once

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>

#include "mux/session.hpp"
#include "net/deadline.hpp"

namespace brisel::streams {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

enum class WsEnd {
  kNone,
  kNormal,    // the peer closed with 1000 or 1001
  kText,      // the peer sent a text message; we closed with 1003
  kAbnormal,  // any other close status, or the connection broke
};

// Settings applied to a connection once its opening handshake is done.
template <class Ws>
void prepare_for_byte_stream(Ws& ws) {
  // A time limit set for the handshake must not end the established session.
  beast::get_lowest_layer(ws).expires_never();
  ws.binary(true);
  ws.auto_fragment(false);
  ws.read_message_max(0);  // no limit: messages are streamed, never held whole
  // A client masks what it sends through a buffer of this size, one socket
  // write per buffer: as large as one batch of the multiplexer's writer, so
  // that a batch goes out in one write.
  ws.write_buffer_bytes(256 * 1024);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();  // keep-alive is the multiplexer's
  t.keep_alive_pings = false;
  ws.set_option(t);
}

template <class Ws>
class WsByteStream final : public mux::ByteStream {
 public:
  // `close_write` bounds sending our close frame, `close_wait` waiting for the
  // peer's answer.
  WsByteStream(Ws ws, std::chrono::steady_clock::duration close_write,
               std::chrono::steady_clock::duration close_wait)
      : ws_(std::move(ws)), close_write_(close_write), close_wait_(close_wait) {
    prepare_for_byte_stream(ws_);
  }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  asio::awaitable<std::error_code> read_into(asio::mutable_buffer scratch,
                                             const Take& take) override {
    const mux::IoResult r = co_await read_some(scratch);
    if (r.n > 0) take({static_cast<const std::uint8_t*>(scratch.data()), r.n});
    co_return r.ec;
  }

  asio::awaitable<mux::IoResult> write(std::span<const asio::mutable_buffer> bufs) override {
    auto [ec, n] = co_await ws_.async_write(bufs, asio::as_tuple(asio::use_awaitable));
    co_return mux::IoResult{ec, n};
  }

  // Sends our close frame (1000, or 1003 after a text message) and waits for
  // the peer's, each bounded; then the connection is dropped by abort().
  asio::awaitable<void> shutdown() override {
    if (!ws_.is_open()) co_return;
    const websocket::close_code code =
        end_ == WsEnd::kText ? websocket::close_code::unknown_data : websocket::close_code::normal;
    // Beast sends the close frame and reads until the peer's close frame in
    // one operation; the two bounds are applied as one.
    const net::Deadline bound(ws_.get_executor(), system_clock(), close_write_ + close_wait_,
                              [this] { abort(); });
    co_await ws_.async_close(websocket::close_reason(code), asio::as_tuple(asio::use_awaitable));
  }

  void abort() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::socket_base::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  WsEnd end() const { return end_; }
  Ws& ws() { return ws_; }

 private:
  asio::awaitable<mux::IoResult> read_some(asio::mutable_buffer buf) {
    std::size_t got = 0;
    // Each pass reads at least one byte into what is left of `buf`, or leaves.
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(buf + got, asio::as_tuple(asio::use_awaitable));
      if (ec == websocket::error::closed) {
        const auto code = ws_.reason().code;
        end_ = (code == websocket::close_code::normal || code == websocket::close_code::going_away)
                   ? WsEnd::kNormal
                   : WsEnd::kAbnormal;
        const boost::system::error_code out =
            end_ == WsEnd::kNormal ? boost::system::error_code(asio::error::eof) : ec;
        co_return mux::IoResult{out, got};
      }
      if (ec) {
        if (end_ == WsEnd::kNone) end_ = WsEnd::kAbnormal;
        co_return mux::IoResult{ec, got};
      }
      if (ws_.got_text()) {
        end_ = WsEnd::kText;
        // Bytes of binary messages before it are still good.
        co_return mux::IoResult{boost::system::error_code(websocket::error::bad_data_frame), got};
      }
      got += n;
      // Beast hands out a message header's read and the rest of the frame
      // separately, and one frame per call: gather what has arrived already so
      // that the session is fed (and its streams woken) once for all of it.
      if (got > 0 && (got == buf.size() || !input_waiting())) co_return mux::IoResult{{}, got};
      // Nothing yet (an empty binary message, or an empty piece of one): keep
      // reading.
    }
  }

  // True when a read would find bytes without waiting for the network: in
  // the socket, or held by a TLS layer that exposes its OpenSSL handle.
  bool input_waiting() {
    if constexpr (requires(typename Ws::next_layer_type & l) {
                    ::SSL_has_pending(l.native_handle());
                  }) {
      if (::SSL_has_pending(ws_.next_layer().native_handle()) == 1) return true;
    }
    boost::system::error_code ec;
    const std::size_t n = beast::get_lowest_layer(ws_).socket().available(ec);
    return !ec && n > 0;
  }

  Ws ws_;
  std::chrono::steady_clock::duration close_write_;
  std::chrono::steady_clock::duration close_wait_;
  WsEnd end_ = WsEnd::kNone;
};

}  // namespace brisel::streams
