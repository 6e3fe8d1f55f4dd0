// The relay's egress policy: port reading, address parsing, ranges and the
// public-address decision, as tables of cases.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <filesystem>
#include <string>

#include "relay/egress_policy.hpp"

namespace brisel::relay {
namespace {

using net::must_prefixes;
using net::parse_prefix;

using namespace std::string_view_literals;

// Turns a literal that should be valid into an address for the other tests. A bad literal is
// reported as a failure but the test goes on with an invalid address; ASSERT_TRUE cannot be used
// here because it needs a function returning void.
IpAddress addr(std::string_view text) {
  auto a = IpAddress::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IpAddress{});
}

// Leading zeros are accepted and the number stays decimal, so 025 is 25 and not octal 21. Values
// past 65535 must be refused rather than wrapped: 18446744073709551641 is 2^64 + 25 and would
// become 25 in 64-bit arithmetic.
TEST(EgressPortTest, NumericAndUnreadablePorts) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
    bool blocked;
  };
  const Case cases[] = {
      {"25", 25, true},
      {"465", 465, true},
      {"587", 587, true},
      {"2525", 2525, true},
      {"025", 25, true},
      {"0000000000000000000000002525", 2525, true},
      {"24", 24, false},
      {"26", 26, false},
      {"443", 443, false},
      {"0", 0, false},
      {"65535", 65535, false},
      // 65536 + 25 would wrap to 25 in a 16-bit reading.
      {"65561", std::nullopt, false},
      {"99999", std::nullopt, false},
      {"18446744073709551641", std::nullopt, false},
      {"", std::nullopt, false},
      {"-1", std::nullopt, false},
      {"+25", std::nullopt, false},
      {" 25", std::nullopt, false},
      {"25 ", std::nullopt, false},
      {"nosuchservice", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
    // A false here does not mean that the port is usable: 65561 is not blocked, yet parse_port
    // gives no value for it. The two answers have to be read together.
    EXPECT_EQ(port_blocked(c.text), c.blocked) << '"' << c.text << '"';
  }
}

// Names are resolved to a number first and then judged like a numeric port, so smtp is blocked
// just as 25 is.
TEST(EgressPortTest, ServiceNamesFromTheSystemTable) {
  // The expected numbers come from the machine's own service table, so without it the test is
  // skipped instead of failing.
  if (!std::filesystem::exists("/etc/services")) {
    GTEST_SKIP() << "/etc/services is missing (Debian: package netbase); service names not tested";
  }
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
    bool blocked;
  };
  const Case cases[] = {
      {"smtp", 25, true},
      {"submission", 587, true},
      {"https", 443, false},
      // Only the part before the NUL would reach the C lookup.
      {"smtp\0x"sv, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_port(c.text), c.port) << c.text;
    EXPECT_EQ(port_blocked(c.text), c.blocked) << c.text;
  }
}

// The canonical text is lower case with the longest run of zeros shortened, so 2A00:1:0:0::1
// becomes 2a00:1::1. A mapped address stays IPv6 here, and a zone is kept as it was given, by name
// or by number.
TEST(IpAddressTest, ParsesAddressesAndZones) {
  struct Case {
    std::string_view text;
    IpAddress::Family family;
    std::string_view canonical;
  };
  const Case cases[] = {
      {"11.22.33.44", IpAddress::Family::kV4, "11.22.33.44"},
      {"0.0.0.0", IpAddress::Family::kV4, "0.0.0.0"},
      {"2A00:1:0:0::1", IpAddress::Family::kV6, "2a00:1::1"},
      {"::", IpAddress::Family::kV6, "::"},
      {"::ffff:11.22.33.44", IpAddress::Family::kV6, "::ffff:11.22.33.44"},
      {"fe80::1%lo", IpAddress::Family::kV6, "fe80::1%lo"},
      {"fe80::1%2", IpAddress::Family::kV6, "fe80::1%2"},
  };
  for (const auto& c : cases) {
    // Parsed directly instead of through addr, so that a refusal ends the test before the result
    // is dereferenced.
    const auto a = IpAddress::parse(c.text);
    ASSERT_TRUE(a.has_value()) << c.text;
    EXPECT_EQ(a->family(), c.family) << c.text;
    EXPECT_EQ(a->to_string(), c.canonical) << c.text;
  }
}

