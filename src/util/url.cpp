/*
 * Turns URL text into Url values and back, with Boost.URL handling the grammar. Parsing and
 * redirect resolution both end in from_view, so a redirect's target meets the same checks as a URL
 * given directly. Resolution passes the base through to_string, which omits userinfo, so the
 * base's credentials never reach the result.
 */
#include "util/url.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <charconv>

#include "util/text.hpp"

namespace brisel {
namespace {

std::optional<Url> from_view(const boost::urls::url_view& u) {
  if (!u.has_scheme() || !u.has_authority()) return std::nullopt;
  Url out;
  out.scheme = text::ascii_lower(u.scheme());
  if (u.has_userinfo()) {
    out.has_userinfo = true;
    out.user = u.user();
    out.password = u.password();
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      out.host = text::ascii_lower(u.host_address());
      out.host_is_ipv6 = true;
      break;
    case boost::urls::host_type::ipvfuture:
      return std::nullopt;
    default:
      out.host = text::ascii_lower(u.host());
      break;
  }
  if (out.host.empty()) return std::nullopt;
  if (u.has_port()) {
    out.port = u.port();
    if (!out.port.empty() && out.effective_port() == 0 && out.port != "0") return std::nullopt;
  }
  // Only path and query are copied, so a fragment in a redirect's location is dropped.
  std::string target(u.encoded_path());
  if (target.empty()) target = "/";
  if (target.front() != '/') return std::nullopt;
  if (u.has_query()) {
    target += '?';
    target += u.encoded_query();
  }
  out.target = std::move(target);
  return out;
}

}  // namespace

std::uint16_t Url::effective_port() const {
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // An overflow, a leftover character or a value above 65535 all give 0, which from_view relies
    // on.
    if (ec != std::errc{} || p != port.data() + port.size() || v > 65535) return 0;
    return static_cast<std::uint16_t>(v);
  }
  if (scheme == "ws" || scheme == "http") return 80;
  if (scheme == "wss" || scheme == "https") return 443;
  return 0;
}

std::string Url::url_host() const {
  return host_is_ipv6 ? "[" + host + "]" : host;
}

std::string Url::host_header() const {
  return port.empty() ? url_host() : url_host() + ":" + port;
}

std::optional<Url> parse_url(std::string_view text) {
  auto r = boost::urls::parse_absolute_uri(text);
  if (!r) return std::nullopt;
  return from_view(*r);
}

std::optional<Url> resolve_url(const Url& base, std::string_view location) {
  auto ref = boost::urls::parse_uri_reference(location);
  if (!ref) return std::nullopt;
  const std::string base_text = to_string(base);
  auto b = boost::urls::parse_absolute_uri(base_text);
  if (!b) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *ref, out)) return std::nullopt;
  return from_view(out);
}

std::string to_string(const Url& url) {
  return url.scheme + "://" + url.host_header() + url.target;
}

}  // namespace brisel
