// The owner's terms through the real brisel-node and brisel-devhub, inside a
// network namespace of their own (in_netns.sh): bandwidth caps measured at
// the targets and the clients, a cap changed during a transfer, a quota
// reached mid-transfer, the period's count across kill -9, and reconnecting
// at once when the network changes or the machine wakes (the login manager's
// signal on a private bus), and pausing on battery or a metered connection
// (stand-ins for the power daemon and the network manager on that bus).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <regex>
#include <thread>
#include <vector>

#include "support/node_hub.hpp"
#include "support/power_services.hpp"
#include "support/private_bus.hpp"
#include "support/relay_peers.hpp"
#include "util/build_settings.hpp"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Behaviour;
using test::eventually;
using test::proxy_client;
using test::read_file;
using test::rss_kib;
using test::Target;

using test::kPublic;
const std::string kToken = std::string(build::kTokenPrefix) + "termstermstermstermster01";

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int run(const std::string& command) {
  return std::system(command.c_str());  // NOLINT(concurrency-mt-unsafe): test setup only
}

class NodeTerms : public test::NodeHubTest<> {
 protected:
  NodeTerms() : NodeHubTest("terms") {}

  void start_hub(std::uint16_t port = 0) { NodeHubTest::start_hub(port); }

  // The node with `settings`; `timing` as BRISEL_TEST_TIMING; `env` added.
  void start_node(const std::string& settings, const std::string& timing = "",
                  const std::map<std::string, std::string>& env = {}) {
    if (!settings.empty()) std::ofstream(config() / "app.json") << settings;
    auto all = node_env();
    for (const auto& [name, value] : env) all[name] = value;
    if (!timing.empty()) all["BRISEL_TEST_TIMING"] = timing;
    fs::remove(instance());
    node_ = node_process({}, all);
    await_page();
  }

  void set_caps(double up, double down) {
    char body[128];
    std::snprintf(body, sizeof body, R"({"capUpMbps":%g,"capDownMbps":%g})", up, down);
    ASSERT_EQ(post("limits", body).status, 200);
  }

  long number(const std::string& name) {
    std::smatch m;
    const std::string s = state();
    return std::regex_search(s, m, std::regex("\"" + name + R"(":(\d+))")) ? std::stol(m[1]) : -1;
  }
};

// Streams through the hub's proxy, moving bytes one way as fast as they go:
// "up" reads what flooding targets send (toward the hub), "down" sends to a
// counting sink (from the hub). Counts per stream.
class Transfer {
 public:
  enum class Way { kUp, kDown };
  Transfer(std::uint16_t proxy_port, Way way, int streams)
      : way_(way),
        target_(kPublic, way == Way::kUp ? Behaviour::kFlood : Behaviour::kSink),
        counts_(static_cast<std::size_t>(streams)) {
    // Every stream is open before any moves a byte: a quota can be used up
    // by the first streams while the last are still opening (on a slow
    // machine), and then those never open.
    const std::string to = std::string(kPublic) + ":" + std::to_string(target_.port());
    for (int i = 0; i < streams; ++i) {
      const int fd = proxy_client(proxy_port, to);
      if (fd >= 0) fds_.push_back(fd);
    }
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      threads_.emplace_back([this, fd = fds_[i], i] { move(fd, counts_[i]); });
    }
  }
  ~Transfer() {
    stop_ = true;
    for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (const int fd : fds_) ::close(fd);
  }
  std::size_t streams() const { return fds_.size(); }
  // Bytes that reached their end so far: at the clients (up) or the target (down).
  std::int64_t total() const {
    if (way_ == Way::kDown) return target_.received();
    std::int64_t n = 0;
    for (const auto& c : counts_) n += c.load();
    return n;
  }
  // What each stream moved so far.
  std::vector<std::int64_t> per_stream() const {
    std::vector<std::int64_t> out;
    for (const auto& c : counts_) out.push_back(c.load());
    return out;
  }

