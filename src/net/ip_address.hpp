// IP addresses and address ranges as the program reads, writes and compares
// them. Plain data and pure functions; no name resolution and no I/O, so
// every function may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace brisel::net {

// An IPv4 or IPv6 address, or no address (default-constructed). An IPv6
// address may carry a zone (scope), e.g. "eth0" or "2".
class IpAddress {
 public:
  enum class Family : std::uint8_t { kNone, kV4, kV6 };
  using V4Bytes = std::array<std::uint8_t, 4>;
  using V6Bytes = std::array<std::uint8_t, 16>;

  IpAddress() = default;
  // From bytes in network order.
  explicit IpAddress(const V4Bytes& bytes);
  explicit IpAddress(const V6Bytes& bytes, std::string zone = {});

  // Dotted-quad IPv4 ("11.22.33.44") or IPv6 text ("2a00:1::1", "::ffff:1.2.3.4",
  // "fe80::1%eth0"); nullopt for anything else, including brackets, spaces,
  // embedded NUL bytes, a zone on IPv4 and an empty zone.
  static std::optional<IpAddress> parse(std::string_view text);
  // From a sockaddr_in or sockaddr_in6 of at least its full size; a non-zero
  // IPv6 scope id becomes the decimal zone. nullopt for other families.
  static std::optional<IpAddress> from_sockaddr(const sockaddr* address, std::size_t length);

  Family family() const { return family_; }
  bool valid() const { return family_ != Family::kNone; }
  bool is_v4() const { return family_ == Family::kV4; }
  bool is_v6() const { return family_ == Family::kV6; }
  // 4 or 16 bytes in network order; empty when not valid.
  std::span<const std::uint8_t> bytes() const;
  const std::string& zone() const { return zone_; }

  // True for ::ffff:a.b.c.d.
  bool is_v4_mapped() const;
  // Address classes (of the address as it is: unmap() first to judge an
  // IPv4-mapped address as IPv4).
  bool is_loopback() const;            // 127.0.0.0/8, ::1
  bool is_private() const;             // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool is_link_local_unicast() const;  // 169.254/16, fe80::/10
  bool is_multicast() const;           // 224/4, ff00::/8
  bool is_unspecified() const;         // 0.0.0.0, ::
  // The IPv4 address of an IPv4-mapped address (its zone dropped); otherwise a copy.
  IpAddress unmap() const;

  // Canonical text; an IPv6 zone follows a '%'. Empty when not valid.
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::kNone;
  V6Bytes bytes_{};  // IPv4 uses the first 4
  std::string zone_;
};

// A range of addresses of one family: network bytes and a prefix length.
struct Prefix {
  IpAddress::Family family = IpAddress::Family::kNone;
  IpAddress::V6Bytes network{};
  int length = 0;

  // True when `address` has the same family and its first `length` bits match.
  // The zone of an IPv6 address plays no part; an IPv4-mapped IPv6 address is
  // not in an IPv4 range.
  bool contains(const IpAddress& address) const;
};

// "10.0.0.0/8", "fc00::/7". Refuses a zone, a length beyond the family's size,
// a length with a sign or leading zero, and host bits set below the length.
std::optional<Prefix> parse_prefix(std::string_view text);

// Parses every entry or ends the program (message on stderr, then abort): for
// tables built into the program, where a bad entry is a build mistake.
std::vector<Prefix> must_prefixes(std::span<const std::string_view> texts);

}  // namespace brisel::net
