/*
 * Checks that parsing splits a URL into lowercased host, port, decoded user information and
 * request target and refuses malformed input, and that a redirect's location resolves against the
 * URL it came from.
 */
#include "util/url.hpp"

#include <gtest/gtest.h>

namespace brisel {
namespace {

TEST(Url, ParsesWhatTheProgramUses) {
  auto u = parse_url("wss://Hub.Example.com/node/connect?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "wss");
  EXPECT_EQ(u->host, "hub.example.com");
  // No port is written, so wss gives 443, and the host header below leaves it out.
  EXPECT_EQ(u->effective_port(), 443);
  EXPECT_EQ(u->target, "/node/connect?x=1");
  EXPECT_EQ(u->host_header(), "hub.example.com");

  u = parse_url("http://us%40er:p%3Ass@[::1]:3128");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->has_userinfo);
  EXPECT_EQ(u->user, "us@er");
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->host, "::1");
  EXPECT_TRUE(u->host_is_ipv6);
  EXPECT_EQ(u->effective_port(), 3128);
  // The host is stored without brackets; the header puts them back and names the port, which is
  // not the default for http.
  EXPECT_EQ(u->host_header(), "[::1]:3128");
  EXPECT_EQ(u->target, "/");

  for (const char* bad : {"", "hub.example.com", "/node/connect", "ws://", "ws://:80/",
                          "ws://h:99999/", "http://h:x/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

TEST(Url, ResolvesRedirectLocations) {
  auto base = *parse_url("wss://a.example/node/connect");
  EXPECT_EQ(to_string(*resolve_url(base, "/other")), "wss://a.example/other");
  EXPECT_EQ(to_string(*resolve_url(base, "https://b.example:8443/x")), "https://b.example:8443/x");
  // A relative location replaces what follows the last slash of the base path: "connect" gives way
  // to "y?q".
  EXPECT_EQ(to_string(*resolve_url(base, "y?q")), "wss://a.example/node/y?q");
}

}  // namespace
}  // namespace brisel
