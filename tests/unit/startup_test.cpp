// Start-up pieces: the command line, the configuration folder, the secret.
#include "app/startup.hpp"

#include "app/owner_command.hpp"
#include "app/page.hpp"

#include "control/http_server.hpp"
#include "host/config_folder.hpp"
#include "host/single_instance.hpp"
#include "support/test_files.hpp"
#include "util/build_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>

namespace brisel::app {
namespace {

TEST(CommandLine, Options) {
  struct Case {
    std::vector<std::string_view> args;
    bool background, after_update;
    std::string hub;
  };
  const std::vector<Case> cases = {
      {{}, false, false, ""},
      {{"--background"}, true, false, ""},
      {{"--after-update", "--background", "--background"}, true, true, ""},
      {{"--hub="}, false, false, ""},
      {{"--hub=x"}, false, false, "x"},
      {{"--hub=ws://a/", "--hub=ws://b/"}, false, false, "ws://b/"},
      {{"--hub=ws://a/", "--hub="}, false, false, "ws://a/"},
      {{"-psn_0_12345", "--background"}, true, false, ""},
  };
  for (const auto& c : cases) {
    const StartOptions o = parse_command_line(c.args);
    EXPECT_EQ(o.background, c.background);
    EXPECT_EQ(o.after_update, c.after_update);
    EXPECT_EQ(o.hub, c.hub);
    EXPECT_EQ(o.unknown, "");
  }
}

// A misspelt option is named, not ignored (the first one); "--help" is an
// option like any other.
TEST(CommandLine, UnknownOptionsAndHelp) {
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{"--Background"}, "--Background"},
      {{"-background", "--hub"}, "-background"},
      {{"--background=1"}, "--background=1"},
      {{"--hub", "--background"}, "--hub"},
      {{"setup", "status"}, "status"},
      {{"--config-dir"}, "--config-dir"},
      {{"-psn"}, "-psn"},
      {{""}, ""},
  };
  for (const auto& [args, unknown] : cases) {
    EXPECT_EQ(parse_command_line(args).unknown, unknown) << args[0];
  }
  // The first bare word is the command; the caller judges it.
  const StartOptions setup = parse_command_line(
      std::vector<std::string_view>{"--config-dir=/var/lib/x", "setup", "--accept-terms"});
  EXPECT_EQ(setup.command, "setup");
  EXPECT_EQ(setup.config_dir, "/var/lib/x");
  EXPECT_TRUE(setup.accept_terms);
  EXPECT_EQ(setup.unknown, "");
  EXPECT_TRUE(parse_command_line(std::vector<std::string_view>{"--help"}).help);
  EXPECT_TRUE(parse_command_line(std::vector<std::string_view>{"--background", "-h"}).help);
  EXPECT_NE(help_text().find("--status"), std::string_view::npos);
}

TEST(ConfigFolder, FromEnvironment) {
  using host::xdg_config_folder;
  EXPECT_EQ(xdg_config_folder("/x/cfg", "/home/u"), "/x/cfg/brisel-node");
  EXPECT_EQ(xdg_config_folder("relative", "/home/u"), "/home/u/.config/brisel-node");
  EXPECT_EQ(xdg_config_folder("", "/home/u"), "/home/u/.config/brisel-node");
  EXPECT_EQ(xdg_config_folder("", ""), "brisel-node");
  // macOS has no configuration home of that kind: only the home folder counts.
  EXPECT_EQ(host::macos_config_folder("/Users/u"),
            "/Users/u/Library/Application Support/brisel-node");
  EXPECT_EQ(host::macos_config_folder(""), "brisel-node");
}

TEST(ConfigFolder, CreatedWithPrivateModes) {
  const test::TempDir tmp("cfgdir");
  const auto base = tmp / "base";  // made by make_config_dir
  make_config_dir(base / "a" / "brisel-node");
  for (const auto& p : {base, base / "a", base / "a" / "brisel-node"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  make_config_dir(base / "a" / "brisel-node");  // already there: nothing happens
}

TEST(Secret, RandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string s = random_hex(16);
    EXPECT_TRUE(std::regex_match(s, std::regex("[0-9a-f]{32}"))) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(random_hex(0), "");
}

TEST(WaitPrevious, ReturnsOnceNoInstanceAnswersOrAfterItsPolls) {
  using namespace std::chrono_literals;
  const test::TempDir dir("waitprev");
  // Nobody there: at once.
  auto t0 = std::chrono::steady_clock::now();
  wait_previous(dir, 50, 20ms, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);

  // An instance that never goes away: all the polls, then on.
  std::error_code ec;
  auto server = control::HttpServer::listen(Timing{}, ec);
  ASSERT_TRUE(server);
  server->serve([](const control::HttpRequest&) { return control::HttpResponse{}; });
  ASSERT_FALSE(host::write_instance_file(dir, "http://127.0.0.1:" + std::to_string(server->port()) +
                                                  "/0123456789abcdef0123456789abcdef/"));
  t0 = std::chrono::steady_clock::now();
  wait_previous(dir, 5, 20ms, 200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  server->close();
}

TEST(Timing, EveryDurationHasItsNameAndScales) {
  // Every member but the poll count is a Duration, and each one has a name:
  // scaled() and set() then miss none.
  static_assert(sizeof(Timing) == (std::size(kTimingDurations) + 1) * sizeof(Duration));
  const Timing half = Timing{}.scaled(0.5);
  for (const auto& [name, member] : kTimingDurations) {
    EXPECT_EQ(half.*member * 2, Timing{}.*member) << name;
  }
  EXPECT_EQ(Timing{}.scaled(2).agent_pause, Timing{}.agent_pause) << "only shrinking";
  Timing t;
  EXPECT_TRUE(t.set("agent_pause", 5ms));
  EXPECT_EQ(t.agent_pause, 5ms);
  EXPECT_FALSE(t.set("no_such_limit", 5ms));
}

// The commands refuse in the page's own words: each text is the page's
// English one, the token's prefix where the page writes PREFIX.
TEST(OwnerCommand, RefusalsInThePagesWords) {
  const std::string_view page = page::html();
  for (const std::string_view code : {"bad_token", "consent_required", "rejected", "save_failed"}) {
    std::string text = refusal_text(code);
    ASSERT_FALSE(text.empty()) << code;
    if (const std::size_t at = text.find(build::kTokenPrefix); at != std::string::npos) {
      text.replace(at, build::kTokenPrefix.size(), "\" + PREFIX + \"");
    }
    EXPECT_NE(page.find(std::string(code) + ": \"" + text + "\""), std::string_view::npos)
        << code << ": " << text;
  }
  EXPECT_EQ(refusal_text("nonsense"), "");
  EXPECT_TRUE(is_owner_command("setup"));
  EXPECT_FALSE(is_owner_command("Setup"));
}

}  // namespace
}  // namespace brisel::app
