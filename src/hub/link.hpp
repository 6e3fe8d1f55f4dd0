// The connection under the hub's WebSocket: TCP, or TLS over TCP, with
// OpenSSL straight on the socket (records read ahead in large pieces, and
// everything one write() encrypts leaving in one socket write).
//
// Runs on the socket's executor; at most one read and one write are in flight.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "net/io_result.hpp"

struct ssl_ctx_st;

namespace brisel::hub {

namespace asio = boost::asio;

// The connection under the WebSocket: TCP, or TLS over TCP. At most one read
// and one write are in flight.
class Link {
 public:
  virtual ~Link() = default;
  virtual asio::any_io_executor executor() = 0;
  // Reads at least one byte, or fails.
  virtual asio::awaitable<net::IoResult> read_some(asio::mutable_buffer buf) = 0;
  // Writes all of the buffers, in order, or fails.
  virtual asio::awaitable<net::IoResult> write(std::span<const asio::const_buffer> bufs) = 0;
  // Sets the link up (the TLS handshake); nothing for plain TCP.
  virtual asio::awaitable<std::error_code> handshake() { co_return std::error_code{}; }
  // Reads what can be read without waiting for the network; nullopt when
  // nothing can. For links whose reads hand out less than has arrived (TLS:
  // a record at a time); others answer nullopt.
  virtual std::optional<net::IoResult> try_read_some(asio::mutable_buffer /*buf*/) {
    return std::nullopt;
  }
  // The TCP socket, to close it from outside (deadlines, cancellation).
  virtual asio::ip::tcp::socket& socket() = 0;
  // Drops the connection; pending operations fail.
  void abort();
};

std::unique_ptr<Link> make_tcp_link(asio::ip::tcp::socket socket);
// TLS: the hub's certificate is verified against `ctx`'s trust store and
// `host` (a name, with SNI, or an IP literal). handshake() must succeed
// before use.
std::unique_ptr<Link> make_tls_link(asio::ip::tcp::socket socket, ssl_ctx_st* ctx,
                                    const std::string& host);

// The TLS settings of every connection to the hub: TLS 1.2 or later, peers
// verified against OpenSSL's default verify paths (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured; the HTTPS client trusts the same set, see
// net/trust_store.hpp), AES-128-GCM offered first. Null when OpenSSL cannot make one.
std::shared_ptr<ssl_ctx_st> make_hub_tls_context();

}  // namespace brisel::hub
