#include "platform/linux/routing_changes_linux.hpp"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>

namespace brisel::platform {

bool RoutingChanges::changed(const nlmsghdr& h) {
  switch (h.nlmsg_type) {
    case RTM_NEWADDR:
    case RTM_DELADDR:
      return address_changed(h);
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
      const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
      // A default route of the main table; local and cached routes come and
      // go with every connection.
      return rt->rtm_dst_len == 0 && rt->rtm_table == RT_TABLE_MAIN;
    }
    default:
      return false;
  }
}

bool RoutingChanges::address_changed(const nlmsghdr& h) {
  // One we cannot read is taken for a change.
  if (h.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return true;
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
  Address key;
  key.family = ifa->ifa_family;
  key.prefix = ifa->ifa_prefixlen;
  key.index = ifa->ifa_index;
  Seen seen;
  seen.flags = ifa->ifa_flags;
  seen.scope = ifa->ifa_scope;
  // IFA_RTA and IFA_PAYLOAD, without their casts.
  int left = static_cast<int>(h.nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)));
  const auto* attr = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(ifa) +
                                                     NLMSG_ALIGN(sizeof(ifaddrmsg)));
  for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    const auto* data = static_cast<const std::uint8_t*>(RTA_DATA(attr));
    const std::size_t size = RTA_PAYLOAD(attr);
    switch (attr->rta_type) {
      case IFA_LOCAL:
        std::memcpy(key.local.data(), data, std::min(size, key.local.size()));
        break;
      case IFA_ADDRESS:
        std::memcpy(key.address.data(), data, std::min(size, key.address.size()));
        break;
      case IFA_FLAGS:  // all the flags; ifa_flags holds only the low eight
        if (size >= sizeof(std::uint32_t)) std::memcpy(&seen.flags, data, sizeof seen.flags);
        break;
      default:  // IFA_CACHEINFO (the lifetimes), IFA_LABEL, ...
        break;
    }
  }
  if (h.nlmsg_type == RTM_DELADDR) {
    known_.erase(key);
    return true;
  }
  auto it = known_.find(key);
  if (it != known_.end()) {
    if (it->second == seen) return false;  // a refresh of its lifetimes
    it->second = seen;
    return true;
  }
  if (known_.size() >= max_addresses_) known_.clear();
  known_.emplace(key, seen);
  return true;
}

}  // namespace brisel::platform
