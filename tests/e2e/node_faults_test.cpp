// The real brisel-node and brisel-devhub under faults, inside a network
// namespace of their own (in_netns.sh): a control page that keeps answering
// while the agent is replaced under load, a hub killed or hanging, targets
// that reset or never read, a full disk under the settings, and kill -9
// during saves.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "support/node_hub.hpp"
#include "support/relay_peers.hpp"
#include "util/build_settings.hpp"
#include "util/timing.hpp"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Behaviour;
using test::echo_round;
using test::eventually;
using test::free_port;
using test::PageUrl;
using test::proxy_client;
using test::read_file;
using test::rss_kib;
using test::Target;

using test::kPublic;
// Routed into a device nobody reads: a connection there neither succeeds nor fails.
constexpr const char* kBlackHole = "11.22.34.5";

const std::string kToken = std::string(build::kTokenPrefix) + "faultsfaultsfaultsfaults01";
const std::string kOtherToken = std::string(build::kTokenPrefix) + "faultsfaultsfaultsfaults02";

// ---- the two programs ----

class NodeFaults : public test::NodeHubTest<> {
 protected:
  NodeFaults() : NodeHubTest("faults") {}

  // The node with `settings` as its settings file and every time limit
  // multiplied by `scale`; returns once it serves its page.
  void start_node(const std::string& settings, double scale = 1.0) {
    std::ofstream(config() / "app.json") << settings;
    node_ = start_node_process(scale);
    await_page();
  }

  std::unique_ptr<test::ChildProcess> start_node_process(double scale = 1.0) {
    auto env = node_env();
    if (scale != 1.0) env["BRISEL_TEST_TIME_SCALE"] = std::to_string(scale);
    return node_process({}, env);
  }

  long conns() {
    std::smatch m;
    const std::string s = state();
    return std::regex_search(s, m, std::regex(R"("conns":(\d+))")) ? std::stol(m[1]) : -1;
  }
};

std::string settings_with(const std::string& token) {
  return R"({"token":")" + token + R"("})";
}

// Replacing the agent while its relays hang in connect keeps the control
// server answering: the liveness probe, the polls, and a second start's probe
// within its bound (so no second instance appears).
TEST_F(NodeFaults, ControlAnswersWhileTheAgentIsReplaced) {
  start_hub();
  start_node(settings_with(kToken));
  ASSERT_TRUE(eventually([&] { return in_state("online"); })) << state();

  // Streams whose relays wait for a target that never answers.
  std::vector<std::thread> hanging;
  for (int i = 0; i < 8; ++i) {
    hanging.emplace_back([this] {
      const int fd = proxy_client(proxy_port_, std::string(kBlackHole) + ":443");
      if (fd >= 0) ::close(fd);
    });
  }
  // Each has sent its request line; their relays are in the connect phase.
  ASSERT_TRUE(eventually([&] { return hub_->count("connect stream=") >= 8; })) << hub_->all();
  std::this_thread::sleep_for(200ms);

  std::atomic<bool> stop{false};
  std::atomic<long> slowest_poll_ms{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 4; ++i) {
    pollers.emplace_back([&] {
      while (!stop) {
        const auto t0 = Clock::now();
        get(url_, "api/state");
        const long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        if (ms > slowest_poll_ms) slowest_poll_ms = ms;
      }
    });
  }
  std::thread setup([&] {
    EXPECT_EQ(post(url_, "setup", R"({"token":")" + kOtherToken + R"(","accept":true})").status,
              200);
  });

  const Duration probe = Timing{}.instance_probe;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    EXPECT_EQ(get(url_, "api/ping").body, "ok");
    EXPECT_LT(Clock::now() - t0, probe) << "ping " << i;
    std::this_thread::sleep_for(50ms);
  }
  // A second start finds this instance within its probe's bound and leaves.
  const std::string file = read_file(config() / "instance.json");
  auto second = start_node_process();
  EXPECT_EQ(second->wait_exit(15s), 0);
  EXPECT_EQ(read_file(config() / "instance.json"), file) << "a second instance took over";

  setup.join();
  stop = true;
  for (auto& t : pollers) t.join();
  for (auto& t : hanging) t.join();
  EXPECT_LT(slowest_poll_ms.load(),
            std::chrono::duration_cast<std::chrono::milliseconds>(probe).count());
  EXPECT_TRUE(eventually([&] { return in_state("online"); })) << state();
  EXPECT_NE(state().find(kOtherToken.substr(0, 7)), std::string::npos);
}

