// The real brisel-node seen from outside, inside a network namespace of its
// own (in_netns.sh): the daily totals across a restart and a kill -9, the
// metrics endpoint against the snapshot (and promtool), a non-loopback
// metrics address refused at start, and "--status" with and without an
// instance.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/node_hub.hpp"
#include "support/relay_peers.hpp"
#include "util/build_settings.hpp"
#include "util/local_time.hpp"
#include "util/timing.hpp"

namespace brisel {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Behaviour;
using test::echo_round;
using test::eventually;
using test::free_port;
using test::proxy_client;
using test::read_file;
using test::Target;

using test::kPublic;
const std::string kToken = std::string(build::kTokenPrefix) + "observeobserveobserve01";

// What a program printed on stdout and stderr, and its exit status.
struct Ran {
  int status = -1;
  std::string out;
};

class Observe : public test::NodeHubTest<> {
 protected:
  Observe() : NodeHubTest("observe") {}

  void start_hub(const std::string& mode = "ok") { NodeHubTest::start_hub(0, mode); }

  std::map<std::string, std::string> env() const {
    auto e = node_env();
    // Days are saved every 200 ms here, not every minute.
    e["BRISEL_TEST_TIMING"] = "usage_save=200ms,history_bucket=1s";
    return e;
  }

  // The node, through a shell so that its standard error is read too.
  std::unique_ptr<test::ChildProcess> node_process(const std::string& args) {
    return std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" " + args + " 2>&1", BRISEL_NODE_EXE},
        env());
  }

  void start_node(const std::string& args = "") {
    node_ = node_process("--hub=" + hub_url_ + " " + args);
    await_page();
  }

  std::string get(const std::string& route) { return test::page_get(url_, route).body; }
  json::object state() { return json::parse(get("api/state")).as_object(); }
  std::string state_word() { return json::value_to<std::string>(state()["status"].at("state")); }

  // Today's bytes relayed, both ways, as the history answers.
  std::int64_t today_bytes() {
    const json::object h = json::parse(get("api/history")).as_object();
    const std::string today = json::value_to<std::string>(h.at("today"));
    for (const json::value& d : h.at("days").as_array()) {
      const json::array& a = d.as_array();
      if (a.at(0).as_string() == today) return a.at(1).as_int64() + a.at(2).as_int64();
    }
    return 0;
  }

  // Moves `n` bytes each way through one relay and waits for it to end.
  void transfer(std::size_t n) {
    Target echo(kPublic, Behaviour::kEcho);
    const int fd =
        proxy_client(proxy_port_, std::string(kPublic) + ":" + std::to_string(echo.port()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(echo_round(fd, n));
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return state()["status"].at("conns").as_int64() == 0; }));
  }

  Ran status(const std::string& args) { return run("--status " + args); }

  // The program with `args`, its output and errors together.
  Ran run(const std::string& args) {
    test::ChildProcess p(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" " + args + " 2>&1", BRISEL_NODE_EXE},
        env());
    Ran r;
    r.status = p.wait_exit(15s).value_or(-1);
    r.out = p.all();
    return r;
  }
};

