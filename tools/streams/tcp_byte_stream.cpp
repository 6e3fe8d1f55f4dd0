/*
 * Adapts a connected TCP socket to the multiplexer's byte stream interface. Socket errors come
 * back as values beside the byte counts instead of being thrown out of the coroutines.
 */
#include "streams/tcp_byte_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace brisel::streams {

namespace asio = boost::asio;
using mux::IoResult;
namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

class TcpByteStream final : public mux::ByteStream {
 public:
  // Turns off Nagle's algorithm, so small writes are not held back waiting for acknowledgements. A
  // failure to set it is ignored, as the stream works without it.
  explicit TcpByteStream(asio::ip::tcp::socket s) : socket_(std::move(s)) {
    boost::system::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }

  asio::any_io_executor executor() override { return socket_.get_executor(); }

  asio::awaitable<std::error_code> read_into(asio::mutable_buffer scratch,
                                             const Take& take) override {
    auto [ec, n] = co_await socket_.async_read_some(scratch, kNoThrow);
    // An end of stream or an error with no bytes skips `take` and is reported only through the
    // returned code.
    if (n > 0) take({static_cast<const std::uint8_t*>(scratch.data()), n});
    co_return ec;
  }

  asio::awaitable<IoResult> write(std::span<const asio::mutable_buffer> bufs) override {
    // Continues over partial sends until all buffers are written or an error occurs.
    auto [ec, n] = co_await asio::async_write(socket_, bufs, kNoThrow);
    co_return IoResult{ec, n};
  }

  asio::awaitable<void> shutdown() override {
    boost::system::error_code ignored;
    // Closes only the sending side, so reads can continue.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return;
  }

  void abort() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace

std::unique_ptr<mux::ByteStream> make_tcp_byte_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpByteStream>(std::move(socket));
}

}  // namespace brisel::streams