// The whole text has to be an address: surrounding spaces, brackets, a prefix length or a second
// zone mark all make it fail.
TEST(IpAddressTest, RefusesMalformedText) {
  // The entries with a NUL need the sv suffix, which keeps the full length. A plain literal would
  // end at the NUL, and "::1" alone is a valid address.
  const std::string_view bad[] = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "256.1.1.1",
      "01.2.3.4",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3.4%eth0",  // IPv4 has no zones
      "fe80::1%",
      "fe80::1%a%b",
      "fe80::1%a]",
      "[::1]",
      "::1/128",
      "1:2:3:4:5:6:7:8:9",
      "example.com",
      "1.2.3.4\0junk"sv,
      "::1\0"sv,
  };
  for (const auto text : bad) {
    EXPECT_FALSE(IpAddress::parse(text).has_value()) << '"' << text << '"';
  }
}

// After unmap, a mapped address compares equal to the plain IPv4 one, so IPv4 rules can be applied
// to it. The zone has to go, as IPv4 has none.
TEST(IpAddressTest, UnmapGivesIpv4AndDropsZone) {
  const IpAddress mapped = addr("::ffff:10.0.0.1%eth0");
  EXPECT_TRUE(mapped.is_v4_mapped());
  EXPECT_EQ(mapped.unmap(), IpAddress(IpAddress::V4Bytes{10, 0, 0, 1}));
  EXPECT_TRUE(mapped.unmap().zone().empty());

  // Not mapped: unchanged, zone kept.
  const IpAddress plain = addr("fe80::1%eth0");
  EXPECT_FALSE(plain.is_v4_mapped());
  EXPECT_EQ(plain.unmap(), plain);
  // The IPv4-compatible form (::a.b.c.d) is not the mapped one.
  EXPECT_FALSE(addr("::10.0.0.1").is_v4_mapped());
  // An address that holds nothing stays invalid instead of turning into some IPv4 value.
  EXPECT_FALSE(IpAddress().unmap().valid());
}

// The port in the structure plays no part: the result equals an address parsed from text alone.
TEST(IpAddressTest, FromSockaddr) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(443);
  ASSERT_EQ(inet_pton(AF_INET, "11.22.33.44", &in.sin_addr), 1);
  auto a = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&in), sizeof in);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, addr("11.22.33.44"));

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  // The numeric scope id becomes the zone, written as %3 and not as an interface name.
  in6.sin6_scope_id = 3;
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr), 1);
  a = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->to_string(), "fe80::1%3");

  // A length short of the family's structure, another family, no address.
  EXPECT_FALSE(IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof in));
  // This structure is passed with its full size, so the refusal comes from the family and not from
  // the length.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&un), sizeof un));
  EXPECT_FALSE(IpAddress::from_sockaddr(nullptr, 0));
}

TEST(PrefixTest, ContainsRespectsLengthAndFamily) {
  struct Case {
    std::string_view prefix;
    std::string_view address;
    bool inside;
  };
  const Case cases[] = {
      {"100.64.0.0/10", "100.64.0.0", true},
      {"100.64.0.0/10", "100.127.255.255", true},
      {"100.64.0.0/10", "100.128.0.0", false},
      {"100.64.0.0/10", "100.63.255.255", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"fe80::/10", "febf:ffff::1", true},
      {"fe80::/10", "fec0::", false},
      {"fe80::/10", "fe80::1%eth0", true},
      {"::1/128", "::1", true},
      {"::/0", "2a00:1::1", true},
      // A range holds addresses of its own family only.
      {"0.0.0.0/0", "::ffff:1.2.3.4", false},
      {"::ffff:0:0/96", "1.2.3.4", false},
      {"::/0", "1.2.3.4", false},
  };
  for (const auto& c : cases) {
    const auto p = parse_prefix(c.prefix);
    ASSERT_TRUE(p.has_value()) << c.prefix;
    EXPECT_EQ(p->contains(addr(c.address)), c.inside) << c.prefix << " " << c.address;
  }
  // Even a range of length 0, which takes every IPv4 address, does not hold an invalid one.
  EXPECT_FALSE(parse_prefix("0.0.0.0/0")->contains(IpAddress{}));
}

TEST(PrefixTest, RefusesMalformedText) {
  const std::string_view bad[] = {
      "10.0.0.0",     "10.0.0.0/",   "/8",           "10.0.0.0/33", "::/129",
      "10.0.0.0/8x",  "10.0.0.0/+8", "10.0.0.0/08",  "10.0.0.0/-1", "10.0.0.1/8",
      "fe80::%lo/10", "fe80::1/10",  "10.0.0.0/8/8", "10.0.0.0 /8", "10.0.0.0/1000",
  };
  for (const auto text : bad) {
    EXPECT_FALSE(parse_prefix(text).has_value()) << '"' << text << '"';
  }
}