 private:
  void move(int fd, std::atomic<std::int64_t>& count) {
    std::vector<char> buf(std::size_t{64} * 1024, 'd');
    while (!stop_) {
      const ssize_t n = way_ == Way::kUp ? ::read(fd, buf.data(), buf.size())
                                         : ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      count += n;
    }
  }

  Way way_;
  Target target_;
  std::vector<std::atomic<std::int64_t>> counts_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

// The rate in Mbit/s over `window`, after the transfer has run `settle`.
double measure(const Transfer& t, Clock::duration settle, Clock::duration window) {
  std::this_thread::sleep_for(settle);
  const std::int64_t b0 = t.total();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  const std::int64_t b1 = t.total();
  return static_cast<double>(b1 - b0) * 8 / 1e6 / seconds_since(t0);
}

// Each cap, each way, with one stream and with sixteen: the rate measured
// where the bytes arrive is within 5% of the cap, the streams share it, and
// the node's memory does not grow while the hub or the targets are held back.
TEST_F(NodeTerms, CapsHoldEachWayAtEachRate) {
  start_hub();
  start_node(R"({"token":")" + kToken + R"("})");
  ASSERT_TRUE(eventually([&] { return in_state("online"); })) << state();
  struct Case {
    Transfer::Way way;
    double mbps;
    int streams;
  };
  std::vector<Case> cases;
  for (const auto way : {Transfer::Way::kUp, Transfer::Way::kDown}) {
    for (const double mbps : {1.0, 10.0, 100.0}) {
      for (const int streams : {1, 16}) cases.push_back({way, mbps, streams});
    }
  }
  for (const Case& c : cases) {
    const bool up = c.way == Transfer::Way::kUp;
    SCOPED_TRACE(std::string(up ? "up " : "down ") + std::to_string(c.mbps) + " Mbit/s, " +
                 std::to_string(c.streams) + " streams");
    // The other way is capped far below: only the measured way may matter.
    set_caps(up ? c.mbps : 0, up ? 0 : c.mbps);
    long rss_start = 0;
    long rss_peak = 0;
    std::vector<std::int64_t> before;
    std::vector<std::int64_t> after;
    double rate = 0;
    {
      Transfer t(proxy_port_, c.way, c.streams);
      ASSERT_EQ(t.streams(), static_cast<std::size_t>(c.streams));
      std::this_thread::sleep_for(1s);
      rss_start = rss_kib(node_->pid());
      before = t.per_stream();
      std::thread rss_watch([&] {
        for (int i = 0; i < 30; ++i) {
          rss_peak = std::max(rss_peak, rss_kib(node_->pid()));
          std::this_thread::sleep_for(100ms);
        }
      });
      rate = measure(t, 0s, 3s);
      rss_watch.join();
      after = t.per_stream();
      // What the hub has in flight drains at once, not at the cap.
      set_caps(0, 0);
    }
    std::printf("%-4s %6.1f Mbit/s %2d streams: %8.3f Mbit/s (%+.2f%%), rss %ld -> peak %ld KiB\n",
                up ? "up" : "down", c.mbps, c.streams, rate, (rate / c.mbps - 1) * 100, rss_start,
                rss_peak);
    EXPECT_NEAR(rate / c.mbps, 1.0, 0.05);
    EXPECT_LT(rss_peak - rss_start, 4 * 1024) << "KiB grown while capped";
    if (up && c.streams > 1) {
      // Fair shares: the slowest stream moved at least half the mean.
      std::vector<std::int64_t> moved;
      for (std::size_t i = 0; i < after.size(); ++i) moved.push_back(after[i] - before[i]);
      const double mean = static_cast<double>(std::accumulate(moved.begin(), moved.end(), 0L)) /
                          static_cast<double>(moved.size());
      EXPECT_GT(static_cast<double>(*std::min_element(moved.begin(), moved.end())), mean / 2);
    }
    ASSERT_TRUE(eventually([&] { return number("conns") == 0; })) << state();
  }
}

// A cap changed during a transfer: a second later the new rate holds.
TEST_F(NodeTerms, ACapChangedDuringATransferHoldsWithinASecond) {
  start_hub();
  start_node(R"({"token":")" + kToken + R"("})");
  ASSERT_TRUE(eventually([&] { return in_state("online"); })) << state();
  struct Case {
    Transfer::Way way;
    double from, to;
  };
  for (const Case& c : {Case{Transfer::Way::kUp, 40, 5}, Case{Transfer::Way::kDown, 5, 40},
                        Case{Transfer::Way::kDown, 40, 5}}) {
    const bool up = c.way == Transfer::Way::kUp;
    SCOPED_TRACE(std::string(up ? "up " : "down ") + std::to_string(c.from) + " to " +
                 std::to_string(c.to));
    set_caps(up ? c.from : 0, up ? 0 : c.from);
    Transfer t(proxy_port_, c.way, 4);
    const double before = measure(t, 1s, 1s);
    std::printf("%s at %g Mbit/s: %.3f Mbit/s\n", up ? "up" : "down", c.from, before);
    EXPECT_NEAR(before / c.from, 1.0, 0.05);
    set_caps(up ? c.to : 0, up ? 0 : c.to);
    const double rate = measure(t, 1s, 2s);
    std::printf("%s %g -> %g Mbit/s: %.3f Mbit/s from a second after the change\n",
                up ? "up" : "down", c.from, c.to, rate);
    EXPECT_NEAR(rate / c.to, 1.0, 0.05);
    set_caps(0, 0);
  }
}

// A quota reached mid-transfer: the session ends with 1000 as for the owner's
// stop, the state says it is paused by the quota until the period's end, and
// the stored choice to share stays as it was.
TEST_F(NodeTerms, AQuotaReachedMidTransferPausesSharing) {
  start_hub();
  // 4 MB at 16 Mbit/s: about two seconds.
  start_node(R"({"token":")" + kToken + R"(","capUpMbps":16,"quotaGB":0.004})");
  ASSERT_TRUE(eventually([&] { return in_state("online"); })) << state();
  const std::string settings = read_file(config() / "app.json");
  std::int64_t moved = 0;
  {
    Transfer t(proxy_port_, Transfer::Way::kUp, 2);
    ASSERT_TRUE(eventually([&] { return hub_->count("session closed") > 0; }, 10s)) << hub_->all();
    moved = t.total();
  }
  EXPECT_EQ(hub_->count("session closed code=1000"), 1) << hub_->all();
  EXPECT_GE(moved, 3'000'000);
  EXPECT_LE(moved, 4'000'000 + 256 * 1024);
  const std::string s = state();
  EXPECT_NE(s.find(R"("pause":{"reason":"quota","until":")"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("running":true)"), std::string::npos) << s;
  EXPECT_EQ(read_file(config() / "app.json"), settings) << "a pause must not touch the settings";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(hub_->count("session open"), 1) << "paused: no new session";
}

