// Name lookups that run side by side, end when their deadline passes or when
// they are cancelled, and hold no thread while they wait.
//
// A `Resolver` asks the name servers itself, from the thread of its executor
// (the agent's io thread): a name that takes long delays no other name, and
// a lookup that is given up on returns at once, whatever the name servers do.
// Names are looked up as the system looks them up: the hosts file first, then
// the name servers of /etc/resolv.conf, with its options (timeout, attempts,
// search domains); a change to resolv.conf is taken up by the next lookup.
// IPv4 and IPv6 addresses alike come back, in the order of RFC 6724 as the
// system's resolver sorts them. An IP literal is its own answer; no query is
// sent for it.
//
// Threading: a resolver and its lookups are made, waited on, cancelled and
// dropped on the resolver's executor, which runs on one thread; answers are
// delivered there. Dropping the resolver ends every lookup still waiting with
// `kCancelled`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "net/clock.hpp"

namespace brisel::net {

enum class ResolveErrc {
  kNotFound = 1,  // the name does not exist, or has no address
  kFailed,        // no name server answered, or none could be asked
  kTimeout,       // the lookup's deadline passed first
  kCancelled,     // cancelled, or the resolver was dropped
};
const std::error_category& resolve_category();
inline std::error_code make_error_code(ResolveErrc e) {
  return {static_cast<int>(e), resolve_category()};
}

struct ResolverOptions {
  // Name servers asked instead of those of resolv.conf, "127.0.0.1:5353" or
  // "[::1]:53"; empty: the system's. Tests point lookups at a server of their
  // own with it.
  std::vector<std::string> servers;
};

struct Resolved {
  std::error_code ec;
  // In the order to try them; never empty when `ec` is clear.
  std::vector<boost::asio::ip::address> addresses;
};

class Resolver {
 public:
  explicit Resolver(const boost::asio::any_io_executor& ex, ResolverOptions options = {});
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  struct Impl;

 private:
  friend class Lookup;
  std::shared_ptr<Impl> impl_;
};

// One lookup of one name, started when made. Dropping it cancels it.
class Lookup {
 public:
  Lookup(Resolver& resolver, std::string_view host);
  // Ends with `kTimeout` once `clock` reaches `until`.
  Lookup(Resolver& resolver, std::string_view host, const Clock& clock, SteadyTime until);
  ~Lookup();
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // Ends the lookup now: wait() returns `kCancelled`, unless the answer came
  // first. The query itself may go on inside the resolver until its own
  // timeout; its answer is dropped.
  void cancel();
  // The answer, the deadline or the cancellation, whichever comes first.
  boost::asio::awaitable<Resolved> wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brisel::net

template <>
struct std::is_error_code_enum<brisel::net::ResolveErrc> : std::true_type {};
