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

struct sockaddr;

namespace brisel::relay {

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
