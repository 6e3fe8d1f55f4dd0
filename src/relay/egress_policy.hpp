// Which targets the relay may connect to.
//
// A target is refused when its port is one of the mail ports in
// `kBlockedPorts`, or when its address is not public (`public_ip`). The port
// text of a request is read by `parse_port`, the same reading the dialer uses,
// so that what is checked here is what is connected to.
//
// Everything here is plain data and pure functions; the built-in range table is
// parsed once on first use and read-only afterwards, so every function may be
// called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/ip_address.hpp"

namespace brisel::relay {

using net::IpAddress;
using net::Prefix;

inline constexpr std::array<std::uint16_t, 4> kBlockedPorts{25, 465, 587, 2525};

// Special-purpose ranges the relay never connects to.
inline constexpr std::array<std::string_view, 24> kBlockedPrefixTexts{
    "0.0.0.0/8",     "10.0.0.0/8",      "100.64.0.0/10",  "127.0.0.0/8",    "169.254.0.0/16",
    "172.16.0.0/12", "192.0.0.0/24",    "192.0.2.0/24",   "192.88.99.0/24", "192.168.0.0/16",
    "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",    "240.0.0.0/4",
    "::/128",        "::1/128",         "::ffff:0:0/96",  "64:ff9b::/96",   "100::/64",
    "2001:db8::/32", "fc00::/7",        "fe80::/10",      "ff00::/8",
};

// kBlockedPrefixTexts parsed; the first call parses (and aborts on a bad entry),
// so the program calls it once at start-up.
const std::vector<Prefix>& blocked_prefixes();

// Reads a port: decimal digits (leading zeros allowed) give their number, or
// nullopt above 65535; any other text is a TCP service name from the system's
// services table. nullopt for empty text and unknown names.
std::optional<std::uint16_t> parse_port(std::string_view port_text);

// True when the port text reads as a port in kBlockedPorts. Text that does not
// read as a port is not blocked here: connecting to it fails later.
bool port_blocked(std::string_view port_text);

// False for invalid, loopback, private, link-local, multicast and unspecified
// addresses and for any address in blocked_prefixes(); an IPv4-mapped address
// is judged as its IPv4 address, and an IPv6 zone is ignored.
bool public_ip(const IpAddress& address);

// "11.22.33.44:443", "[2a00:1::1]:443": an IPv4-mapped address as plain IPv4,
// IPv6 in brackets (with its zone). Empty when the address is not valid.
std::string dial_text(const IpAddress& address, std::string_view port_text);

}  // namespace brisel::relay