// A hub killed mid-transfer: the node retries with its backoff, finds the hub
// again once it is back, and relays again.
TEST_F(NodeFaults, ReconnectsAfterTheHubIsKilled) {
  const std::uint16_t port = free_port();
  start_hub(port);
  start_node(settings_with(kToken), 0.05);
  ASSERT_TRUE(eventually([&] { return in_state("online"); })) << state();
  Target echo(kPublic, Behaviour::kEcho);
  const std::string target = std::string(kPublic) + ":" + std::to_string(echo.port());

  const int fd = proxy_client(proxy_port_, target);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(echo_round(fd, 1 << 20));
  hub_->signal(SIGKILL);
  ASSERT_TRUE(hub_->wait_exit(5s));
  EXPECT_FALSE(echo_round(fd, 1 << 20, 2s)) << "the transfer must have been cut";
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return in_state("retrying") || in_state("connecting"); }));
  EXPECT_TRUE(eventually([&] { return conns() == 0; })) << state();

  start_hub(port);
  ASSERT_TRUE(eventually([&] { return in_state("online"); })) << state();
  const int again = proxy_client(proxy_port_, target);
  ASSERT_GE(again, 0);
  EXPECT_TRUE(echo_round(again, 1 << 20));
  ::close(again);
}

// A hub that stops reading: the node's writes time out, the session ends by
// its keep-alive, and the node's memory stays bounded meanwhile.
TEST_F(NodeFaults, HubThatStopsReading) {
  start_hub(0, "stall-after=300");
  start_node(settings_with(kToken), 0.05);
  ASSERT_TRUE(eventually([&] { return in_state("online"); })) << state();
  const long idle = rss_kib(node_->pid());
  Target flood(kPublic, Behaviour::kFlood);
  std::vector<int> clients;
  for (int i = 0; i < 16; ++i) {
    const int fd =
        proxy_client(proxy_port_, std::string(kPublic) + ":" + std::to_string(flood.port()));
    if (fd >= 0) clients.push_back(fd);
  }
  long peak = 0;
  const bool ended = eventually(
      [&] {
        peak = std::max(peak, rss_kib(node_->pid()));
        return hub_->count("session closed") > 0 || in_state("retrying");
      },
      20s);
  EXPECT_TRUE(ended) << "the session outlived a hub that reads nothing: " << state();
  for (int fd : clients) ::close(fd);
  // Bounded by the queue budget and the windows, far below what the targets sent.
  EXPECT_LT(peak - idle, 64 * 1024) << "KiB grown while the hub did not read";
}

// A target that resets its connection mid-stream ends its relay alone.
TEST_F(NodeFaults, TargetResetMidStreamEndsOnlyItsRelay) {
  start_hub();
  start_node(settings_with(kToken), 0.05);
  ASSERT_TRUE(eventually([&] { return in_state("online"); })) << state();
  Target reset(kPublic, Behaviour::kReset);
  const int fd =
      proxy_client(proxy_port_, std::string(kPublic) + ":" + std::to_string(reset.port()));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
  std::vector<char> buf(64 * 1024);
  std::size_t got = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) got += static_cast<std::size_t>(n);
  ::close(fd);
  EXPECT_LE(got, std::size_t{64} * 1024);
  EXPECT_TRUE(eventually([&] { return conns() == 0; })) << state();
  EXPECT_TRUE(in_state("online"));
}

