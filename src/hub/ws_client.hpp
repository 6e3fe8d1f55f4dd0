// The node's end of the hub's WebSocket connection, after TCP (and TLS) are
// up: the opening handshake, then the multiplexer's byte stream.
//
// The frames are our own (ws_frames.hpp) rather than a library's, because the
// byte stream is the node's hot path: arriving messages are parsed where they
// were read and handed to the multiplexer without copying, and a batch of
// outgoing frames is masked in place and written with one gathering write.
//
// Binary messages of any size are one continuous byte stream; boundaries mean
// nothing. A text message is a protocol violation: the connection is closed
// with status 1003 (binary bytes before it are still handed out). A close
// frame with 1000 or 1001 is the end of the stream; any other status, or
// none, is an error. Pings are answered with pongs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "mux/session.hpp"

struct ssl_ctx_st;

namespace brisel::hub {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

// The connection under the WebSocket: TCP, or TLS over TCP. At most one read
// and one write are in flight.
class Link {
 public:
  virtual ~Link() = default;
  virtual asio::any_io_executor executor() = 0;
  // Reads at least one byte, or fails.
  virtual asio::awaitable<mux::IoResult> read_some(asio::mutable_buffer buf) = 0;
  // Writes all of the buffers, in order, or fails.
  virtual asio::awaitable<mux::IoResult> write(std::span<const asio::const_buffer> bufs) = 0;
  // Sets the link up (the TLS handshake); nothing for plain TCP.
  virtual asio::awaitable<std::error_code> handshake() { co_return std::error_code{}; }
  // Reads what can be read without waiting for the network; nullopt when
  // nothing can. For links whose reads hand out less than has arrived (TLS:
  // a record at a time); others answer nullopt.
  virtual std::optional<mux::IoResult> try_read_some(asio::mutable_buffer /*buf*/) {
    return std::nullopt;
  }
  // The TCP socket, to close it from outside (deadlines, cancellation).
  virtual asio::ip::tcp::socket& socket() = 0;
  // Drops the connection; pending operations fail.
  void abort();
};

std::unique_ptr<Link> make_tcp_link(asio::ip::tcp::socket socket);
// TLS with OpenSSL straight on the socket: records are read ahead in large
// pieces, and everything one write() encrypts leaves in one socket write. The
// hub's certificate is verified against `ctx`'s trust store and `host` (a
// name, with SNI, or an IP literal). handshake() must succeed before use.
std::unique_ptr<Link> make_tls_link(asio::ip::tcp::socket socket, ssl_ctx_st* ctx,
                                    const std::string& host);

// The opening handshake's request.
struct UpgradeRequest {
  std::string host;                                          // the Host header's value
  std::string target;                                        // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // added as they are
};

struct UpgradeAnswer {
  std::error_code ec;  // set unless the hub switched protocols
  int status = 0;      // the hub's status, when it answered with one
  std::string location;
  std::vector<std::uint8_t> early;  // bytes the hub sent right after its answer
};

// Errors of the handshake itself.
enum class UpgradeErrc {
  kBadHeaderValue = 1,  // a header value of ours holds a line break or NUL
  kStatus,              // the hub answered with a status other than 101
  kBadAnswer,           // not a valid WebSocket accept
  kExtension,           // the hub accepted an extension we never offered
};
const std::error_category& upgrade_category();
inline std::error_code make_error_code(UpgradeErrc e) {
  return {static_cast<int>(e), upgrade_category()};
}

asio::awaitable<UpgradeAnswer> upgrade(Link& link, const UpgradeRequest& req);

// Makes the multiplexer's byte stream over an upgraded connection; `early`
// are the bytes that arrived with the handshake's answer. `close_write`
// bounds sending our close frame, `close_wait` waiting for the peer's.
std::unique_ptr<mux::ByteStream> make_ws_client_stream(std::unique_ptr<Link> link,
                                                       std::vector<std::uint8_t> early,
                                                       Duration close_write, Duration close_wait);

}  // namespace brisel::hub

template <>
struct std::is_error_code_enum<brisel::hub::UpgradeErrc> : std::true_type {};
