/*
 * Checks which proxy a connection to the hub goes through, given the target URL and the proxy
 * variables. proxy() parses the target, passes the variables on as the lookup that env_of()
 * builds, and turns the answer into text, with "direct" standing for no proxy. The variables come
 * from a map, so the tests set nothing in the process's own environment.
 */
#include "hub/proxy_env.hpp"

#include <gtest/gtest.h>

#include <map>

namespace brisel::hub {
namespace {

GetEnv env_of(std::map<std::string, std::string> vars) {
  // The map is captured by copy because the lookup outlives this call. An absent name gives
  // nullopt, which a variable set to an empty text does not.
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string proxy(const char* target, std::map<std::string, std::string> vars) {
  // The target must be a valid URL: the parse result is dereferenced unchecked.
  auto p = proxy_for(*parse_url(target), env_of(std::move(vars)));
  return p ? to_string(*p) : "direct";
}

TEST(ProxyEnv, PicksTheVariableOfTheScheme) {
  EXPECT_EQ(proxy("wss://hub.example/x", {{"HTTPS_PROXY", "http://p:3128"}}), "http://p:3128/");
  EXPECT_EQ(proxy("wss://hub.example/x", {{"https_proxy", "p:3128"}}), "http://p:3128/");
  EXPECT_EQ(proxy("wss://hub.example/x", {{"HTTP_PROXY", "http://p:3128"}}), "direct");
  EXPECT_EQ(proxy("ws://hub.example/x", {{"http_proxy", "http://q:8080"}}), "http://q:8080/");
  EXPECT_EQ(
      proxy("ws://hub.example/x", {{"HTTP_PROXY", "http://a:1"}, {"http_proxy", "http://b:2"}}),
      "http://a:1/");
  EXPECT_EQ(proxy("wss://hub.example/x", {}), "direct");
  EXPECT_EQ(proxy("wss://localhost/x", {{"HTTPS_PROXY", "p:1"}}), "direct");
  EXPECT_EQ(proxy("wss://127.0.0.1:9/x", {{"HTTPS_PROXY", "p:1"}}), "direct");
  EXPECT_EQ(proxy("wss://[::1]:9/x", {{"HTTPS_PROXY", "p:1"}}), "direct");
}

TEST(ProxyEnv, NoProxyExceptions) {
  struct Case {
    const char* target;
    const char* no_proxy;
    bool direct;
  };
  // A plain name covers itself and its subdomains at a dot boundary, so xhub.example stays outside
  // hub.example; a leading dot covers the subdomains alone. An entry with a port needs the same
  // port, and wss without one means 443, not 8443.
  const Case cases[] = {
      {"wss://hub.example/", "*", true},
      {"wss://hub.example/", "hub.example", true},
      {"wss://a.hub.example/", "hub.example", true},
      {"wss://xhub.example/", "hub.example", false},
      {"wss://hub.example/", ".hub.example", false},
      {"wss://a.hub.example/", ".hub.example", true},
      {"wss://a.hub.example/", "*.hub.example", true},
      {"wss://HUB.example/", " other.test , Hub.Example ", true},
      {"wss://hub.example/", "hub.example:8443", false},
      {"wss://hub.example:8443/", "hub.example:8443", true},
      {"wss://11.22.33.44/", "11.22.33.44", true},
      {"wss://11.22.33.44/", "11.22.0.0/16", true},
      {"wss://11.23.33.44/", "11.22.0.0/16", false},
      {"wss://[2a00:1::1]/", "2a00:1::/32", true},
      {"wss://[2a00:1::1]/", "[2a00:1::1]", true},
      {"wss://hub.example/", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " / " + c.no_proxy);
    EXPECT_EQ(proxy(c.target, {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", c.no_proxy}}) == "direct",
              c.direct);
  }
  EXPECT_EQ(proxy("wss://hub.example/", {{"HTTPS_PROXY", "p:1"}, {"no_proxy", "hub.example"}}),
            "direct");
}

}  // namespace
}  // namespace brisel::hub
