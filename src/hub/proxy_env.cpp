/*
 * Picks the proxy for a target URL by reading the environment through a callback, so the process
 * variables are just one possible source. The target's scheme selects the variable, loopback
 * targets and NO_PROXY matches connect directly, and what is left is parsed as a URL. Nothing is
 * kept between calls.
 */
#include "hub/proxy_env.hpp"

#include <algorithm>
#include <cstdlib>

#include "net/ip_address.hpp"
#include "util/text.hpp"

namespace brisel::hub {
namespace {

// A variable set to an empty value counts as unset, so an empty upper-case one still lets the
// lower-case one through.
std::optional<std::string> first_of(const GetEnv& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (auto v = env(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

bool is_loopback(const Url& u) {
  if (u.host == "localhost") return true;
  const auto ip = net::IpAddress::parse(u.host);
  return ip && ip->unmap().is_loopback();
}

bool no_proxy_matches(const Url& target, std::string_view list) {
  const std::string port = std::to_string(target.effective_port());
  const auto target_ip = net::IpAddress::parse(target.host);
  std::size_t at = 0;
  // `<=` together with `at = comma + 1` ends the walk: for "a,b" (size 3) `at` goes 0, 2, 4, so
  // the last entry is read although no comma follows it.
  while (at <= list.size()) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry = text::ascii_lower(text::trim_ascii_space(list.substr(at, comma - at)));
    at = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // CIDR range.
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      if (target_ip) {
        if (auto p = net::parse_prefix(entry); p && p->contains(target_ip->unmap())) return true;
      }
      // An entry with a slash is finished here, matched or not; it is not tried as a host name.
      continue;
    }
    // Bare IP address (IPv6 possibly in brackets, possibly with a port).
    std::string host = entry;
    std::string entry_port;
    if (!host.empty() && host.front() == '[') {
      auto close = host.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < host.size() && host[close + 1] == ':') entry_port = host.substr(close + 2);
      // "[::1]:8080" gives the host "::1" and the port "8080".
      host = host.substr(1, close - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
      // An unbracketed IPv6 address has at least two colons, so exactly one colon means host:port.
      auto colon = host.find(':');
      entry_port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    if (auto ip = net::IpAddress::parse(host)) {
      if (target_ip && ip->unmap() == target_ip->unmap()) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com" and so matches subdomains only.
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host.empty()) continue;
    if (host.front() == '.') {
      if (target.host.ends_with(host)) return true;
    } else if (target.host == host || target.host.ends_with("." + host)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<Url> proxy_for(const Url& target, const GetEnv& env) {
  auto proxy = target.tls() ? first_of(env, "HTTPS_PROXY", "https_proxy")
                            : first_of(env, "HTTP_PROXY", "http_proxy");
  if (!proxy) return std::nullopt;
  if (is_loopback(target)) return std::nullopt;
  if (auto no = first_of(env, "NO_PROXY", "no_proxy"); no && no_proxy_matches(target, *no)) {
    return std::nullopt;
  }
  // A proxy written without a scheme ("proxy:3128") means http://.
  auto url = parse_url(*proxy);
  if (!url) url = parse_url("http://" + *proxy);
  return url;
}

}  // namespace brisel::hub
