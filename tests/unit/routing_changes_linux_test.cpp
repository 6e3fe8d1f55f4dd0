// Which routing messages count as a change of the network, fed with messages
// made here as the kernel makes them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/routing_changes_linux.hpp"

namespace brisel::platform {
namespace {

// A routing message: header, the fixed part, then attributes.
class Message {
 public:
  // NLMSG_LENGTH counts the header and the fixed part without padding at the end. The buffer is
  // zero-filled, and nlmsg_len stays 0 until get() sets it.
  Message(std::uint16_t type, const void* fixed, std::size_t size) {
    bytes_.resize(NLMSG_LENGTH(size));
    std::memcpy(bytes_.data() + NLMSG_HDRLEN, fixed, size);
    header().nlmsg_type = type;
  }
  Message& attr(std::uint16_t type, const void* data, std::size_t size) {
    // An attribute starts on a 4-byte boundary. RTA_SPACE reserves room with padding, whereas
    // rta_len gives the length without it: 5 bytes of data would take 12 but be recorded as 9.
    const std::size_t at = NLMSG_ALIGN(bytes_.size());
    bytes_.resize(at + RTA_SPACE(size));
    // Taken after the resize, which may move the storage.
    auto* a = reinterpret_cast<rtattr*>(bytes_.data() + at);
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(a), data, size);
    return *this;
  }
  // Fills in the total length last, when the attributes are there to be counted. The reference
  // points into this object's storage, so it must not be used after the object is gone or attr()
  // is called again.
  const nlmsghdr& get() {
    header().nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
    return header();
  }