// A quota with nobody watching: no reader of the state, whatever the speed,
// each way, with one stream and with sixteen, capped and not. The bytes
// themselves trip it: the session ends with 1000 once the quota is relayed,
// and by then no more than one stream window beyond it has gone through.
TEST_F(NodeTerms, AQuotaHoldsWithinAWindowWithNobodyWatching) {
  start_hub();
  constexpr std::int64_t kWindow = 256 * 1024;
  struct Case {
    Transfer::Way way;
    int streams;
    double cap;
  };
  std::vector<Case> cases;
  for (const auto way : {Transfer::Way::kUp, Transfer::Way::kDown}) {
    for (const int streams : {1, 16}) {
      for (const double cap : {0.0, 8.0}) cases.push_back({way, streams, cap});
    }
  }
  for (const Case& c : cases) {
    const bool up = c.way == Transfer::Way::kUp;
    // Full speed: 50 MB, a fraction of a second on loopback; capped: 2.5 MB, 2.5 seconds.
    const double quota_gb = c.cap > 0 ? 0.0025 : 0.05;
    const auto quota = static_cast<std::int64_t>(quota_gb * 1e9);
    SCOPED_TRACE(std::string(up ? "up, " : "down, ") + std::to_string(c.streams) +
                 " streams, cap " + std::to_string(c.cap));
    fs::remove(config() / "usage.json");
    const int opened = hub_->count("session open");
    const int closed = hub_->count("session closed");
    const int normal = hub_->count("session closed code=1000");
    char settings[256];
    std::snprintf(settings, sizeof settings,
                  R"({"token":"%s","capUpMbps":%g,"capDownMbps":%g,"quotaGB":%g})", kToken.c_str(),
                  up ? c.cap : 0, up ? 0 : c.cap, quota_gb);
    start_node(settings);
    // Online, as the hub sees it: the state is not read until the session has ended.
    ASSERT_TRUE(eventually([&] { return hub_->count("session open") > opened; })) << hub_->all();
    std::int64_t moved = 0;
    double seconds = 0;
    {
      const auto t0 = Clock::now();
      Transfer t(proxy_port_, c.way, c.streams);
      ASSERT_EQ(t.streams(), static_cast<std::size_t>(c.streams));
      ASSERT_TRUE(eventually([&] { return hub_->count("session closed") > closed; }, 30s))
          << "relayed " << t.total() << " bytes and the session goes on\n"
          << hub_->all();
      seconds = seconds_since(t0);
      // What was on its way has arrived.
      std::this_thread::sleep_for(300ms);
      moved = t.total();
    }
    const long used = number("usedBytes");
    std::printf("%-4s %2d streams, cap %4.1f: quota %lld, %lld arrived, %ld counted, %.2f s\n",
                up ? "up" : "down", c.streams, c.cap, static_cast<long long>(quota),
                static_cast<long long>(moved), used, seconds);
    EXPECT_EQ(hub_->count("session closed code=1000"), normal + 1) << hub_->all();
    EXPECT_LE(moved, quota + kWindow);
    EXPECT_LE(used, quota + kWindow);
    EXPECT_GE(used, quota - kWindow) << "the session ended before the quota was reached";
    EXPECT_NE(state().find(R"("pause":{"reason":"quota")"), std::string::npos) << state();
    node_.reset();
  }
}

