// A multiplexer byte stream over a connected TCP socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "mux/session.hpp"

namespace brisel::mux {

std::unique_ptr<ByteStream> make_tcp_byte_stream(asio::ip::tcp::socket socket);

}  // namespace brisel::mux