// A target that accepts and never reads: the hub can only send a window's
// worth, the node holds no more than that and keeps relaying for others, and
// when the session ends the relay ends too although its target never moved.
TEST_F(NodeFaults, TargetThatNeverReads) {
  start_hub();
  start_node(settings_with(kToken), 0.05);
  ASSERT_TRUE(eventually([&] { return in_state("online"); })) << state();
  const long idle = rss_kib(node_->pid());
  Target sink(kPublic, Behaviour::kNeverRead);
  Target echo(kPublic, Behaviour::kEcho);
  const int fd =
      proxy_client(proxy_port_, std::string(kPublic) + ":" + std::to_string(sink.port()));
  ASSERT_GE(fd, 0);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::vector<char> chunk(64 * 1024, 's');
  std::size_t sent = 0;
  const auto until = Clock::now() + 3s;
  while (Clock::now() < until && sent < (std::size_t{256} << 20)) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_LT(sent, std::size_t{64} << 20) << "flow control let everything through";
  EXPECT_LT(rss_kib(node_->pid()) - idle, 32 * 1024) << "KiB held for a target that never reads";
  const int other =
      proxy_client(proxy_port_, std::string(kPublic) + ":" + std::to_string(echo.port()));
  ASSERT_GE(other, 0);
  EXPECT_TRUE(echo_round(other, 1 << 20)) << "one stuck target must not hold up the others";
  ::close(other);
  EXPECT_TRUE(eventually([&] { return conns() == 1; })) << state();

  // The hub goes away: the session ends, and with it the stuck relay.
  hub_->signal(SIGTERM);
  EXPECT_TRUE(hub_->wait_exit(15s));
  EXPECT_TRUE(eventually([&] { return conns() == 0; })) << state();
  ::close(fd);
}

// With the settings on a full file system a change is refused with a clear
// error, changes nothing, and the file stays whole; with room again it works.
TEST_F(NodeFaults, SaveOnAFullDiskFailsClearlyAndLosesNothing) {
  ASSERT_EQ(::mount("tmpfs", (dir_ / "config").c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0)
      << "needs the test's own mount namespace (in_netns.sh)";
  fs::create_directories(config());
  start_hub();
  start_node(settings_with(kToken), 0.05);
  const std::string before = read_file(config() / "app.json");
  {
    std::ofstream filler(dir_ / "config" / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  const auto refused = post(url_, "run", R"({"run":false})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"save_failed\"}\n");
  EXPECT_EQ(read_file(config() / "app.json"), before);
  EXPECT_NE(state().find("\"running\":true"), std::string::npos) << "nothing may change";

  fs::remove(dir_ / "config" / "filler");
  EXPECT_EQ(post(url_, "run", R"({"run":false})").status, 200);
  EXPECT_NE(state().find("\"running\":false"), std::string::npos);
  node_.reset();
  ::umount2((dir_ / "config").c_str(), MNT_DETACH);
}

// kill -9 at random moments while the node saves its settings: the file is
// always the old record or the new one, never a torn one.
TEST_F(NodeFaults, KilledDuringSavesTheFileStaysWhole) {
  const char* rounds_text = std::getenv("BRISEL_FAULT_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::atoi(rounds_text) : 100;
  hub_url_ = "ws://127.0.0.1:9/node/connect";  // nobody there: saves are what matters
  const std::set<std::string> whole = {
      settings_with(kToken),
      R"({"token":")" + kToken + R"(","autoUpdate":false})",
      R"({"token":")" + kToken + R"(","autoUpdate":true})",
  };
  std::ofstream(config() / "app.json") << settings_with(kToken);
  std::mt19937 rng(42);
  int saves_before_kills = 0;
  for (int round = 0; round < rounds; ++round) {
    auto node = start_node_process(0.05);
    std::optional<PageUrl> u;
    ASSERT_TRUE(eventually([&] { return (u = read_url()).has_value(); })) << node->all();
    std::atomic<bool> stop{false};
    std::atomic<int> saves{0};
    std::thread toggler([&] {
      for (bool on = false; !stop; on = !on) {
        if (post(*u, "update", on ? R"({"enabled":true})" : R"({"enabled":false})").status != 200) {
          break;
        }
        ++saves;
      }
    });
    // Once the saves are under way, a kill at a random moment among them.
    ASSERT_TRUE(eventually([&] { return saves > 0; })) << node->all();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    node->signal(SIGKILL);
    node->wait_exit();
    stop = true;
    toggler.join();
    saves_before_kills += saves;
    const std::string text = read_file(config() / "app.json");
    ASSERT_TRUE(whole.contains(text)) << "round " << round << ": torn file: " << text;
    fs::remove(config() / "instance.json");
  }
  EXPECT_GT(saves_before_kills, rounds) << "the kills came too early to cut into saves";
}

}  // namespace
}  // namespace brisel
