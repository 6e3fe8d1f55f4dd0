// The agent against a real local hub (brisel-devhub in a child process), with
// shrunk timings: its states, the hub's refusals, broken and misbehaving hubs,
// TLS, an upstream proxy and redirects.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/agent.hpp"
#include "support/child_process.hpp"
#include "support/test_dns_server.hpp"
#include "support/test_files.hpp"

namespace brisel::agent {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

Timing quick() {
  Timing t;
  t.agent_backoff_initial = 20ms;
  t.agent_backoff_double_below = 1s;
  t.agent_long_session = 2s;
  t.agent_pause = 150ms;
  t.hub_handshake = 500ms;
  t.hub_close_write = 250ms;
  t.hub_close_wait = 250ms;
  return t;
}

// Records every state the agent goes through.
class States {
 public:
  std::function<void(State)> callback() {
    return [this](State s) {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      cv_.notify_all();
    };
  }
  // Waits until `s` has been seen `times` times in all.
  bool wait_for(State s, int times = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit,
                        [&] { return std::count(seen_.begin(), seen_.end(), s) >= times; });
  }
  std::vector<State> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<State> seen_;
};

struct Hub {
  explicit Hub(std::vector<std::string> args) : proc(make_args(std::move(args))) {
    auto line = proc.wait_line("listening ");
    if (line) url = line->substr(line->find(' ') + 1);
    auto p = proc.wait_line("proxy http://");
    if (p) proxy = p->substr(p->find(' ') + 1);
    ready = proc.wait_line("ready").has_value();
  }
  static std::vector<std::string> make_args(std::vector<std::string> args) {
    args.insert(args.begin(), BRISEL_DEVHUB_EXE);
    return args;
  }
  ChildProcess proc;
  std::string url;
  std::string proxy;
  bool ready = false;
};

Options options(const std::string& hub, States& states) {
  Options o;
  o.hub = hub;
  o.timing = quick();
  o.on_state = states.callback();
  o.env = [](const char*) { return std::optional<std::string>(); };  // no proxies
  return o;
}

TEST(AgentHub, GoesOnlineAndStopClosesTheSessionWith1000) {
  Hub hub({"--token=tok"});
  ASSERT_TRUE(hub.ready) << hub.proc.all();
  States states;
  Agent agent(options(hub.url, states));
  agent.start("tok");
  ASSERT_TRUE(states.wait_for(State::kOnline));
  EXPECT_TRUE(hub.proc.wait_line("session open").has_value());
  EXPECT_NE(hub.proc.all().find("ua=\"brisel-node/0.7.0\""), std::string::npos);
  Status st = agent.status();
  EXPECT_EQ(st.state, State::kOnline);
  ASSERT_TRUE(st.since);
  agent.stop();
  EXPECT_EQ(agent.status().state, State::kStopped);
  EXPECT_TRUE(hub.proc.wait_line("session closed code=1000").has_value()) << hub.proc.all();
  EXPECT_EQ(states.seen(),
            (std::vector<State>{State::kConnecting, State::kOnline, State::kStopped}));
  // A stopped agent starts again.
  agent.start("tok");
  EXPECT_TRUE(states.wait_for(State::kOnline, 2));
}

TEST(AgentHub, RejectedTokenEndsTheRunWithoutRetrying) {
  Hub hub({"--token=right"});
  ASSERT_TRUE(hub.ready);
  States states;
  Agent agent(options(hub.url, states));
  agent.start("wrong");
  ASSERT_TRUE(states.wait_for(State::kRejected));
  std::this_thread::sleep_for(300ms);  // many backoff periods
  EXPECT_EQ(hub.proc.count("handshake refused 401"), 1);
  EXPECT_EQ(states.seen(), (std::vector<State>{State::kConnecting, State::kRejected}));
  agent.stop();
  EXPECT_EQ(agent.status().state, State::kRejected);
  agent.start("wrong");
  EXPECT_TRUE(states.wait_for(State::kRejected, 2));
  EXPECT_EQ(states.seen()[2], State::kConnecting);
}

TEST(AgentHub, StoppedDevicePausesAndTriesAgain) {
  Hub hub({"--mode=forbidden"});
  ASSERT_TRUE(hub.ready);
  States states;
  Agent agent(options(hub.url, states));
  agent.start("tok");
  ASSERT_TRUE(states.wait_for(State::kPaused, 2));
  auto seen = states.seen();
  EXPECT_EQ(
      std::vector<State>(seen.begin(), seen.begin() + 4),
      (std::vector<State>{State::kConnecting, State::kPaused, State::kConnecting, State::kPaused}));
  agent.stop();  // ends the pause at once
  EXPECT_EQ(agent.status().state, State::kStopped);
}

