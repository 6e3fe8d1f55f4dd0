// Absolute URLs as the program uses them: hub, proxies, service endpoints.
// Pure; no network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

struct Url {
  std::string scheme;    // lower case: "wss", "https", "http", ...
  std::string user;      // percent-decoded; empty when absent
  std::string password;  // percent-decoded
  bool has_userinfo = false;
  std::string host;  // lower case; an IPv6 literal without brackets
  bool host_is_ipv6 = false;
  std::string port;    // as written; empty when absent
  std::string target;  // path and query as written, "/" when empty

  // The port to connect to: the written one, or the scheme's default (80 for
  // ws/http, 443 for wss/https); 0 when neither is known.
  std::uint16_t effective_port() const;
  bool tls() const { return scheme == "wss" || scheme == "https"; }
  // "host" or "host:port" as an HTTP Host header writes it (IPv6 in brackets),
  // the port only when written.
  std::string host_header() const;
  // The host in URL form: IPv6 literals in brackets.
  std::string url_host() const;
};

// Parses an absolute URL with an authority ("scheme://host..."); nullopt for
// anything else, including an empty host.
std::optional<Url> parse_url(std::string_view text);

// Resolves a redirect's Location (absolute or relative) against `base`.
std::optional<Url> resolve_url(const Url& base, std::string_view location);

// Serialises the URL (userinfo left out).
std::string to_string(const Url& url);

}  // namespace brisel
