// The relay's request line: how "CONNECT host:port" is split, and what is no
// request at all. What the wire then answers is shown end to end (e2e/).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "relay/request.hpp"

namespace brisel::relay {
namespace {

using namespace std::string_view_literals;

TEST(RelayRequest, SplitsHostAndPort) {
  struct Case {
    std::string_view line, host, port;
  };
  const Case cases[] = {
      {"CONNECT example.com:443", "example.com", "443"},
      {"CONNECT 11.22.33.44:025", "11.22.33.44", "025"},
      {"CONNECT [2a00:1::1]:443", "2a00:1::1", "443"},
      {"CONNECT [fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {"CONNECT example.com:https", "example.com", "https"},
      // White space around host:port, the CR of a CRLF line among it.
      {"CONNECT  \t example.com:80 \r", "example.com", "80"},
      {"CONNECT example.com:80\r", "example.com", "80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto t = parse_request(c.line);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
  }
}

TEST(RelayRequest, RefusesWhatIsNoRequest) {
  const std::string_view cases[] = {
      "connect example.com:80",   // the method is upper case
      "CONNECTX example.com:80",  //
      "CONNECT\texample.com:80",  // one space after the method, nothing else
      " CONNECT example.com:80",  //
      "GET / HTTP/1.1",           //
      "CONNECT",                  //
      "CONNECT ",                 //
      "CONNECT  \r",              //
      "CONNECT example.com",      // no port
      "CONNECT example.com:",     // empty port
      "CONNECT :80",              // empty host
      "CONNECT []:80",            //
      "CONNECT 2a00:1::1:80",     // IPv6 without brackets
      "CONNECT [2a00:1::1]80",    // no colon after the bracket
      "CONNECT [2a00:1::1]",      //
      "CONNECT [2a00:1::1:80",    // unclosed bracket
      "CONNECT [[::1]]:80",       //
      "CONNECT a]b:80",           //
      "CONNECT example.com:80:90",
      "CONNECT example.com:[80]",
      // Control bytes would cut the text short for the resolver.
      "CONNECT example.com\0x:80"sv,
      "CONNECT example.com:2\0"sv
      "5",
      "CONNECT exa\x01mple.com:80",
  };
  for (const auto line : cases) {
    SCOPED_TRACE(std::string(line));
    EXPECT_FALSE(parse_request(line).has_value());
  }
}

}  // namespace
}  // namespace brisel::relay
