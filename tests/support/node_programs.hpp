// The real programs from outside, for end-to-end tests and benchmarks: the
// address of the node's page as its instance file names it, plain requests to
// the page's API, and brisel-devhub started as a child process. No test
// framework: a caller decides what a failure means.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"
#include "support/raw_http.hpp"

namespace brisel::test {

// Where the node serves its page.
struct PageUrl {
  std::uint16_t port = 0;
  std::string prefix;  // "/<32 hex>/"
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

// The page's address in `url` ("http://127.0.0.1:<port>/<32 hex>/").
inline std::optional<PageUrl> parse_page_url(const std::string& url) {
  static const std::regex kPageUrl(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/))");
  std::smatch m;
  if (!std::regex_match(url, m, kPageUrl)) return std::nullopt;
  return PageUrl{static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
}

// The URL an instance file's text names ({"url":"..."}); empty when none.
inline std::string instance_url_in(const std::string& instance_text) {
  static const std::regex kInstance(R"re(\{"url":"(http://[^"]+)"\})re");
  std::smatch m;
  return std::regex_match(instance_text, m, kInstance) ? m[1].str() : std::string();
}

// The page's address an instance file's text names; nullopt when it names none.
inline std::optional<PageUrl> page_url_in(const std::string& instance_text) {
  return parse_page_url(instance_url_in(instance_text));
}

// One GET of `route` under the page, on a connection of its own.
inline RawResponse page_get(const PageUrl& u, std::string_view route) {
  return raw_exchange(u.port, "GET " + u.prefix + std::string(route) + " HTTP/1.1\r\nHost: " +
                                  u.host() + "\r\nConnection: close\r\n\r\n");
}

// Whether the page answers "api/ping".
inline bool page_answers(const PageUrl& u) {
  return page_get(u, "api/ping").body == "ok";
}

// One POST of `body` to the API's `action`, with the header every POST needs.
inline RawResponse page_post(const PageUrl& u, std::string_view action, std::string_view body) {
  return raw_exchange(u.port, "POST " + u.prefix + "api/" + std::string(action) +
                                  " HTTP/1.1\r\nHost: " + u.host() +
                                  "\r\nX-Brisel: 1\r\nConnection: close\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
}

// The local hub as it announces itself once it listens.
struct DevHub {
  std::unique_ptr<ChildProcess> process;
  std::string url;               // "ws://127.0.0.1:<port>/..." (wss:// with TLS)
  std::uint16_t port = 0;        // of `url`
  std::uint16_t proxy_port = 0;  // its proxy for CONNECT requests
  std::string error;             // why it is not there
};

// Starts brisel-devhub (`exe`) with `args` and waits until it is ready;
// `process` is empty, and `error` says why, when it does not come up.
inline DevHub start_devhub(const std::string& exe, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  DevHub hub;
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = std::make_unique<ChildProcess>(argv);
  const auto listening = p->wait_line("listening ", limit);
  const std::string marker = "listening ";
  if (!listening || listening->find(marker + "ws") == std::string::npos) {
    hub.error = "the hub did not listen: " + p->all();
    return hub;
  }
  hub.url = listening->substr(listening->find(marker) + marker.size());
  std::smatch m;
  if (std::regex_search(hub.url, m, std::regex(R"(:(\d+)/)"))) {
    hub.port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  const auto proxy = p->wait_line("proxy ", limit);
  if (!proxy) {
    hub.error = "the hub's proxy did not listen: " + p->all();
    return hub;
  }
  hub.proxy_port = static_cast<std::uint16_t>(std::stoi(proxy->substr(proxy->rfind(':') + 1)));
  if (!p->wait_line("ready", limit)) {
    hub.error = "the hub did not get ready: " + p->all();
    return hub;
  }
  hub.process = std::move(p);
  return hub;
}

}  // namespace brisel::test
