/*
 * Turns port text and addresses into the decisions and the text used for connecting. Port text
 * becomes a number, by digits or by the services table, before it is compared with the blocked
 * list. Addresses are unmapped first, both when judged and when written out, so the two agree on
 * IPv4-mapped ones.
 */
#include "relay/egress_policy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/text.hpp"

namespace brisel::relay {

namespace {

constexpr std::size_t kServiceBufferStart = 1024;
constexpr std::size_t kServiceBufferMax = std::size_t{64} * 1024;

std::optional<std::uint16_t> lookup_tcp_service(std::string_view name) {
  // The name goes to C as a NUL-terminated string: one with a NUL inside would be cut short.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string name_z(name);
  std::vector<char> buffer(kServiceBufferStart);
  // ERANGE means the entry did not fit: the buffer doubles from 1024 up to 65536 bytes, and after
  // that the name counts as unknown.
  while (buffer.size() <= kServiceBufferMax) {
    servent entry{};
    servent* found = nullptr;
    const int rc =
        getservbyname_r(name_z.c_str(), "tcp", &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return ntohs(static_cast<std::uint16_t>(found->s_port));
  }
  return std::nullopt;
}

}  // namespace

const std::vector<Prefix>& blocked_prefixes() {
  static const std::vector<Prefix> prefixes = net::must_prefixes(kBlockedPrefixTexts);
  return prefixes;
}

std::optional<std::uint16_t> parse_port(std::string_view port_text) {
  if (port_text.empty()) return std::nullopt;
  if (!text::all_digits(port_text)) return lookup_tcp_service(port_text);
  std::uint32_t value = 0;
  for (char c : port_text) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked at each digit, so the value cannot wrap however long the text: "65536" stops at its
    // last digit, while "00025" gives 25.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool port_blocked(std::string_view port_text) {
  const auto port = parse_port(port_text);
  return port &&
         std::find(kBlockedPorts.begin(), kBlockedPorts.end(), *port) != kBlockedPorts.end();
}

bool public_ip(const IpAddress& address) {
  const IpAddress a = address.unmap();
  if (!a.valid()) return false;
  // The classes are checked on their own as well as through the table, so that an
  // edit of the table cannot open them.
  if (a.is_loopback() || a.is_private() || a.is_link_local_unicast() || a.is_multicast() ||
      a.is_unspecified()) {
    return false;
  }
  const auto& prefixes = blocked_prefixes();
  return std::none_of(prefixes.begin(), prefixes.end(),
                      [&](const Prefix& p) { return p.contains(a); });
}

std::string dial_text(const IpAddress& address, std::string_view port_text) {
  const IpAddress a = address.unmap();
  if (!a.valid()) return {};
  std::string out;
  if (a.is_v6()) {
    // The brackets keep the address's own colons apart from the one before the port.
    out.append("[").append(a.to_string()).append("]");
  } else {
    out.append(a.to_string());
  }
  out.append(":").append(port_text);
  return out;
}

}  // namespace brisel::relay
