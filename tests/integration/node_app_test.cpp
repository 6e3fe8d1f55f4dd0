// The real brisel-node binary: start-up and the instance file, the proof a
// running instance gives, second starts, quitting, and a settings file that
// survives kill -9. Runs without a display, so the program runs without a
// window and says where its page is; a fake xdg-open on PATH records what the
// program would open in a browser.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "app/config.hpp"
#include "control/http_server.hpp"
#include "host/single_instance.hpp"
#include "support/child_process.hpp"
#include "support/loopback_http_server.hpp"
#include "support/node_programs.hpp"
#include "support/per_test_dir.hpp"
#include "support/raw_http.hpp"
#include "support/test_files.hpp"
#include "update/bundle_marker.hpp"
#include "update/installer.hpp"
#include "util/build_settings.hpp"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using test::PageUrl;
using test::parse_page_url;
using test::read_file;
using namespace std::chrono_literals;

class NodeApp : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    const fs::path opener = dir_ / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" << (dir_ / "opened").string()
                          << "\"\n";
    fs::permissions(opener, fs::perms::owner_all);
  }

  fs::path config() const { return dir_ / "config" / "brisel-node"; }
  fs::path instance() const { return config() / "instance.json"; }

  std::unique_ptr<test::ChildProcess> start(std::vector<std::string> args = {},
                                            const std::string& display = "",
                                            const std::string& exe = BRISEL_NODE_EXE) {
    args.insert(args.begin(), exe);
    args.push_back("--hub=ws://127.0.0.1:9/node/connect");
    const char* path = std::getenv("PATH");
    return std::make_unique<test::ChildProcess>(
        args, std::map<std::string, std::string>{
                  {"HOME", dir_.string()},
                  {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                  {"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                  {"DISPLAY", display},
                  {"WAYLAND_DISPLAY", ""}});
  }

  // The page URL once the instance file names one that answers.
  std::optional<PageUrl> wait_serving(std::chrono::milliseconds limit = 10s,
                                      const std::string& not_this = "") {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string named = test::instance_url_in(read_file(instance()));
      if (!named.empty() && named != not_this) {
        if (auto url = parse_page_url(named); url && ping(*url) == "ok") return url;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  static std::string ping(const PageUrl& u) { return test::page_get(u, "api/ping").body; }
  static test::RawResponse post(const PageUrl& u, const std::string& action,
                                const std::string& body) {
    return test::page_post(u, action, body);
  }
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "opened"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The browser was asked, once, to open the private page that forwards to
  // `page_url`; its command line holds no secret.
  void expect_page_opened(const std::string& page_url) {
    for (int i = 0; i < 250 && opened().empty(); ++i) std::this_thread::sleep_for(20ms);
    const fs::path page = config() / "open-page.html";
    ASSERT_EQ(opened(), std::vector<std::string>{page.string()});
    const auto url = parse_page_url(page_url);
    ASSERT_TRUE(url) << page_url;
    EXPECT_EQ(opened()[0].find(url->prefix.substr(1, 32)), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(page.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(read_file(page).find("content=\"0;url=" + page_url + "\""), std::string::npos)
        << read_file(page);
  }

  test::TempDir dir_ = test::per_test_dir("app");
};

TEST_F(NodeApp, StartsServesAndQuitsLeavingNoInstanceFile) {
  auto node = start();
  const auto url = wait_serving();
  ASSERT_TRUE(url) << read_file(instance());
  struct stat st {};
  ASSERT_EQ(::stat(instance().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(post(*url, "quit", "{}").body, "{\"ok\":true}\n");
  EXPECT_EQ(node->wait_exit(10s), 0);
  EXPECT_FALSE(fs::exists(instance()));
}

TEST_F(NodeApp, SecondStartHandsOverToTheFirstAndExits) {
  auto first = start();
  const auto url = wait_serving();
  ASSERT_TRUE(url);
  const std::string file = read_file(instance());
  const std::string page_url = "http://" + url->host() + url->prefix;

  // The first instance has no window here and refuses "show": the second
  // start opens its page in the browser instead.
  auto second = start();
  EXPECT_EQ(second->wait_exit(10s), 0);
  EXPECT_EQ(read_file(instance()), file);
  expect_page_opened(page_url);

  // In the background a second start just exits.
  auto third = start({"--background"});
  EXPECT_EQ(third->wait_exit(10s), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(opened().size(), 1u);
  EXPECT_EQ(read_file(instance()), file);

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(10s), 0);
  EXPECT_FALSE(fs::exists(instance()));
  EXPECT_FALSE(fs::exists(config() / "open-page.html"));
}

// Without a display (none named, or one that cannot be opened) the program
// runs without a window and prints one line: where its page's address is and
// how to reach the page over SSH, never the address's secret itself.
TEST_F(NodeApp, WithoutADisplayItSaysWhereThePageIs) {
  for (const std::string display : {"", ":9999"}) {
    SCOPED_TRACE("DISPLAY=" + display);
    auto node = start({}, display);
    const auto url = wait_serving();
    ASSERT_TRUE(url);
    const auto line = node->wait_line("brisel-node: ");
    ASSERT_TRUE(line) << node->all();
    EXPECT_NE(line->find(instance().string()), std::string::npos) << *line;
    const std::string port = std::to_string(url->port);
    const std::string forward = "ssh -N -L " + port + ":127.0.0.1:" + port;
    EXPECT_NE(line->find(forward), std::string::npos) << *line;
    EXPECT_EQ(line->find(url->prefix.substr(1, 32)), std::string::npos) << "no secret: " << *line;

    // Nothing to show: "show" says so.
    const test::RawResponse show = post(*url, "show", "{}");
    EXPECT_EQ(show.status, 503);
    EXPECT_EQ(show.body, "{\"error\":\"no_window\"}\n");
    EXPECT_EQ(post(*url, "quit", "{}").status, 200);
    EXPECT_EQ(node->wait_exit(10s), 0);
    EXPECT_EQ(node->all(), *line + "\n") << "one line, and nothing else";
    EXPECT_TRUE(opened().empty());
  }
}

TEST_F(NodeApp, InstanceThatRefusesShowIsOpenedInTheBrowser) {
  // Proves itself but refuses "api/show".
  constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
  std::error_code ec;
  auto fake = control::HttpServer::listen(Timing{}, ec);
  ASSERT_TRUE(fake);
  fake->serve([kSecret](const control::HttpRequest& r) {
    control::HttpResponse res;
    constexpr std::string_view kProof = "/api/instance?nonce=";
    if (r.target.starts_with(kProof)) {
      res.body = host::instance_proof(kSecret, r.target.substr(kProof.size()));
    } else {
      res.status = 403;
    }
    return res;
  });
  const std::string page =
      "http://127.0.0.1:" + std::to_string(fake->port()) + "/" + std::string(kSecret) + "/";
  fs::create_directories(config());
  std::ofstream(instance()) << "{\"URL\":\"" << page << "\"}";
  auto second = start();
  EXPECT_EQ(second->wait_exit(10s), 0);
  expect_page_opened(page);
  fake->close();
}

// A stale instance file whose port another program now holds, answering 200
// to anything: the program runs as the instance all the same, whether shown
// or in the background, and the other program never learns the secret.
TEST_F(NodeApp, StaleInstanceFileAnsweredByAnotherProgram) {
  test::LoopbackHttpServer impostor([](const test::LoopbackHttpServer::Seen&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
  const std::string stale =
      "http://127.0.0.1:" + std::to_string(impostor.port()) + "/" + std::string(kSecret) + "/";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--background"}}) {
    SCOPED_TRACE(args.empty() ? "shown" : "background");
    fs::create_directories(config());
    std::ofstream(instance(), std::ios::trunc) << "{\"url\":\"" << stale << "\"}";
    auto node = start(args);
    const auto url = wait_serving(10s, stale);
    if (!url) {
      ADD_FAILURE() << "not serving; exit status " << node->wait_exit(1s).value_or(-1);
      continue;
    }
    EXPECT_NE(url->port, impostor.port());
    EXPECT_EQ(post(*url, "quit", "{}").status, 200);
    EXPECT_EQ(node->wait_exit(10s), 0);
  }
  EXPECT_TRUE(opened().empty());
  for (const auto& seen : impostor.seen()) {
    EXPECT_EQ(seen.head.find(kSecret), std::string::npos) << seen.head;
  }
}

// A start that hands over to a running instance leaves what an update of that
// instance has set aside (its copy to roll back to) alone; only a start that
// runs clears what an earlier update left.
TEST_F(NodeApp, SecondStartLeavesARunningUpdateAlone) {
  const fs::path bundle = dir_ / "apps" / "brisel-node";
  fs::create_directories(bundle);
  fs::copy_file(BRISEL_NODE_EXE, bundle / "brisel-node");
  std::ofstream(bundle / "brisel-node.desktop") << "[Desktop Entry]\n";
  update::BundleMarker marker{std::string(update::kBundleName), std::string(build::kVersion), {}};
  std::ofstream(bundle / update::kBundleMarker) << update::marker_json(marker);
  marker.files = update::files_below(bundle);
  std::ofstream(bundle / update::kBundleMarker) << update::marker_json(marker);
  // An update's journal folder with its staged copy and no record yet: a
  // staging that never finished, for a start that runs.
  fs::path journal = bundle;
  journal += update::kJournalSuffix;
  const auto stage = [&] {
    fs::create_directories(journal / "bundle");
    std::ofstream(journal / "bundle" / "brisel-node") << "the version being staged";
  };
  stage();

  auto first = start({}, "", (bundle / "brisel-node").string());
  auto url = wait_serving();
  ASSERT_TRUE(url);
  // The first one runs, so it cleared what it found; an update under way
  // stages its copy again.
  EXPECT_FALSE(fs::exists(journal));
  stage();

  auto second = start({"--background"}, "", (bundle / "brisel-node").string());
  EXPECT_EQ(second->wait_exit(10s), 0);
  EXPECT_TRUE(fs::exists(journal / "bundle" / "brisel-node"));

  EXPECT_EQ(post(*url, "quit", "{}").status, 200);
  EXPECT_EQ(first->wait_exit(10s), 0);
  EXPECT_TRUE(fs::exists(journal / "bundle" / "brisel-node"));
}

// SIGTERM is taken from the very start: one that arrives while a new version
// waits for the previous one to go ends the process at once, in order.
TEST_F(NodeApp, SignalDuringTheWaitForThePreviousVersionEndsItAtOnce) {
  // A previous instance that keeps answering.
  std::error_code ec;
  auto previous = control::HttpServer::listen(Timing{}, ec);
  ASSERT_TRUE(previous);
  std::atomic<int> polls{0};
  previous->serve([&polls](const control::HttpRequest&) {
    ++polls;
    return control::HttpResponse{};
  });
  fs::create_directories(config());
  std::ofstream(instance()) << "{\"url\":\"http://127.0.0.1:" << previous->port()
                            << "/0123456789abcdef0123456789abcdef/\"}";
  auto node = start({"--after-update", "--background"});
  // Signalled once it is in the wait: a couple of its polls have arrived.
  for (int i = 0; i < 1000 && polls < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(polls, 2) << "the new version never polled the previous one";
  node->signal(SIGTERM);
  EXPECT_EQ(node->wait_exit(3s), 0) << "the signal waited for the end of the polls";
  previous->close();
}

TEST_F(NodeApp, StaleInstanceFileIsReplaced) {
  fs::create_directories(config());
  // A port nobody listens on: bind one, then let it go.
  std::uint16_t port = 0;
  {
    std::error_code ec;
    auto s = control::HttpServer::listen(Timing{}, ec);
    port = s->port();
  }
  const std::string stale = "{\"url\":\"http://127.0.0.1:" + std::to_string(port) +
                            "/0123456789abcdef0123456789abcdef/\"}";
  std::ofstream(instance()) << stale;
  auto node = start();
  const auto url = wait_serving(10s, "");
  ASSERT_TRUE(url);
  EXPECT_NE(read_file(instance()), stale);
  node->signal(SIGINT);
  EXPECT_EQ(node->wait_exit(10s), 0);
}

TEST_F(NodeApp, SettingsFileSurvivesKillDuringSaves) {
  fs::create_directories(config());
  std::ofstream(config() / "app.json") << R"({"token":"bn_keepme","stopped":true})";
  std::mt19937 rng(42);
  for (int round = 0; round < 5; ++round) {
    auto node = start();
    const auto url = wait_serving();
    ASSERT_TRUE(url);
    std::atomic<bool> stop{false};
    std::thread hammer([&] {
      for (int i = 0; !stop; ++i)
        post(*url, "update", i % 2 ? R"({"enabled":true})" : R"({"enabled":false})");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 150));
    node->signal(SIGKILL);
    node->wait_exit(5s);
    stop = true;
    hammer.join();
    const std::string text = read_file(config() / "app.json");
    app::Config cfg;
    ASSERT_FALSE(app::decode_config(text, cfg)) << text;
    EXPECT_EQ(cfg.token, "bn_keepme");
    EXPECT_TRUE(cfg.stopped);
    ASSERT_TRUE(cfg.auto_update.has_value()) << text;
    // A killed instance leaves its file behind; the next start probes it.
  }
}

}  // namespace
}  // namespace brisel