// Counters for the life of the program: the metrics, the diagnosis's
// figures, the period's count and the history's day go on across a new
// token (setup) and a forgotten one, each of which makes a new agent; nothing counted before is
// lost or counted twice.
TEST_F(NodeTerms, CountersAndUsageOutliveSetupAndForget) {
  start_hub();
  const std::uint16_t mport = test::free_port();
  start_node(R"({"token":")" + kToken + R"(","metrics":"127.0.0.1:)" + std::to_string(mport) +
             R"("})");
  ASSERT_TRUE(eventually([&] { return in_state("online"); })) << state();
  {
    Transfer t(proxy_port_, Transfer::Way::kUp, 1);
    ASSERT_TRUE(eventually([&] { return t.total() >= 300'000; })) << state();
  }
  {
    Transfer t(proxy_port_, Transfer::Way::kDown, 1);
    ASSERT_TRUE(eventually([&] { return t.total() >= 300'000; })) << state();
  }
  const int refused = test::proxy_client(proxy_port_, "10.1.2.3:80");
  if (refused >= 0) ::close(refused);
  ASSERT_TRUE(eventually([&] { return number("conns") == 0 && number("refusedAddress") == 1; }))
      << state();

  struct Figures {
    double to_hub = -1, from_hub = -1, opened = -1, refused_address = -1, established = -1;
    long used = -1, diag_opened = -1, diag_established = -1;
    double today = -1;  // the history's bytes of today, both ways
  };
  const auto read = [&] {
    const std::string host = "127.0.0.1:" + std::to_string(mport);
    const std::string m = test::raw_exchange(mport, "GET /metrics HTTP/1.1\r\nHost: " + host +
                                                        "\r\nConnection: close\r\n\r\n")
                              .body;
    const auto metric = [&](const std::string& line) {
      std::smatch x;
      const std::regex re("\\n" + std::regex_replace(line, std::regex(R"([{}.])"), R"(\$&)") +
                          " ([0-9.e+]+)\\n");
      return std::regex_search(m, x, re) ? std::stod(x[1]) : -1.0;
    };
    Figures f;
    f.to_hub = metric(R"(brisel_node_relayed_bytes_total{direction="to_hub"})");
    f.from_hub = metric(R"(brisel_node_relayed_bytes_total{direction="from_hub"})");
    f.opened = metric(R"(brisel_node_streams_total{outcome="opened"})");
    f.refused_address = metric(R"(brisel_node_streams_total{outcome="refused_address"})");
    f.established = metric(R"(brisel_node_hub_sessions_total{outcome="established"})");
    f.used = number("usedBytes");
    f.diag_opened = number("opened");
    f.diag_established = number("established");
    const std::string h = get(url_, "api/history").body;
    std::smatch d;
    if (std::regex_search(h, d, std::regex(R"re("today":"([0-9-]+)")re"))) {
      const std::string date = d[1];
      if (std::regex_search(h, d, std::regex("\\[\"" + date + "\",([0-9]+),([0-9]+)\\]"))) {
        f.today = std::stod(d[1]) + std::stod(d[2]);
      }
    }
    return f;
  };
  const Figures before = read();
  std::printf("before: to_hub %.0f, from_hub %.0f, opened %.0f, used %ld\n", before.to_hub,
              before.from_hub, before.opened, before.used);
  ASSERT_GE(before.to_hub, 300'000);
  ASSERT_GE(before.from_hub, 300'000);
  ASSERT_EQ(before.opened, 2);
  ASSERT_EQ(before.refused_address, 1);
  ASSERT_EQ(before.established, 1);
  ASSERT_EQ(before.used, static_cast<long>(before.to_hub + before.from_hub));
  ASSERT_EQ(before.today, before.to_hub + before.from_hub);

  const std::string other = std::string(build::kTokenPrefix) + "termstermstermstermster02";
  ASSERT_EQ(post("setup", R"({"token":")" + other + R"(","accept":true})").status, 200);
  ASSERT_TRUE(eventually([&] { return in_state("online"); })) << state();
  const Figures set_up = read();
  EXPECT_EQ(set_up.to_hub, before.to_hub);
  EXPECT_EQ(set_up.from_hub, before.from_hub);
  EXPECT_EQ(set_up.opened, before.opened);
  EXPECT_EQ(set_up.refused_address, before.refused_address);
  EXPECT_EQ(set_up.established, 2) << "the new agent's session adds to the count";
  EXPECT_EQ(set_up.used, before.used);
  EXPECT_EQ(set_up.today, before.today);
  EXPECT_EQ(set_up.diag_opened, before.diag_opened);
  EXPECT_EQ(set_up.diag_established, 2);
  EXPECT_EQ(number("sharedBytes"), 0) << "this session's figure starts with the new agent";

  ASSERT_EQ(post("forget", "{}").status, 200);
  const Figures forgotten = read();
  EXPECT_EQ(forgotten.to_hub, before.to_hub);
  EXPECT_EQ(forgotten.from_hub, before.from_hub);
  EXPECT_EQ(forgotten.opened, before.opened);
  EXPECT_EQ(forgotten.established, 2);
  EXPECT_EQ(forgotten.used, before.used);
  EXPECT_EQ(forgotten.today, before.today);
  EXPECT_EQ(forgotten.diag_opened, before.diag_opened);
  // The count saved as the program ends (SIGTERM) holds every byte once.
  node_->signal(SIGTERM);
  ASSERT_TRUE(node_->wait_exit(10s)) << node_->all();
  const std::string usage = read_file(config() / "usage.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(usage, m, std::regex(R"re("up":(\d+),"down":(\d+))re"))) << usage;
  EXPECT_EQ(std::stod(m[1]) + std::stod(m[2]), before.to_hub + before.from_hub) << usage;
  // The day's count in the same file: every byte once too.
  ASSERT_TRUE(std::regex_search(
      usage, m, std::regex(R"re("days":\[\{"date":"[0-9-]+","up":(\d+),"down":(\d+)\}\])re")))
      << usage;
  EXPECT_EQ(std::stod(m[1]) + std::stod(m[2]), before.today) << usage;
}

// The count of the period survives kill -9, losing at most what was relayed
// since the last save; a corrupt usage file reads as nothing counted.
TEST_F(NodeTerms, TheCountSurvivesKillNine) {
  start_hub();
  const std::string timing = "usage_save=300ms";
  start_node(R"({"token":")" + kToken + R"(","capUpMbps":20})", timing);
  ASSERT_TRUE(eventually([&] { return in_state("online"); })) << state();
  std::int64_t seen = 0;
  {
    Transfer t(proxy_port_, Transfer::Way::kUp, 2);
    std::this_thread::sleep_for(1500ms);
    seen = t.total();
    node_->signal(SIGKILL);
    ASSERT_TRUE(node_->wait_exit(5s));
  }
  start_node("", timing);
  const long used = number("usedBytes");
  std::printf("relayed at least %lld bytes; %ld counted after kill -9\n",
              static_cast<long long>(seen), used);
  // 20 Mbit/s is 2.5 MB/s: a save interval and a sample are at most about 1 MB.
  EXPECT_GT(used, seen - 1'000'000);
  EXPECT_LT(used, seen + 1'000'000);
  node_.reset();

  std::ofstream(config() / "usage.json") << "{\"version\":1,\"period\":{\"up\":\"x\" garbage";
  start_node("", timing);
  EXPECT_EQ(number("usedBytes"), 0) << state();
}

// ---- reconnecting at once ----

// A node waiting out a long backoff, with the hub back: the hub answers, but
// the node dials only when its wait ends, or when told the network changed.
class Backoff : public NodeTerms {
 protected:
  void SetUp() override {
    NodeTerms::SetUp();
    start_hub();
    port_ = hub_port_;
  }
  // Kills the hub, lets the node fail, brings the hub back on its port.
  void into_backoff() {
    hub_->signal(SIGKILL);
    ASSERT_TRUE(hub_->wait_exit(5s));
    ASSERT_TRUE(eventually([&] { return in_state("retrying"); })) << state();
    start_hub(port_);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(hub_->count("session open"), 0) << "the backoff is too short for the test";
  }
  // Seconds from now until the hub sees the node's session, or a negative number.
  double seconds_to_session(Clock::duration limit = 3s) {
    const auto t0 = Clock::now();
    if (!eventually([&] { return hub_->count("session open") > 0; }, limit)) return -1;
    return seconds_since(t0);
  }
  std::uint16_t port_ = 0;
};

TEST_F(Backoff, ANetworkChangeEndsTheWait) {
  start_node(R"({"token":")" + kToken + R"("})", "agent_backoff_initial=60s");
  ASSERT_TRUE(eventually([&] { return in_state("online"); })) << state();
  const std::vector<std::pair<const char*, const char*>> changes = {
      {"address added", "ip addr add 10.77.0.1/32 dev lo"},
      {"address removed", "ip addr del 10.77.0.1/32 dev lo"},
      {"default route added", "ip route add default dev hole0"},
      {"default route removed", "ip route del default dev hole0"},
  };
  for (const auto& [name, command] : changes) {
    SCOPED_TRACE(name);
    into_backoff();
    const auto t0 = Clock::now();
    ASSERT_EQ(run(command), 0);
    const double s = seconds_to_session();
    std::printf("%s: session %.3f s after the change\n", name, s);
    EXPECT_GE(s, 0) << state();
    EXPECT_LT(seconds_since(t0), 1.0 + 0.5) << "dialled late";
    EXPECT_LT(s, 1.0);
    ASSERT_TRUE(eventually([&] { return in_state("online"); })) << state();
  }
  // A route of no interest (not a default route) moves nothing.
  into_backoff();
  ASSERT_EQ(run("ip route add 10.78.0.0/16 dev hole0"), 0);
  EXPECT_LT(seconds_to_session(1500ms), 0) << "dialled for a route that is not the default";
}

// The private bus standing in for the system bus, and a client of it that
// can take the login manager's name and send its signal.
class PrivateBus : public test::PrivateBus {
 public:
  // A connection; with `owner`, it holds org.freedesktop.login1.
  GDBusConnection* connect(bool owner) const {
    GDBusConnection* c = test::PrivateBus::connect();
    if (c != nullptr && owner) {
      GVariant* r = g_dbus_connection_call_sync(
          c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
          nullptr, nullptr);
      if (r != nullptr) g_variant_unref(r);
    }
    return c;
  }
  static void prepare_for_sleep(GDBusConnection* c, bool sleeping, const char* to = nullptr) {
    g_dbus_connection_emit_signal(c, to, "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForSleep",
                                  g_variant_new("(b)", sleeping ? TRUE : FALSE), nullptr);
    g_dbus_connection_flush_sync(c, nullptr, nullptr);
  }
};

TEST_F(Backoff, WakingFromSleepEndsTheWait) {
  const PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  start_node(R"({"token":")" + kToken + R"("})", "agent_backoff_initial=60s",
             {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(eventually([&] { return in_state("online"); })) << state();
  GDBusConnection* login = bus.connect(true);
  GDBusConnection* other = bus.connect(false);
  ASSERT_TRUE(login != nullptr && other != nullptr);
  into_backoff();
  // Going to sleep, and a wake told by someone who is not the login manager,
  // move nothing.
  PrivateBus::prepare_for_sleep(login, true);
  PrivateBus::prepare_for_sleep(other, false);
  EXPECT_LT(seconds_to_session(1500ms), 0) << "dialled on a signal not to be heeded";
  // The login manager says the machine woke.
  PrivateBus::prepare_for_sleep(login, false);
  const double s = seconds_to_session();
  std::printf("woke: session %.3f s after the signal\n", s);
  EXPECT_GE(s, 0) << state();
  EXPECT_LT(s, 1.0);
  g_object_unref(login);
  g_object_unref(other);
}

// On battery or a metered connection, as the stand-in services tell it: the
// node ends its hub session with nobody reading its state (the hub's log
// shows it), says why, and dials again when the condition ends; a
// connection metered from the start never lets it dial.
TEST_F(NodeTerms, BatteryAndMeteredPauseWithNobodyLooking) {
  const PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  test::StandIn upower(bus.address(), test::kUPower, g_variant_new_boolean(FALSE));
  test::StandIn nm(bus.address(), test::kNetworkManager, g_variant_new_uint32(4));
  upower.own();
  nm.own();
  start_hub();
  const std::map<std::string, std::string> env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}};
  start_node(R"({"token":")" + kToken + R"(","pauseOnBattery":true})", "", env);
  ASSERT_TRUE(eventually([&] { return in_state("online"); })) << state();
  const auto sessions = [&](const char* what) {
    return hub_->count(std::string("session ") + what);
  };
  ASSERT_EQ(sessions("open"), 1);

  upower.set(g_variant_new_boolean(TRUE));
  ASSERT_TRUE(eventually([&] { return sessions("closed") == 1; })) << "the session stayed";
  EXPECT_NE(state().find(R"("pause":{"reason":"battery"})"), std::string::npos) << state();
  upower.set(g_variant_new_boolean(FALSE));
  ASSERT_TRUE(eventually([&] { return sessions("open") == 2; })) << "no new session";

  nm.set(g_variant_new_uint32(1));  // yes
  ASSERT_TRUE(eventually([&] { return sessions("closed") == 2; })) << "the session stayed";
  EXPECT_NE(state().find(R"("pause":{"reason":"metered"})"), std::string::npos) << state();
  nm.set(g_variant_new_uint32(2));  // no
  ASSERT_TRUE(eventually([&] { return sessions("open") == 3; })) << "no new session";
  ASSERT_TRUE(eventually([&] { return in_state("online"); })) << state();

  // Started on a connection guessed metered: no session at all.
  node_->signal(SIGTERM);
  ASSERT_TRUE(node_->wait_exit(10s));
  nm.set(g_variant_new_uint32(3));
  start_node("", "", env);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(sessions("open"), 3) << "dialled on a metered connection";
  EXPECT_NE(state().find(R"("pause":{"reason":"metered"})"), std::string::npos) << state();
}

}  // namespace
}  // namespace brisel
