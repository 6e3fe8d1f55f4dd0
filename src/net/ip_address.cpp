/*
 * Converts IP addresses between text, socket structures and raw bytes, and tests them against
 * ranges and address classes. Both families share one 16-byte array in network order, and the
 * family decides how much of it counts, so the tests go through a view of 4 or 16 bytes. Parsing
 * is strict, and range parsing builds on address parsing. A parsed range has no bits set beyond
 * its length, and the matching code relies on that when it compares the last, partly covered byte.
 */
#include "net/ip_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/text.hpp"

namespace brisel::net {

namespace {

// Longest text inet_pton is ever given; anything longer is not an address.
constexpr std::size_t kMaxAddressText = 64;

// The two bounds also refuse bytes above 0x7f, whether char is signed (they are negative) or
// unsigned.
bool zone_char_ok(char c) {
  // Printable, and none of the characters that delimit an address in host:port text.
  return c > ' ' && c < 0x7f && c != '%' && c != '[' && c != ']' && c != '/';
}

}  // namespace

IpAddress::IpAddress(const V4Bytes& bytes) : family_(Family::kV4) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

IpAddress::IpAddress(const V6Bytes& bytes, std::string zone)
    : family_(Family::kV6), bytes_(bytes), zone_(std::move(zone)) {}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.empty() || text.size() > kMaxAddressText) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;

  std::string_view zone;
  const auto percent = text.find('%');
  if (percent != std::string_view::npos) {
    // "fe80::1%eth0" splits into the address "fe80::1" and the zone "eth0". A second '%' lands in
    // the zone and is refused there.
    zone = text.substr(percent + 1);
    text = text.substr(0, percent);
    if (zone.empty() || !std::all_of(zone.begin(), zone.end(), zone_char_ok)) return std::nullopt;
  }

  const std::string text_z(text);
  if (zone.empty()) {
    V4Bytes v4{};
    if (inet_pton(AF_INET, text_z.c_str(), v4.data()) == 1) return IpAddress(v4);
  }
  V6Bytes v6{};
  if (inet_pton(AF_INET6, text_z.c_str(), v6.data()) == 1) return IpAddress(v6, std::string(zone));
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* address, std::size_t length) {
  if (address == nullptr || length < sizeof(sa_family_t)) return std::nullopt;
  // Copied out rather than cast: the caller's buffer need not be aligned for the wider types.
  sa_family_t family{};
  std::memcpy(&family, reinterpret_cast<const char*>(address) + offsetof(sockaddr, sa_family),
              sizeof family);
  // The length is checked before the copy, so a structure shorter than its family needs gives
  // nullopt instead of a read past its end.
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    V4Bytes bytes{};
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return IpAddress(bytes);
  }
  if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    V6Bytes bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return IpAddress(bytes,
                     in6.sin6_scope_id == 0 ? std::string() : std::to_string(in6.sin6_scope_id));
  }
  return std::nullopt;
}

std::span<const std::uint8_t> IpAddress::bytes() const {
  switch (family_) {
    case Family::kV4:
      return {bytes_.data(), 4};
    case Family::kV6:
      return {bytes_.data(), 16};
    case Family::kNone:
      break;
  }
  return {};
}

bool IpAddress::is_v4_mapped() const {
  if (!is_v6()) return false;
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0,    0,
                                                              0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin());
}

IpAddress IpAddress::unmap() const {
  if (!is_v4_mapped()) return *this;
  return IpAddress(V4Bytes{bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::string IpAddress::to_string() const {
  if (!valid()) return {};
  // INET6_ADDRSTRLEN has room for the longest IPv6 text and its NUL, and so for any IPv4 text.
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), text, sizeof text) == nullptr) {
    return {};
  }
  std::string out(text);
  if (!zone_.empty()) out.append("%").append(zone_);
  return out;
}

bool Prefix::contains(const IpAddress& address) const {
  if (family == IpAddress::Family::kNone || address.family() != family) return false;
  const auto bytes = address.bytes();
  const int whole = length / 8;
  if (!std::equal(bytes.begin(), bytes.begin() + whole, network.begin())) return false;
  const int rest = length % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  // Only the address is masked; `network` must already have its bits beyond the length clear,
  // which parse_prefix ensures.
  return (bytes[whole] & mask) == network[whole];
}

std::optional<Prefix> parse_prefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view address_text = text.substr(0, slash);
  const std::string_view length_text = text.substr(slash + 1);

  // At most three digits, so the sum below cannot overflow.
  if (!text::all_digits(length_text) || length_text.size() > 3) return std::nullopt;
  // "/0" passes, while "/08" is refused.
  if (length_text.size() > 1 && length_text[0] == '0') return std::nullopt;
  int length = 0;
  for (char c : length_text) length = length * 10 + (c - '0');

  const auto address = IpAddress::parse(address_text);
  if (!address || !address->zone().empty()) return std::nullopt;
  const auto bytes = address->bytes();
  if (length > static_cast<int>(bytes.size() * 8)) return std::nullopt;

  Prefix prefix;
  prefix.family = address->family();
  prefix.length = length;
  std::copy(bytes.begin(), bytes.end(), prefix.network.begin());
  // A set bit below the length means the entry is not what its writer meant.
  for (std::size_t bit = static_cast<std::size_t>(length); bit < bytes.size() * 8; ++bit) {
    if ((bytes[bit / 8] >> (7 - bit % 8)) & 1) return std::nullopt;
  }
  return prefix;
}

std::vector<Prefix> must_prefixes(std::span<const std::string_view> texts) {
  std::vector<Prefix> prefixes;
  prefixes.reserve(texts.size());
  for (const auto text : texts) {
    auto prefix = parse_prefix(text);
    if (!prefix) {
      // The precision is needed because a string_view need not end in a NUL.
      std::fprintf(stderr, "brisel: bad address range in a built-in table: \"%.*s\"\n",
                   static_cast<int>(text.size()), text.data());
      std::abort();
    }
    prefixes.push_back(*prefix);
  }
  return prefixes;
}

bool IpAddress::is_loopback() const {
  const IpAddress& a = *this;
  const auto b = a.bytes();
  if (a.is_v4()) return b[0] == 127;
  static constexpr IpAddress::V6Bytes kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(b.begin(), b.end(), kLoopback.begin());
}

bool IpAddress::is_private() const {
  const IpAddress& a = *this;
  const auto b = a.bytes();
  if (a.is_v4()) {
    // The mask keeps the upper four bits of the second byte: 172.31 gives 16 and is private,
    // 172.32 gives 32 and is not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Dropping the lowest bit leaves the seven that count, so both fc and fd match.
  return (b[0] & 0xfe) == 0xfc;
}

bool IpAddress::is_link_local_unicast() const {
  const IpAddress& a = *this;
  const auto b = a.bytes();
  if (a.is_v4()) return b[0] == 169 && b[1] == 254;
  // Ten bits count: the first byte and the top two of the second, so the range runs from fe80 to
  // febf.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool IpAddress::is_multicast() const {
  const IpAddress& a = *this;
  const auto b = a.bytes();
  // The upper four bits are 224 for every first byte from 224 to 239.
  if (a.is_v4()) return (b[0] & 0xf0) == 224;
  return b[0] == 0xff;
}

bool IpAddress::is_unspecified() const {
  const IpAddress& a = *this;
  const auto b = a.bytes();
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

}  // namespace brisel::net
