// A multiplexer byte stream over a connected TCP socket: the local hub, the
// tests and the benchmarks run sessions on it; the node itself never does.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "mux/session.hpp"

namespace brisel::streams {

std::unique_ptr<mux::ByteStream> make_tcp_byte_stream(boost::asio::ip::tcp::socket socket);

}  // namespace brisel::streams