TEST(AgentHub, DroppedSessionsAreRetried) {
  Hub hub({"--mode=drop-after=50"});
  ASSERT_TRUE(hub.ready);
  States states;
  Agent agent(options(hub.url, states));
  agent.start("tok");
  ASSERT_TRUE(states.wait_for(State::kOnline, 3)) << hub.proc.all();
  auto seen = states.seen();
  EXPECT_EQ(std::vector<State>(seen.begin(), seen.begin() + 5),
            (std::vector<State>{State::kConnecting, State::kOnline, State::kRetrying,
                                State::kConnecting, State::kOnline}));
}

TEST(AgentHub, UnreachableHubAlternatesConnectingAndRetrying) {
  // A port nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  close(fd);
  States states;
  Agent agent(options("ws://127.0.0.1:" + std::to_string(port) + "/node/connect", states));
  agent.start("tok");
  ASSERT_TRUE(states.wait_for(State::kRetrying, 3));
  auto seen = states.seen();
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(seen[i], i % 2 == 0 ? State::kConnecting : State::kRetrying) << i;
  }
}

TEST(AgentHub, MisbehavingHubs) {
  struct Case {
    const char* mode;
    const char* hub_line;  // what the hub reports about our side
  };
  const Case cases[] = {
      // A text message is a protocol violation: we close with 1003.
      {"--mode=text", "session closed code=1003"},
      // A hub that never answers the handshake: the deadline ends the attempt.
      {"--mode=silent", "handshake held-closed"},
      {"--mode=error500", "handshake refused 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Hub hub({c.mode});
    ASSERT_TRUE(hub.ready);
    States states;
    Agent agent(options(hub.url, states));
    agent.start("tok");
    EXPECT_TRUE(states.wait_for(State::kRetrying));
    EXPECT_TRUE(hub.proc.wait_line(c.hub_line, 5s).has_value()) << hub.proc.all();
    agent.stop();
  }
}

TEST(AgentHub, HugeMessageIsReadAsAStreamAndEveryPingAnswered) {
  Hub hub({"--mode=huge"});
  ASSERT_TRUE(hub.ready);
  States states;
  Options o = options(hub.url, states);
  // The hub answers our keep-alive only after its 64 MiB message, which a busy
  // machine under the sanitizers may take longer than a keep-alive interval
  // and its answer limit to send: keep-alive is not what this test is about.
  o.timing.mux_keepalive_interval = 10min;
  Agent agent(o);
  agent.start("tok");
  ASSERT_TRUE(states.wait_for(State::kOnline));
  auto line = hub.proc.wait_line("pings answered", 60s);
  ASSERT_TRUE(line) << hub.proc.all();
  // "pings answered N of N"
  const auto words = line->substr(std::string("pings answered ").size());
  const auto of = words.find(" of ");
  EXPECT_EQ(words.substr(0, of), words.substr(of + 4, words.find(' ', of + 4) - of - 4)) << *line;
  EXPECT_EQ(agent.status().state, State::kOnline);
  EXPECT_EQ(states.seen().back(), State::kOnline);
}

TEST(AgentHub, HubSkippingTheClosingHandshakeDoesNotHoldStopForLong) {
  Hub hub({"--mode=no-close"});
  ASSERT_TRUE(hub.ready);
  States states;
  Agent agent(options(hub.url, states));
  agent.start("tok");
  ASSERT_TRUE(states.wait_for(State::kOnline));
  agent.stop();  // bounded by the shrunk close limits; the test's own limit catches a hang
  EXPECT_EQ(agent.status().state, State::kStopped);
  EXPECT_TRUE(hub.proc.wait_line("no-close released").has_value()) << hub.proc.all();
}

TEST(AgentHub, TlsIsVerifiedAgainstTheTrustStore) {
  const test::TempDir dir("cert");
  ChildProcess mk({"/bin/bash", BRISEL_MAKE_CERT, dir.string()});
  ASSERT_EQ(mk.wait_exit(30s), 0);
  Hub hub({"--tls-cert=" + (dir / "server.pem").string(),
           "--tls-key=" + (dir / "server.key").string()});
  ASSERT_TRUE(hub.ready) << hub.proc.all();
  ASSERT_EQ(hub.url.rfind("wss://", 0), 0u);
  {
    // Not trusted: the default store does not know the test CA.
    ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
    States states;
    Agent agent(options(hub.url, states));
    agent.start("tok");
    EXPECT_TRUE(states.wait_for(State::kRetrying));
    EXPECT_TRUE(hub.proc.wait_line("tls failed").has_value()) << hub.proc.all();
  }
  {
    ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    States states;
    Agent agent(options(hub.url, states));
    agent.start("tok");
    EXPECT_TRUE(states.wait_for(State::kOnline)) << hub.proc.all();
  }
  ::unsetenv("SSL_CERT_FILE");
}

// A one-connection-at-a-time TCP server on loopback run by a thread.
class TinyServer {
 public:
  explicit TinyServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        serve_(c);
        close(c);
      }
    });
  }
  ~TinyServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string read_head(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head += c;
  return head;
}

