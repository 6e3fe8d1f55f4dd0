// The relay's way to its target: net/dial with the egress policy as its
// filter, directly or through the upstream proxy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "net/dial.hpp"
#include "relay/relay.hpp"

namespace brisel::relay {

// Connects `socket` to a public address of `host` within `limit`, each
// attempt within `relay_dial_attempt`: kRefusedAddress when the name has no
// public address. With an upstream, an attempt connects to the proxy (any of
// its addresses, public or not) and asks it for "address:port" of the target;
// the exchange after connecting is bounded by `relay_proxy_handshake`.
boost::asio::awaitable<net::DialResult> dial_target(net::Tcp::socket& socket,
                                                    const std::string& host, std::uint16_t port,
                                                    const Options& options,
                                                    const net::DialLimit& limit);

}  // namespace brisel::relay
