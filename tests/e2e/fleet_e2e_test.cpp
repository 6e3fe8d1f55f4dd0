// A fleet of three real nodes watched by Debian's Prometheus, inside a
// network namespace of its own (in_netns.sh): each node has a local hub of
// its own (a hub keeps one node session) and relays known traffic; one has a
// small quota and is pushed past it. Prometheus scrapes the three every
// second with the fleet rules of deploy/prometheus (their `for:` durations
// shrunk), and the fleet's recorded totals must equal what the nodes' own
// metrics say; the console template shows every node; after one node is
// killed the "node down" alert fires. The console is also kept as a picture
// in artifacts/fleet for people to look at.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/node_programs.hpp"
#include "support/per_test_dir.hpp"
#include "support/relay_peers.hpp"
#include "support/test_files.hpp"
#include "util/build_settings.hpp"

namespace brisel {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::Behaviour;
using test::ChildProcess;
using test::eventually;
using test::Target;

using test::kPublic;
// Debian's prometheus package.
constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kChromium = "/usr/bin/chromium";
// The fleet's rules and console, as the repository keeps them.
fs::path rules_dir() {
  return fs::path(BRISEL_SOURCE_DIR) / "deploy" / "prometheus";
}

// GET `target` from 127.0.0.1:`port` as HTTP/1.0 (so the answer is never
// chunked) with `host` as the Host; the body, empty on any failure.
std::string http_get(std::uint16_t port, const std::string& target, const std::string& host = "") {
  test::UniqueFd fd = test::tcp_connect("127.0.0.1", port);
  if (!fd.valid()) return {};
  test::set_io_timeouts(fd.get(), 5s);
  const std::string req = "GET " + target + " HTTP/1.0\r\nHost: " +
                          (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) + "\r\n\r\n";
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return {};
  }
  std::string in;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) in.append(buf, n);
  const auto end = in.find("\r\n\r\n");
  if (end == std::string::npos || !in.starts_with("HTTP/1.") || in.substr(9, 3) != "200") return {};
  return in.substr(end + 4);
}

std::string url_encode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// What the fleet figures are made of, by whoever counts them.
struct Figures {
  double up = 0;
  double online = 0;
  double bytes = 0;
  std::map<std::string, double> by_state;
  std::map<std::string, double> by_reason;
  bool operator==(const Figures&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Figures& f) {
  os << "up " << f.up << ", online " << f.online << ", bytes " << f.bytes << ", states";
  for (const auto& [k, v] : f.by_state) os << " " << k << "=" << v;
  os << ", paused";
  for (const auto& [k, v] : f.by_reason) os << " " << k << "=" << v;
  return os;
}

// Output and errors together; gone with the test even when it crashes.
test::ChildOptions merged() {
  test::ChildOptions o;
  o.merge_stderr = true;
  o.die_with_parent = true;
  return o;
}

// One node: its hub, its home, its metrics endpoint.
struct Node {
  std::unique_ptr<ChildProcess> hub;
  std::unique_ptr<ChildProcess> process;
  std::uint16_t proxy_port = 0;
  std::uint16_t metrics_port = 0;
  std::string target() const { return "127.0.0.1:" + std::to_string(metrics_port); }
  // Its metrics as "name{labels}" -> value; empty when it does not answer.
  std::map<std::string, double> metrics() const {
    std::map<std::string, double> m;
    const std::string text = http_get(metrics_port, "/metrics");
    static const std::regex kLine(R"(^([a-z_]+(\{[^}]*\})?) (\S+)$)");
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      std::smatch x;
      if (std::regex_match(l, x, kLine)) m[x[1]] = std::stod(x[3]);
    }
    return m;
  }
};

class Fleet : public ::testing::Test {
 protected:
  Fleet() : dir_(test::per_test_dir("fleet")) {}

  void TearDown() override {
    if (prometheus_) prometheus_->stop(5s);
    for (Node& n : nodes_) {
      if (n.process) n.process->stop(10s);
    }
  }

