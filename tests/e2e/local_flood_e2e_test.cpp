// The real brisel-node against a local neighbour who opens thousands of
// connections to its control page and to its metrics endpoint and stalls
// every request: headers promising a body that never comes (with and without
// the secret path) and headers that never end. The node runs with the
// descriptor limit of a desktop (1024); while the flood is held it keeps
// under 300 descriptors and both servers answer within a second. Once with
// the request bound shrunk to a second (every stalled connection ends), once
// with the production bounds (the connection cap alone holds the line).
//
// BRISEL_FLOOD_HOLD=<seconds> holds the flood longer than the default 4 s
// (a run by hand); the figures seen are printed either way.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/node_hub.hpp"
#include "support/relay_peers.hpp"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using test::RawConnection;

constexpr int kFlood = 2000;

struct Flood {
  std::string name;
  std::string timing;  // BRISEL_TEST_TIMING
  bool every_stall_ends;
};

void PrintTo(const Flood& f, std::ostream* os) {
  *os << f.name;
}

class LocalFlood : public test::NodeHubTest<::testing::TestWithParam<Flood>> {
 protected:
  LocalFlood() : NodeHubTest("flood") {}

  void SetUp() override {
    // The test itself holds two floods of connections.
    rlimit r{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
    r.rlim_cur = r.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
    if (r.rlim_cur < 2 * kFlood + 200) GTEST_SKIP() << "descriptor limit " << r.rlim_cur;
  }

  void start_node(const std::string& timing) {
    metrics_port_ = test::free_port();
    auto env = node_env();
    if (!timing.empty()) env["BRISEL_TEST_TIMING"] = timing;
    node_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "ulimit -n 1024 && exec \"$0\" \"$@\" 2>&1",
                                 BRISEL_NODE_EXE, "--hub=ws://127.0.0.1:9/node/connect",
                                 "--metrics=127.0.0.1:" + std::to_string(metrics_port_)},
        env);
    await_page();
  }

  std::string page_host() const { return url_.host(); }
  std::string metrics_host() const { return "127.0.0.1:" + std::to_string(metrics_port_); }

  static int exchange(std::uint16_t port, const std::string& request,
                      std::chrono::milliseconds limit) {
    RawConnection c(port);
    if (!c.ok() || !c.send(request)) return 0;
    return c.read(limit).status;
  }
  int ping_page(std::chrono::milliseconds limit) const {
    return exchange(url_.port,
                    "GET " + url_.prefix + "api/ping HTTP/1.1\r\nHost: " + page_host() + "\r\n\r\n",
                    limit);
  }
  int ping_metrics(std::chrono::milliseconds limit) const {
    return exchange(metrics_port_, "GET /metrics HTTP/1.1\r\nHost: " + metrics_host() + "\r\n\r\n",
                    limit);
  }

  // The stalled requests of the flood, in turn.
  std::vector<std::string> page_stalls() const {
    const std::string cl = "Content-Length: 10\r\n\r\n";
    return {
        "POST /api/setup HTTP/1.1\r\nHost: " + page_host() + "\r\nX-Brisel: 1\r\n" + cl,
        "POST " + url_.prefix + "api/setup HTTP/1.1\r\nHost: " + page_host() +
            "\r\nX-Brisel: 1\r\n" + cl,
        "GET " + url_.prefix + "api/ping HTTP/1.1\r\nHost: " + page_host() + "\r\n",
    };
  }
  std::vector<std::string> metrics_stalls() const {
    const std::string cl = "Content-Length: 10\r\n\r\n";
    return {
        "POST /metrics HTTP/1.1\r\nHost: " + metrics_host() + "\r\n" + cl,
        "GET /metrics HTTP/1.1\r\nHost: " + metrics_host() + "\r\n" + cl,
        "GET /metrics HTTP/1.1\r\nHost: " + metrics_host() + "\r\n",
    };
  }

  std::uint16_t metrics_port_ = 0;
};

std::vector<std::unique_ptr<RawConnection>> flood(std::uint16_t port,
                                                  const std::vector<std::string>& stalls) {
  std::vector<std::unique_ptr<RawConnection>> out;
  out.reserve(kFlood);
  for (int i = 0; i < kFlood; ++i) {
    auto c = std::make_unique<RawConnection>(port);
    if (c->ok()) (void)c->send(stalls[static_cast<std::size_t>(i) % stalls.size()]);
    out.push_back(std::move(c));
  }
  return out;
}

// Each ping must answer within this while the flood is held.
#ifdef BRISEL_SANITIZED_BUILD
constexpr std::chrono::milliseconds kPingLimit{3000};
#else
constexpr std::chrono::milliseconds kPingLimit{1000};
#endif

TEST_P(LocalFlood, TheNodeKeepsItsDescriptorsAndAnswers) {
  const Flood& f = GetParam();
  start_node(f.timing);
  const pid_t pid = node_->pid();
  auto page = flood(url_.port, page_stalls());
  auto metrics = flood(metrics_port_, metrics_stalls());

  const char* hold_env = std::getenv("BRISEL_FLOOD_HOLD");
  const auto hold = std::chrono::seconds(hold_env ? std::atoi(hold_env) : 4);
  const auto until = SteadyClock::now() + hold;
  int most_descriptors = 0;
  SteadyClock::duration slowest{};
  int samples = 0;
  while (SteadyClock::now() < until) {
    const int fds = test::open_fds(pid);
    most_descriptors = std::max(most_descriptors, fds);
    EXPECT_LT(fds, 300);
    const auto asked = SteadyClock::now();
    EXPECT_EQ(ping_page(kPingLimit), 200);
    EXPECT_EQ(ping_metrics(kPingLimit), 200);
    slowest = std::max(slowest, SteadyClock::now() - asked);
    ++samples;
    std::this_thread::sleep_for(250ms);
  }
  std::printf(
      "%s: %d samples over %lld s; most descriptors %d; slowest page and metrics pings %.1f ms\n",
      f.name.c_str(), samples, static_cast<long long>(hold.count()), most_descriptors,
      std::chrono::duration<double, std::milli>(slowest).count());
  if (f.every_stall_ends) {
    // A few connections the kernel had to retry (its accept queue was full
    // for a moment) reach the node late: they get some seconds more.
    const auto grace = SteadyClock::now() + 8s;
    int open = 0;
    for (auto* side : {&page, &metrics}) {
      for (auto& c : *side) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(grace - SteadyClock::now());
        open += c->closed_within(std::max(left, std::chrono::milliseconds(10))) ? 0 : 1;
      }
    }
    EXPECT_EQ(open, 0) << "stalled connections still held";
  }
  EXPECT_EQ(node_->wait_exit(10ms), std::nullopt) << node_->all();
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, LocalFlood,
    ::testing::Values(Flood{"ShrunkRequestBound",
                            "control_request=1s,control_header_read=1s,control_keepalive_idle=1s",
                            true},
                      Flood{"ProductionBounds", "", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brisel