// The day's total is in the usage file after an orderly end, and after a
// kill -9 that came once the save interval had passed.
TEST_F(Observe, DailyTotalsSurviveARestartAndAKill) {
  std::ofstream(config() / "app.json") << R"({"token":")" << kToken << R"("})";
  start_hub();
  start_node();
  ASSERT_TRUE(eventually([&] { return state_word() == "online"; }));
  transfer(300'000);
  EXPECT_EQ(today_bytes(), 600'000);
  node_->signal(SIGTERM);
  ASSERT_EQ(node_->wait_exit(15s), 0);

  start_node();
  EXPECT_EQ(today_bytes(), 600'000) << read_file(config() / "usage.json");
  ASSERT_TRUE(eventually([&] { return state_word() == "online"; }));
  transfer(100'000);
  EXPECT_EQ(today_bytes(), 800'000);
  // Saved within the interval (200 ms here); then killed without warning.
  const std::string today =
      local_time::format_date(local_time::civil(std::chrono::system_clock::now()).date);
  ASSERT_TRUE(eventually([&] {
    return read_file(config() / "usage.json")
               .find("{\"date\":\"" + today + "\",\"up\":400000,\"down\":400000}") !=
           std::string::npos;
  })) << read_file(config() / "usage.json");
  node_->signal(SIGKILL);
  ASSERT_TRUE(node_->wait_exit(5s));
  std::ofstream(config() / "instance.json", std::ios::trunc);  // a killed node leaves it behind

  start_node();
  EXPECT_EQ(today_bytes(), 800'000);
  // The quota's period, written to the same file, is still whole.
  const json::object usage = json::parse(read_file(config() / "usage.json")).as_object();
  EXPECT_EQ(usage.at("period").at("up").as_int64(), 400'000);
}

// After a known transfer and a refused stream, the metrics say what the
// snapshot says, and promtool accepts their text.
TEST_F(Observe, MetricsMatchTheSnapshot) {
  std::ofstream(config() / "app.json") << R"({"token":")" << kToken << R"("})";
  const std::uint16_t mport = free_port();
  start_hub();
  start_node("--metrics=127.0.0.1:" + std::to_string(mport));
  ASSERT_TRUE(eventually([&] { return state_word() == "online"; }));
  transfer(250'000);
  int refused = -1;
  const int fd = proxy_client(proxy_port_, "10.1.2.3:80", &refused);
  if (fd >= 0) ::close(fd);
  ASSERT_TRUE(eventually(
      [&] { return state()["diagnosis"].at("streams").at("refusedAddress").as_int64() == 1; }));

  const std::string host = "127.0.0.1:" + std::to_string(mport);
  const test::RawResponse m = test::raw_exchange(
      mport, "GET /metrics HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(m.status, 200);
  const json::object s = state();
  const auto metric = [&](const std::string& line) {
    std::smatch x;
    const std::regex re("\\n" + std::regex_replace(line, std::regex(R"([{}.])"), R"(\$&)") +
                        " ([0-9.e+]+)\\n");
    return std::regex_search(m.body, x, re) ? std::stod(x[1]) : -1.0;
  };
  const double up = metric(R"(brisel_node_relayed_bytes_total{direction="to_hub"})");
  const double down = metric(R"(brisel_node_relayed_bytes_total{direction="from_hub"})");
  EXPECT_EQ(up, 250'000);
  EXPECT_EQ(down, 250'000);
  EXPECT_EQ(up + down, static_cast<double>(s.at("status").at("sharedBytes").as_int64()));
  EXPECT_EQ(metric(R"(brisel_node_streams_total{outcome="opened"})"), 1);
  EXPECT_EQ(metric(R"(brisel_node_streams_total{outcome="refused_address"})"), 1);
  EXPECT_EQ(metric(R"(brisel_node_hub_sessions_total{outcome="established"})"),
            static_cast<double>(s.at("diagnosis").at("sessions").at("established").as_int64()));
  EXPECT_EQ(metric(R"(brisel_node_state{state="online"})"), 1);
  EXPECT_EQ(metric("brisel_node_active_relays"), 0);
  EXPECT_EQ(metric(R"(brisel_node_build_info{version=")" + std::string(build::kVersion) + "\"}"),
            1);
  EXPECT_GT(metric("brisel_node_uptime_seconds"), 0);
  // Counts only: neither the token nor the page's secret.
  EXPECT_EQ(m.body.find(kToken.substr(3)), std::string::npos);
  EXPECT_EQ(m.body.find(url_.prefix.substr(1, 32)), std::string::npos);

  const fs::path text = dir_ / "metrics.txt";
  std::ofstream(text) << m.body;
  Ran check;
  {
    test::ChildProcess p({"/bin/sh", "-c", "promtool check metrics < \"$0\" 2>&1", text.string()});
    check.status = p.wait_exit(30s).value_or(-1);
    check.out = p.all();
  }
  EXPECT_EQ(check.status, 0) << check.out << m.body;

  // Another Host (a page that rebinds its name to us) or path is not served.
  EXPECT_EQ(test::raw_exchange(mport, "GET /metrics HTTP/1.1\r\nHost: evil.example:" +
                                          std::to_string(mport) + "\r\nConnection: close\r\n\r\n")
                .status,
            404);
  EXPECT_EQ(
      test::raw_exchange(mport, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n")
          .status,
      404);
}

// A metrics address that is not loopback, from the command line or the
// settings, stops the start with a message and exit status 2.
TEST_F(Observe, NonLoopbackMetricsAddressIsRefusedAtStart) {
  struct Case {
    std::string settings;
    std::string args;
  };
  const Case cases[] = {
      {"{}", "--metrics=0.0.0.0:9464"},
      {"{}", "--metrics=11.22.33.44:9464"},
      {R"({"metrics":"[::]:9464"})", ""},
      {R"({"metrics":"127.0.0.1:1"})", "--metrics=192.168.0.1:1"},
  };
  for (const Case& c : cases) {
    std::ofstream(config() / "app.json", std::ios::trunc) << c.settings;
    auto p = node_process("--hub=ws://127.0.0.1:1/ " + c.args);
    EXPECT_EQ(p->wait_exit(15s), 2) << c.settings << " " << c.args;
    const std::string out = p->all();
    EXPECT_NE(out.find("metrics refused"), std::string::npos) << out;
    EXPECT_NE(out.find("not a loopback address"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(config() / "instance.json"));
  }
}

// "--help" and a misspelt option answer at once and start nothing (no
// instance file, no window: the display is unset anyway); macOS's process
// serial number is let through.
TEST_F(Observe, CommandLineAnswers) {
  const Ran help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: brisel-node", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"--hepl", "option \"--hepl"},
      {"--background --Status", "option \"--Status"},
      {"share", "command \"share"},
      {"setup --tokne", "option \"--tokne"}};
  for (const auto& [args, named] : refused) {
    const Ran r = run(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out, "brisel-node: unknown " + named + "\" (brisel-node --help lists them)\n")
        << args;
  }
  EXPECT_FALSE(std::filesystem::exists(instance()));
  const Ran psn = status("-psn_0_4711");
  EXPECT_EQ(psn.status, 2) << psn.out;
  EXPECT_EQ(psn.out, "Brisel Node is not running.\n");
}

// Every process's command line but `skip`'s, NULs as spaces: what "ps"
// shows anyone.
std::string all_command_lines(pid_t skip) {
  std::string all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    if (e.path().filename() == std::to_string(skip)) continue;
    std::string line = read_file(e.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    all += line + "\n";
  }
  return all;
}

// The program at a pseudo-terminal: what it wrote there, answering each
// prompt (the text it waits for) with its line.
struct AtTerminal {
  int status = -1;
  std::string screen;
};
AtTerminal at_terminal(const std::string& args, const std::map<std::string, std::string>& env,
                       const std::vector<std::pair<std::string, std::string>>& answers) {
  // Everything the child needs is made before the fork: the test has other
  // threads, and after a fork only async-signal-safe calls are sure to work.
  std::map<std::string, std::string> all_env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) {
      all_env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : env) all_env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : all_env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string script = "exec \"$0\" " + args;
  std::string sh = "sh", dash_c = "-c", exe = BRISEL_NODE_EXE;
  char* const argv[] = {sh.data(), dash_c.data(), script.data(), exe.data(), nullptr};

  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execve("/bin/sh", argv, envp.data());
    ::_exit(127);
  }
  AtTerminal t;
  std::size_t next = 0;
  const auto end = Clock::now() + 30s;
  char buf[512];
  while (Clock::now() < end) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the program ended
    t.screen.append(buf, static_cast<std::size_t>(n));
    if (next < answers.size() && t.screen.find(answers[next].first) != std::string::npos) {
      const std::string line = answers[next++].second + "\n";
      (void)::write(master, line.data(), line.size());
    }
  }
  ::close(master);
  int st = 0;
  if (::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) t.status = WEXITSTATUS(st);
  return t;
}

// "setup", "pause", "resume" and "forget": on the settings file with no node
// running, then through the running node; the token only ever on standard
// input, never on a command line, never echoed at a terminal.
TEST_F(Observe, OwnerCommandsWithoutABrowser) {
  const std::string other = std::string(build::kTokenPrefix) + "someoneelsesdevice0001";
  const fs::path token_file = config().parent_path() / "token";
  const auto with_token = [&](const std::string& token, const std::string& args) {
    std::ofstream(token_file) << token << "\n";
    return run(args + " < " + token_file.string());
  };
  const std::string bad_form = "That doesn't look like a device token. It starts with " +
                               std::string(build::kTokenPrefix) +
                               " — copy it again from Share & earn.\n";

  // No node runs: refusals change nothing; then the settings file.
  Ran r = with_token("brisel_abc", "setup --accept-terms");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, bad_form);
  r = with_token(kToken, "setup");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Please accept the terms first. (--accept-terms accepts them for a script)\n");
  r = run("pause < /dev/null");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("No device token is stored here"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(config() / "app.json"));

  r = with_token("  " + kToken + " \r", "setup --accept-terms");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("/operator-terms\nAccepted with --accept-terms.\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Brisel Node is not running"), std::string::npos) << r.out;
  EXPECT_EQ(fs::status(config() / "app.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  r = run("pause");
  EXPECT_EQ(r.status, 0) << r.out;
  json::object saved = json::parse(read_file(config() / "app.json")).as_object();
  EXPECT_EQ(saved["token"], kToken.c_str());
  EXPECT_EQ(saved["stopped"], true);

  // The node starts paused, as the file says; the commands now go to it.
  NodeHubTest::start_hub(0, "ok", {"--token=" + kToken});
  start_node();
  EXPECT_EQ(state_word(), "stopped");
  r = run("resume");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Sharing resumed.\n");
  ASSERT_TRUE(eventually([&] { return state_word() == "online"; }));
  r = run("pause");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(state_word(), "stopped");
  r = run("forget");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(state()["configured"].as_bool());

  // A token of the right form that the hub refuses: the page's words.
  r = with_token(other, "setup --accept-terms");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("This token was rejected — the device may have been removed."),
            std::string::npos)
      << r.out;

  // At a terminal: asked unseen, then the terms; no command line shows it.
  // Every process's command line, read again and again for as long as the
  // command runs (and once more after it ended).
  std::string command_lines;
  std::atomic<bool> ended{false};
  int scans = 0;
  std::thread ps([&] {
    for (bool last = false; !last; ++scans, std::this_thread::sleep_for(10ms)) {
      last = ended;
      command_lines += all_command_lines(hub_->pid());  // the hub's has the token it wants
    }
  });
  const AtTerminal t =
      at_terminal("setup", env(), {{"not shown as you type): ", kToken}, {"[y/N] ", "y"}});
  ended = true;
  ps.join();
  EXPECT_EQ(t.status, 0) << t.screen;
  EXPECT_EQ(t.screen.find(kToken), std::string::npos) << t.screen;
  EXPECT_NE(t.screen.find("Brisel Node is online, sharing."), std::string::npos) << t.screen;
  EXPECT_NE(command_lines.find(" setup"), std::string::npos)  // the scan saw it run
      << scans << " scans";
  EXPECT_EQ(command_lines.find(kToken), std::string::npos);
  EXPECT_EQ(state_word(), "online");
}

// "--status": 2 with no instance, 0 online, 1 running but not online; the
// JSON form is the snapshot.
TEST_F(Observe, StatusCommand) {
  Ran none = status("");
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "Brisel Node is not running.\n");
  none = status("--json");
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");

  std::ofstream(config() / "app.json") << R"({"token":")" << kToken << R"("})";
  start_hub();
  start_node();
  ASSERT_TRUE(eventually([&] { return state_word() == "online"; }));
  transfer(1'500'000);
  const Ran online = status("");
  EXPECT_EQ(online.status, 0) << online.out;
  EXPECT_NE(online.out.find(": online since "), std::string::npos) << online.out;
  EXPECT_NE(online.out.find("Shared this session: 3.0 MB"), std::string::npos) << online.out;
  EXPECT_NE(online.out.find("Streams: 1 opened, 0 refused"), std::string::npos) << online.out;
  EXPECT_NE(online.out.find("Diagnosis: Online and sharing."), std::string::npos) << online.out;
  EXPECT_NE(online.out.find((config() / "instance.json").string()), std::string::npos);
  EXPECT_EQ(online.out.find(url_.prefix), std::string::npos) << "the page's secret was printed";
  const Ran js = status("--json");
  EXPECT_EQ(js.status, 0);
  const json::object snap = json::parse(js.out).as_object();
  EXPECT_EQ(snap.at("status").at("sharedBytes").as_int64(), 3'000'000);
  EXPECT_EQ(snap.at("diagnosis").at("code").as_string(), "ok");

  // The hub goes away: the instance runs, but is not online.
  hub_.reset();
  ASSERT_TRUE(eventually([&] { return state_word() != "online"; }));
  const Ran offline = status("");
  EXPECT_EQ(offline.status, 1) << offline.out;
  EXPECT_NE(offline.out.find("Diagnosis: "), std::string::npos) << offline.out;

  node_->signal(SIGTERM);
  ASSERT_EQ(node_->wait_exit(15s), 0);
  EXPECT_EQ(status("").status, 2);
}

}  // namespace
}  // namespace brisel