  // A node with `settings` in its app.json, started against a hub of its own.
  void start_node(const std::string& settings) {
    Node n;
    test::DevHub hub = test::start_devhub(
        BRISEL_DEVHUB_EXE, {"--listen=127.0.0.1:0", "--proxy=127.0.0.1:0", "--mode=ok"});
    ASSERT_TRUE(hub.process) << hub.error;
    n.hub = std::move(hub.process);
    n.proxy_port = hub.proxy_port;
    n.metrics_port = test::free_port();
    const fs::path home = dir_ / ("node" + std::to_string(nodes_.size()));
    fs::create_directories(home / "config" / "brisel-node");
    std::ofstream(home / "config" / "brisel-node" / "app.json") << settings;
    n.process = std::make_unique<ChildProcess>(
        std::vector<std::string>{BRISEL_NODE_EXE, "--hub=" + hub.url, "--metrics=" + n.target()},
        std::map<std::string, std::string>{{"HOME", home.string()},
                                           {"XDG_CONFIG_HOME", (home / "config").string()},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""}},
        merged());
    nodes_.push_back(std::move(n));
  }

  static bool online(const Node& n) {
    const auto m = n.metrics();
    const auto it = m.find(R"(brisel_node_state{state="online"})");
    return it != m.end() && it->second == 1;
  }

  // Prometheus with the fleet rules (every `for:` shrunk to 2 s) and the
  // console, scraping the nodes every second.
  void start_prometheus() {
    const std::string rules =
        std::regex_replace(test::read_file(rules_dir() / "brisel-node.rules.yml"),
                           std::regex(R"(for: \d+[smh])"), "for: 2s");
    ASSERT_NE(rules.find("for: 2s"), std::string::npos);
    std::ofstream(dir_ / "rules.yml") << rules;
    std::string targets;
    for (const Node& n : nodes_) targets += (targets.empty() ? "'" : ", '") + n.target() + "'";
    std::ofstream(dir_ / "prometheus.yml") << "global:\n"
                                              "  scrape_interval: 1s\n"
                                              "  scrape_timeout: 1s\n"
                                              "  evaluation_interval: 1s\n"
                                              "rule_files: ['"
                                           << (dir_ / "rules.yml").string()
                                           << "']\n"
                                              "scrape_configs:\n"
                                              "  - job_name: brisel-node\n"
                                              "    static_configs:\n"
                                              "      - targets: ["
                                           << targets << "]\n";
    prom_port_ = test::free_port();
    prometheus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            kPrometheus, "--config.file=" + (dir_ / "prometheus.yml").string(),
            "--storage.tsdb.path=" + (dir_ / "tsdb").string(),
            "--web.listen-address=127.0.0.1:" + std::to_string(prom_port_),
            "--web.console.templates=" + (rules_dir() / "consoles").string(),
            "--web.console.libraries=" + (rules_dir() / "console_libraries").string()},
        std::map<std::string, std::string>{}, merged());
    ASSERT_TRUE(eventually([&] { return !http_get(prom_port_, "/-/ready").empty(); }, 20s, 100ms))
        << prometheus_->all();
  }

  // The result of an instant query: one value per series, keyed by the
  // value of `label` (empty for none).
  std::map<std::string, double> query(const std::string& expr, const std::string& label = "") {
    std::map<std::string, double> out;
    const std::string body = http_get(prom_port_, "/api/v1/query?query=" + url_encode(expr));
    if (body.empty()) return out;
    const json::value v = json::parse(body);
    for (const json::value& r : v.at("data").at("result").as_array()) {
      const json::object& metric = r.at("metric").as_object();
      const std::string key = label.empty() || !metric.contains(label)
                                  ? ""
                                  : json::value_to<std::string>(metric.at(label));
      out[key] = std::stod(json::value_to<std::string>(r.at("value").as_array().at(1)));
    }
    return out;
  }

  // The fleet as the nodes count themselves.
  Figures from_nodes() const {
    Figures f;
    static const std::regex kState(R"re(^brisel_node_state\{state="(\w+)"\}$)re");
    static const std::regex kPaused(R"re(^brisel_node_paused\{reason="(\w+)"\}$)re");
    for (const Node& n : nodes_) {
      const auto m = n.metrics();
      if (m.empty()) continue;
      f.up += 1;
      for (const auto& [k, v] : m) {
        std::smatch x;
        if (k.starts_with("brisel_node_relayed_bytes_total{")) f.bytes += v;
        if (std::regex_match(k, x, kState)) f.by_state[x[1]] += v;
        if (std::regex_match(k, x, kPaused)) f.by_reason[x[1]] += v;
      }
    }
    f.online = f.by_state["online"];
    return f;
  }

  // The fleet as the recording rules count it.
  Figures from_prometheus() {
    Figures f;
    f.up = query("fleet:brisel_node_up:sum")[""];
    f.online = query("fleet:brisel_node_online:sum")[""];
    f.bytes = query("fleet:brisel_node_relayed_bytes:sum")[""];
    f.by_state = query("fleet:brisel_node_state:sum", "state");
    f.by_reason = query("fleet:brisel_node_paused:sum", "reason");
    return f;
  }

  // The firing alerts named `name`, by their instance.
  std::vector<std::string> firing(const std::string& name) {
    std::vector<std::string> out;
    const std::string body = http_get(prom_port_, "/api/v1/alerts");
    if (body.empty()) return out;
    const json::value v = json::parse(body);
    for (const json::value& a : v.at("data").at("alerts").as_array()) {
      const json::object& labels = a.at("labels").as_object();
      if (labels.at("alertname").as_string() == name && a.at("state").as_string() == "firing") {
        out.push_back(json::value_to<std::string>(labels.at("instance")));
      }
    }
    return out;
  }

  test::TempDir dir_;
  std::vector<Node> nodes_;
  std::unique_ptr<ChildProcess> prometheus_;
  std::uint16_t prom_port_ = 0;
};