TEST(PrefixDeathTest, MustPrefixesAbortsOnABadEntry) {
  // The bad entry stands between two good ones, so the check cannot pass by looking only at the
  // first or the last.
  const std::array<std::string_view, 3> texts{"10.0.0.0/8", "10.0.0.0/33", "fc00::/7"};
  // The call runs in a child process, and its error output must name the bad entry. The pattern is
  // a regular expression, hence the escaped dots.
  EXPECT_DEATH(must_prefixes(texts), "10\\.0\\.0\\.0/33");
}

TEST(PublicIpTest, PublicAddresses) {
  for (const auto text :
       {"11.22.33.44", "2a00:1::1", "172.15.255.255", "172.32.0.0", "100.63.255.255", "100.128.0.0",
        "::ffff:11.22.33.44", "8.8.8.8", "2606:4700::1111", "2a00:1::1%eth0"}) {
    EXPECT_TRUE(public_ip(addr(text))) << text;
  }
}

TEST(PublicIpTest, NonPublicAddresses) {
  for (const auto text : {"10.1.2.3",
                          "100.64.0.1",
                          "127.0.0.1",
                          "169.254.1.1",
                          "172.31.255.255",
                          "172.16.0.0",
                          "192.0.0.8",
                          "192.0.2.1",
                          "192.88.99.1",
                          "192.168.1.1",
                          "198.18.0.0",
                          "198.19.0.1",
                          "198.51.100.7",
                          "203.0.113.9",
                          "224.0.0.1",
                          "239.255.255.250",
                          "240.0.0.1",
                          "255.255.255.255",
                          "0.1.2.3",
                          "0.0.0.0",
                          "::",
                          "::1",
                          "fe80::1",
                          "fc00::1",
                          "fd12:3456::1",
                          "ff02::1",
                          "64:ff9b::1",
                          "100::1",
                          "2001:db8::1",
                          "::ffff:10.0.0.1",
                          "::ffff:127.0.0.1",
                          "::ffff:0.0.0.0",
                          "fe80::1%lo",
                          "::1%lo"}) {
    EXPECT_FALSE(public_ip(addr(text))) << text;
  }
  // An address that holds nothing counts as non-public, so a failed parse cannot end up being
  // allowed.
  EXPECT_FALSE(public_ip(IpAddress{}));
}

// Works from the built-in list itself, so a range added there is covered without a new case here.
TEST(PublicIpTest, EveryBuiltInRangeIsBlockedAtBothEnds) {
  for (const auto& p : blocked_prefixes()) {
    auto first = p.network;
    auto last = p.network;
    // The network bytes are held in an array sized for IPv6; an IPv4 range uses just the first
    // four.
    const std::size_t size = p.family == IpAddress::Family::kV4 ? 4 : 16;
    for (std::size_t bit = static_cast<std::size_t>(p.length); bit < size * 8; ++bit) {
      last[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
    for (const auto& bytes : {first, last}) {
      // IPv4 goes through its own constructor so that the address gets the IPv4 family; built from
      // all 16 bytes, it would be a different, IPv6 address.
      const IpAddress a =
          size == 4 ? IpAddress(IpAddress::V4Bytes{bytes[0], bytes[1], bytes[2], bytes[3]})
                    : IpAddress(bytes);
      EXPECT_FALSE(public_ip(a)) << a.to_string();
    }
  }
}

// IPv6 needs brackets so that the colon before the port can be told from those in the address. A
// mapped address is dialled as plain IPv4, without brackets or zone, while a real IPv6 address
// keeps its zone inside the brackets.
TEST(DialTextTest, Forms) {
  struct Case {
    std::string_view address;
    std::string_view port;
    std::string_view dial;
  };
  const Case cases[] = {
      {"11.22.33.44", "443", "11.22.33.44:443"},
      {"2a00:1::1", "443", "[2a00:1::1]:443"},
      {"::ffff:11.22.33.44", "443", "11.22.33.44:443"},
      {"::ffff:11.22.33.44%eth0", "80", "11.22.33.44:80"},
      {"fe80::1%eth0", "22", "[fe80::1%eth0]:22"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dial_text(addr(c.address), c.port), c.dial) << c.address;
  }
  // An invalid address gives no text at all, not a bare ":443".
  EXPECT_EQ(dial_text(IpAddress{}, "443"), "");
}

}  // namespace
}  // namespace brisel::relay
