// Which HTTP proxy the hub connection goes through, from the environment.
//
// "HTTPS_PROXY" serves wss URLs and "HTTP_PROXY" ws URLs, each also in lower
// case (the upper-case name wins when both are set); "NO_PROXY" lists
// exceptions. Pure: the environment is passed in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/url.hpp"

namespace brisel::hub {

using GetEnv = std::function<std::optional<std::string>(const char*)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// The proxy for `target`, or nullopt for a direct connection. Requests to
// "localhost" and loopback addresses never go through a proxy. A proxy given
// without a scheme is taken as http://; one that does not parse is ignored.
// The scheme is returned as written: the dialer refuses what it cannot speak.
//
// NO_PROXY: comma-separated; "*" matches everything; an IP address or CIDR
// range matches addresses; "example.com" matches it and its subdomains,
// ".example.com" only subdomains; an entry with ":port" matches that port only.
std::optional<Url> proxy_for(const Url& target, const GetEnv& env = process_env);

}  // namespace brisel::hub