int connect_to(const std::string& url) {
  // url: ws://127.0.0.1:PORT/...
  const auto colon = url.find(':', 5);
  const int port = std::stoi(url.substr(colon + 1));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

void pipe_both_ways(int a, int b) {
  std::thread t([a, b] {
    char buf[16384];
    ssize_t n;
    while ((n = read(b, buf, sizeof buf)) > 0) {
      if (write(a, buf, static_cast<std::size_t>(n)) != n) break;
    }
    shutdown(a, SHUT_RDWR);
  });
  char buf[16384];
  ssize_t n;
  while ((n = read(a, buf, sizeof buf)) > 0) {
    if (write(b, buf, static_cast<std::size_t>(n)) != n) break;
  }
  shutdown(b, SHUT_RDWR);
  t.join();
}

TEST(AgentHub, UpstreamProxyCarriesTheSessionWithItsCredentials) {
  Hub hub({});
  ASSERT_TRUE(hub.ready);
  std::mutex mu;
  std::string seen_head;
  TinyServer proxy([&](int c) {
    std::string head = read_head(c);
    {
      std::lock_guard lock(mu);
      seen_head = head;
    }
    int up = connect_to(hub.url);
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (write(c, ok.data(), ok.size()) < 0) return;
    pipe_both_ways(c, up);
    close(up);
  });
  States states;
  Options o = options(hub.url, states);
  o.upstream = parse_url("http://us%3Aer:pa%20ss@127.0.0.1:" + std::to_string(proxy.port()));
  Agent agent(o);
  agent.start("tok");
  ASSERT_TRUE(states.wait_for(State::kOnline));
  const std::string authority = hub.url.substr(5, hub.url.find('/', 5) - 5);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen_head, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                           "\r\nProxy-Authorization: Basic dXM6ZXI6cGEgc3M=\r\n\r\n");
  agent.stop();
}

TEST(AgentHub, RedirectsAreFollowed) {
  Hub hub({});
  ASSERT_TRUE(hub.ready);
  TinyServer redirector([&](int c) {
    read_head(c);
    const std::string r =
        "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + hub.url + "\r\nContent-Length: 0\r\n\r\n";
    if (write(c, r.data(), r.size()) < 0) return;
  });
  States states;
  Agent agent(options("ws://127.0.0.1:" + std::to_string(redirector.port()) + "/old", states));
  agent.start("tok");
  EXPECT_TRUE(states.wait_for(State::kOnline)) << hub.proc.all();
}

TEST(AgentHub, StreamsAreRelayedUnderThePolicy) {
  Hub hub({});
  ASSERT_TRUE(hub.ready);
  States states;
  Agent agent(options(hub.url, states));
  agent.start("tok");
  ASSERT_TRUE(states.wait_for(State::kOnline));
  // A loopback target is not public: the node refuses it (status 2).
  int c = connect_to("ws://" + hub.proxy.substr(7));
  const std::string req = "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
  ASSERT_EQ(write(c, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  const std::string head = read_head(c);
  close(c);
  EXPECT_EQ(head.rfind("HTTP/1.1 403", 0), 0u) << head;
  EXPECT_NE(head.find("X-Brisel-Status: 2"), std::string::npos) << head;
}

// Relays still looking their names up hold their place under the limit: past
// it the hub's next request is refused at once, while no connection is open.
TEST(AgentHub, RelaysStillResolvingCountAgainstTheLimit) {
  test::TestDnsServer dns({}, {"hang.test"});
  ASSERT_TRUE(dns.ok());
  Hub hub({});
  ASSERT_TRUE(hub.ready);
  States states;
  Options o = options(hub.url, states);
  o.max_conns = 2;
  o.resolver.servers = {dns.address()};
  Agent agent(o);
  agent.start("tok");
  ASSERT_TRUE(states.wait_for(State::kOnline));
  const std::string proxy = "ws://" + hub.proxy.substr(7);
  const std::string req = "CONNECT hang.test:443 HTTP/1.1\r\nHost: hang.test:443\r\n\r\n";
  std::vector<int> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(connect_to(proxy));
    ASSERT_EQ(write(waiting.back(), req.data(), req.size()), static_cast<ssize_t>(req.size()));
  }
  // Both lookups are under way: an A and an AAAA question each.
  ASSERT_TRUE(dns.wait_asked("hang.test", 4));
  const int c = connect_to(proxy);
  ASSERT_EQ(write(c, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  const std::string head = read_head(c);
  close(c);
  EXPECT_EQ(head.rfind("HTTP/1.1 403", 0), 0u) << head;
  EXPECT_NE(head.find("X-Brisel-Status: 2"), std::string::npos) << head;
  EXPECT_EQ(agent.status().conns, 0);
  EXPECT_EQ(agent.counts().stream(relay::Outcome::kRefusedLimit), 1);
  // Stopping ends the two lookups with their relays.
  agent.stop();
  for (const int fd : waiting) close(fd);
}

}  // namespace
}  // namespace brisel::agent