// Moves `n` bytes each way through one relay of `node`.
bool echo(const Node& node, std::size_t n) {
  Target target(kPublic, Behaviour::kEcho);
  const int fd = test::proxy_client(node.proxy_port,
                                    std::string(kPublic) + ":" + std::to_string(target.port()));
  if (fd < 0) return false;
  const bool ok = test::echo_round(fd, n);
  ::close(fd);
  return ok;
}

TEST_F(Fleet, PrometheusTotalsConsoleAndNodeDownAlert) {
  const std::string token = std::string(build::kTokenPrefix) + "fleetfleetfleetfleet0";
  // The second node has a cap (too high to slow anything here); the third
  // node's quota (400 kB a period) is reached below.
  for (const char* extra : {"", R"(,"capUpMbps":100)", R"(,"quotaGB":0.0004)"}) {
    start_node(R"({"token":")" + token + std::to_string(nodes_.size()) + "\"" + extra + "}");
  }
  for (const Node& n : nodes_) {
    ASSERT_TRUE(eventually([&] { return online(n); }, 15s, 50ms)) << n.process->all();
  }
  ASSERT_NO_FATAL_FAILURE(start_prometheus());
  // Every node scraped once before any traffic, so that rates have a start.
  ASSERT_TRUE(eventually([&] { return query("fleet:brisel_node_up:sum")[""] == 3; }, 15s, 200ms))
      << prometheus_->all();

  ASSERT_TRUE(echo(nodes_[0], 100'000));
  ASSERT_TRUE(echo(nodes_[1], 200'000));
  ASSERT_TRUE(echo(nodes_[2], 100'000));
  {
    // Pushes the third node past its quota and keeps the connection open
    // until it pauses: the hub session ends under the client's feet, which
    // is why nothing is asserted about the sends.
    Target sink(kPublic, Behaviour::kSink);
    const int fd = test::proxy_client(nodes_[2].proxy_port,
                                      std::string(kPublic) + ":" + std::to_string(sink.port()));
    ASSERT_GE(fd, 0);
    test::set_io_timeouts(fd, 1s);
    const std::vector<char> chunk(std::size_t{64} * 1024, 's');
    for (int i = 0; i < 16; ++i) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    }
    const bool paused = eventually(
        [&] { return nodes_[2].metrics()[R"(brisel_node_paused{reason="quota"})"] == 1; }, 15s,
        50ms);
    ::close(fd);
    ASSERT_TRUE(paused) << "the sink got " << sink.received() << "\n" << nodes_[2].process->all();
  }
  // Nothing moves any more; every node's relays have ended.
  ASSERT_TRUE(eventually(
      [&] {
        for (const Node& n : nodes_) {
          if (n.metrics()["brisel_node_active_relays"] != 0) return false;
        }
        return true;
      },
      10s, 50ms));

  const Figures nodes = from_nodes();
  EXPECT_EQ(nodes.up, 3);
  EXPECT_EQ(nodes.online, 2) << nodes;
  EXPECT_EQ(nodes.by_reason.at("quota"), 1) << nodes;
  EXPECT_EQ(nodes_[0].metrics()[R"(brisel_node_relayed_bytes_total{direction="to_hub"})"], 100'000);
  EXPECT_EQ(nodes_[1].metrics()[R"(brisel_node_relayed_bytes_total{direction="from_hub"})"],
            200'000);
  EXPECT_EQ(nodes_[1].metrics()[R"(brisel_node_cap_bytes_per_second{direction="to_hub"})"],
            12'500'000);
  EXPECT_EQ(nodes_[1].metrics()[R"(brisel_node_cap_bytes_per_second{direction="from_hub"})"], 0);
  const auto quota = nodes_[2].metrics();
  EXPECT_EQ(quota.at("brisel_node_quota_bytes"), 400'000);
  EXPECT_GE(quota.at("brisel_node_quota_used_bytes"), 400'000);
  // A scrape and an evaluation later, Prometheus's fleet is the nodes' fleet.
  Figures seen;
  EXPECT_TRUE(eventually([&] { return (seen = from_prometheus()) == nodes; }, 15s, 200ms))
      << "Prometheus: " << seen << "\nnodes:      " << nodes;
  EXPECT_GT(query("fleet:brisel_node_relayed_bytes:rate5m")[""], 0);
  const auto rates = query("instance:brisel_node_relayed_bytes:rate5m", "instance");
  for (const Node& n : nodes_) {
    EXPECT_GT(rates.contains(n.target()) ? rates.at(n.target()) : 0, 0) << n.target();
  }
  EXPECT_EQ(query("instance:brisel_node_quota_used:ratio", "instance").size(), 1u);

  // The console, as Prometheus serves it: a row per node, in its state.
  const std::string console = http_get(prom_port_, "/consoles/brisel-fleet.html");
  ASSERT_FALSE(console.empty());
  const std::array<std::string, 3> states{"online", "online", "paused: quota"};
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const auto row = console.find("data-instance=\"" + nodes_[i].target() + "\"");
    ASSERT_NE(row, std::string::npos) << console;
    const std::string cells = console.substr(row, console.find("</tr>", row) - row);
    EXPECT_NE(cells.find(">" + states[i] + "<"), std::string::npos) << cells;
  }
  EXPECT_NE(console.find("paused: quota"), std::string::npos);
  {
    const fs::path shots = fs::path(BRISEL_SOURCE_DIR) / "artifacts" / "fleet";
    fs::create_directories(shots);
    fs::remove(shots / "console.png");
    ChildProcess chromium(
        {kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
         "--user-data-dir=" + (dir_ / "chromium").string(), "--window-size=1100,560",
         "--screenshot=" + (shots / "console.png").string(),
         "http://127.0.0.1:" + std::to_string(prom_port_) + "/consoles/brisel-fleet.html"},
        {}, merged());
    EXPECT_EQ(chromium.wait_exit(30s), 0) << chromium.all();
    EXPECT_TRUE(fs::exists(shots / "console.png"));
  }

  // The first node killed: its target goes down, and the alert fires for it
  // alone once its (shrunk) `for:` has passed.
  EXPECT_TRUE(firing("BriselNodeDown").empty());
  nodes_[0].process->signal(SIGKILL);
  ASSERT_TRUE(nodes_[0].process->wait_exit(5s));
  std::vector<std::string> down;
  EXPECT_TRUE(eventually([&] { return !(down = firing("BriselNodeDown")).empty(); }, 15s, 200ms));
  EXPECT_EQ(down, std::vector<std::string>{nodes_[0].target()});
  EXPECT_EQ(query("fleet:brisel_node_up:sum")[""], 2);
  const std::string after = http_get(prom_port_, "/consoles/brisel-fleet.html");
  const auto row = after.find("data-instance=\"" + nodes_[0].target() + "\"");
  ASSERT_NE(row, std::string::npos) << after;
  EXPECT_NE(after.substr(row, after.find("</tr>", row) - row).find(">down<"), std::string::npos)
      << after;
}

}  // namespace
}  // namespace brisel
