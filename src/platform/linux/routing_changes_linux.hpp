// Which of the kernel's routing messages (rtnetlink) tell of a change of the
// machine's network: an address that came, went or changed its flags, or a
// default route of the main table that came or went.
//
// The kernel repeats an IPv6 address's RTM_NEWADDR whenever its lifetimes
// are refreshed (every router advertisement); such a message differs from
// the one before only in its cache information and is no change. So the
// addresses seen are remembered (at most `max_addresses`; past that the
// memory starts again, and each address counts as new once more). The first
// message of an address counts as a change, even if the address was there
// before the watch began: a spurious change only costs a ping, a missed one
// a reconnection that waits out its backoff.
//
// Pure: fed messages, answers; no socket. Not thread-safe.
#pragma once

#include <linux/netlink.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>

#include "util/sizes.hpp"

namespace brisel::platform {

class RoutingChanges {
 public:
  explicit RoutingChanges(std::size_t max_addresses = sizes::kWatchedAddresses)
      : max_addresses_(max_addresses) {}

  // Whether `h` (a whole message, its length checked by the caller with
  // NLMSG_OK) tells of a change. Every message must be passed, changes or
  // not, so that what is remembered stays current.
  bool changed(const nlmsghdr& h);

  // Messages were lost: what is remembered may be stale.
  void forget() { known_.clear(); }

 private:
  struct Address {
    std::uint8_t family = 0;
    std::uint8_t prefix = 0;
    std::uint32_t index = 0;
    std::array<std::uint8_t, 16> local{};    // IFA_LOCAL
    std::array<std::uint8_t, 16> address{};  // IFA_ADDRESS (the peer's on point-to-point links)
    bool operator<(const Address& o) const {
      return std::tie(family, prefix, index, local, address) <
             std::tie(o.family, o.prefix, o.index, o.local, o.address);
    }
  };
  struct Seen {
    std::uint32_t flags = 0;
    std::uint8_t scope = 0;
    bool operator==(const Seen&) const = default;
  };
  bool address_changed(const nlmsghdr& h);

  std::size_t max_addresses_;
  std::map<Address, Seen> known_;
};

}  // namespace brisel::platform