 private:
  nlmsghdr& header() { return *reinterpret_cast<nlmsghdr*>(bytes_.data()); }
  std::vector<char> bytes_;  // new'd storage: aligned for the header
};

// One address message in short form: the defaults describe a single address, and a test names just
// what differs. Designated initializers must follow the order of declaration.
struct Addr {
  std::uint16_t type = RTM_NEWADDR;
  const char* ip = "2001:db8::1";
  std::uint32_t index = 2;
  std::uint32_t flags = 0;          // in IFA_FLAGS
  std::uint32_t preferred = 14400;  // lifetimes in IFA_CACHEINFO
  std::uint8_t prefix = 64;
};

Message address(const Addr& a) {
  ifaddrmsg ifa{};
  const bool v6 = std::string(a.ip).find(':') != std::string::npos;
  ifa.ifa_family = v6 ? AF_INET6 : AF_INET;
  ifa.ifa_prefixlen = a.prefix;
  // This header field holds 8 bits; the full 32 go into IFA_FLAGS below.
  ifa.ifa_flags = static_cast<std::uint8_t>(a.flags);
  ifa.ifa_index = a.index;
  std::uint8_t ip[16] = {};
  inet_pton(ifa.ifa_family, a.ip, ip);
  ifa_cacheinfo cache{};
  cache.ifa_prefered = a.preferred;
  // These values move together with the preferred lifetime, so a refresh differs in more than one
  // field: 14000 gives a valid lifetime of 28000 and a tstamp of 14100.
  cache.ifa_valid = a.preferred * 2;
  cache.cstamp = 100;
  cache.tstamp = 100 + a.preferred;
  Message m(a.type, &ifa, sizeof ifa);
  m.attr(IFA_ADDRESS, ip, v6 ? 16 : 4);
  if (!v6) m.attr(IFA_LOCAL, ip, 4);
  m.attr(IFA_CACHEINFO, &cache, sizeof cache).attr(IFA_FLAGS, &a.flags, sizeof a.flags);
  return m;
}

TEST(RoutingChanges, LifetimeRefreshesOfKnownAddressesAreNoChange) {
  RoutingChanges changes;
  struct Case {
    Addr message;
    bool changed;
    const char* what;
  };
  // The rows run in order against one RoutingChanges, so each depends on what the earlier ones
  // left remembered: moving or removing a row can change the answers after it.
  const std::vector<Case> cases{
      {{}, true, "an address first seen"},
      {{.preferred = 14000}, false, "its lifetimes refreshed"},
      {{.preferred = 13000}, false, "and again"},
      {{.flags = IFA_F_DEPRECATED}, true, "deprecated: its flags changed"},
      {{.flags = IFA_F_DEPRECATED, .preferred = 10}, false, "refreshed while deprecated"},
      {{.ip = "2001:db8::2", .flags = IFA_F_TENTATIVE}, true, "another address"},
      {{.ip = "2001:db8::2"}, true, "duplicate detection done: no longer tentative"},
      {{.ip = "2001:db8::1", .index = 3}, true, "the same address on another interface"},
      {{.ip = "2001:db8::1", .prefix = 56}, true, "with another prefix"},
      {{.type = RTM_DELADDR}, true, "an address gone"},
      {{}, true, "and back"},
      {{.type = RTM_DELADDR, .ip = "2001:db8::9"}, true, "an unknown address gone"},
      {{.ip = "192.0.2.10", .prefix = 24}, true, "an IPv4 address"},
      {{.ip = "192.0.2.10", .preferred = 5, .prefix = 24}, false, "refreshed"},
  };
  for (const Case& c : cases) {
    Message m = address(c.message);
    EXPECT_EQ(changes.changed(m.get()), c.changed) << c.what;
  }
  // After lost messages what was known counts as new again.
  changes.forget();
  Message m = address({});
  EXPECT_TRUE(changes.changed(m.get()));
  // A message too short to read is taken for a change.
  ifaddrmsg ifa{};
  // One byte less than an ifaddrmsg, which has 8: the message ends after 16 + 7 = 23 bytes.
  Message cut(RTM_NEWADDR, &ifa, sizeof ifa - 1);
  EXPECT_TRUE(changes.changed(cut.get()));
}

TEST(RoutingChanges, RememberedAddressesAreBounded) {
  RoutingChanges changes(2);
  for (const char* ip : {"2001:db8::1", "2001:db8::2"}) {
    Message m = address({.ip = ip});
    EXPECT_TRUE(changes.changed(m.get()));
  }
  Message again = address({.ip = "2001:db8::1"});
  // At the limit an address already known is still recognised; it takes a third, new one to start
  // the memory again.
  EXPECT_FALSE(changes.changed(again.get()));
  Message third = address({.ip = "2001:db8::3"});
  EXPECT_TRUE(changes.changed(third.get()));
  // The memory started again: the first counts as new once more.
  EXPECT_TRUE(changes.changed(again.get()));
}

TEST(RoutingChanges, OnlyDefaultRoutesOfTheMainTableCount) {
  RoutingChanges changes;
  // A destination length of 0 means a default route; 32 is a route to one IPv4 host.
  auto route = [](std::uint16_t type, std::uint8_t dst_len, std::uint8_t table) {
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = dst_len;
    rt.rtm_table = table;
    return Message(type, &rt, sizeof rt);
  };
  auto changed = [&](Message m) { return changes.changed(m.get()); };
  EXPECT_TRUE(changed(route(RTM_NEWROUTE, 0, RT_TABLE_MAIN)));
  EXPECT_TRUE(changed(route(RTM_DELROUTE, 0, RT_TABLE_MAIN)));
  EXPECT_FALSE(changed(route(RTM_NEWROUTE, 32, RT_TABLE_MAIN)));
  EXPECT_FALSE(changed(route(RTM_NEWROUTE, 0, RT_TABLE_LOCAL)));
  rtmsg rt{};
  // Unlike a cut address message, a cut route message counts as no change.
  EXPECT_FALSE(changed(Message(RTM_NEWROUTE, &rt, sizeof rt - 1)));
  EXPECT_FALSE(changed(Message(RTM_NEWLINK, &rt, sizeof rt)));
}

}  // namespace
}  // namespace brisel::platform
