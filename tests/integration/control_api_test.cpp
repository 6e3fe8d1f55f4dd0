// The control server and the application's API over real loopback HTTP: the
// Host and prefix checks, the POST guard, the answers' headers, the action
// bodies, and every action's effect on the settings file and the agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/app.hpp"
#include "control/answers.hpp"
#include "control/http_server.hpp"
#include "host/single_instance.hpp"
#include "support/fake_agent.hpp"
#include "support/manual_clock.hpp"
#include "support/per_test_dir.hpp"
#include "support/raw_http.hpp"
#include "util/build_settings.hpp"
#include "util/json.hpp"
#include "util/sizes.hpp"

namespace brisel::app {
namespace {

namespace fs = std::filesystem;
using test::AgentLog;
using test::FakeAgent;
using test::RawConnection;
using test::RawResponse;
using test::read_file;
using namespace std::chrono_literals;

const std::string kToken = std::string(build::kTokenPrefix) + "abcdefghijklmnopqrstuvwxyz0123";

class ControlApi : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "config");
    std::error_code ec;
    Timing t;
    t.control_header_read = 300ms;
    t.control_keepalive_idle = 300ms;
    t.quit_delay = 50ms;
    server_ = control::HttpServer::listen(t, ec);
    ASSERT_TRUE(server_) << ec.message();
    port_ = server_->port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    prefix_ = "/0123456789abcdef0123456789abcdef/";
  }

  void start_app(const std::string& settings = "") {
    if (!settings.empty()) std::ofstream(dir_ / "config" / "app.json") << settings;
    AppDeps deps;
    deps.make_agent = [this](const std::string& hub) -> std::shared_ptr<NodeAgent> {
      log_.add("make " + hub);
      return std::make_shared<FakeAgent>(&log_);
    };
    deps.login_item = {(dir_ / "autostart" / "brisel-node.desktop").string(),
                       "/usr/bin/brisel-node"};
    deps.open_browser = [this](const std::string& url) { opened_.push_back(url); };
    deps.timing.quit_delay = 50ms;
    deps.clock = &clock_;
    deps.shell = &signals_;
    deps.page = page_;
    deps.icon = "\x89PNG";
    app_ = std::make_unique<App>(dir_ / "config", "ws://127.0.0.1:9/node/connect", host_, prefix_,
                                 std::move(deps));
    // As the program serves it: the page's checks before any body is read.
    server_->serve([this](const control::HttpRequest& r) { return app_->serve(r); },
                   [this](const control::HttpRequest& head) { return app_->admit(head); });
    log_.take();
  }

  void TearDown() override {
    if (server_) server_->close();
    app_.reset();
  }

  RawResponse request(std::string_view method, std::string_view path, std::string_view body = "",
                      std::string_view extra = "X-Brisel: 1\r\n", std::string host = "") {
    std::string req = std::string(method) + " " + std::string(path) +
                      " HTTP/1.1\r\nHost: " + (host.empty() ? host_ : host) + "\r\n" +
                      std::string(extra);
    if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    return test::raw_exchange(port_, req, method == "HEAD");
  }
  RawResponse post(std::string_view action, std::string_view body) {
    return request("POST", prefix_ + "api/" + std::string(action), body);
  }
  std::string settings() { return read_file(dir_ / "config" / "app.json"); }

  std::string page_ = "<html>page</html>";
  test::TempDir dir_ = test::per_test_dir("control");
  std::unique_ptr<control::HttpServer> server_;
  test::ManualClock clock_;
  desktop::ShellSignals signals_;
  std::unique_ptr<App> app_;
  std::uint16_t port_ = 0;
  std::string host_;
  std::string prefix_;
  AgentLog log_;
  std::vector<std::string> opened_;
};

void expect_security_headers(const RawResponse& r) {
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("Content-Security-Policy")->size(), 170u);
}

// No cross-origin header, and every header with one value.
void expect_no_cors(const RawResponse& r) {
  for (std::size_t i = 0; i < r.headers.size(); ++i) {
    const std::string& k = r.headers[i].first;
    EXPECT_FALSE(k.size() >= 7 && strncasecmp(k.c_str(), "Access-", 7) == 0) << k;
    for (std::size_t j = i + 1; j < r.headers.size(); ++j) {
      EXPECT_NE(strcasecmp(k.c_str(), r.headers[j].first.c_str()), 0) << k << " sent twice";
    }
  }
}

TEST_F(ControlApi, HostAndPrefixAreCheckedExactly) {
  start_app();
  struct Case {
    std::string method, path, host;
    int status;
    std::string body;
  };
  const std::string port = std::to_string(port_);
  const std::vector<Case> cases = {
      {"GET", prefix_, host_, 200, "<html>page</html>"},
      {"GET", prefix_ + "?lang=tr", host_, 200, "<html>page</html>"},
      {"GET", "http://" + host_ + prefix_, host_, 200, "<html>page</html>"},
      {"GET", "/%30123456789abcdef0123456789abcdef/", host_, 200, "<html>page</html>"},
      {"GET", prefix_ + "api%2Fping", host_, 200, "ok"},
      {"GET", prefix_, "localhost:" + port, 404, "404 page not found\n"},
      {"GET", prefix_, "127.0.0.1", 404, "404 page not found\n"},
      {"GET", prefix_, "127.0.0.1:" + port + ".", 404, "404 page not found\n"},
      {"GET", prefix_, "127.0.0.1:0" + port, 404, "404 page not found\n"},
      {"GET", prefix_.substr(0, prefix_.size() - 1), host_, 404, "404 page not found\n"},
      {"GET", "/", host_, 404, "404 page not found\n"},
      {"GET", "/0123456789ABCDEF0123456789abcdef/", host_, 404, "404 page not found\n"},
      {"GET", prefix_ + "%zz", host_, 404, "404 page not found\n"},
      {"GET", prefix_ + "nothing", host_, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " Host: " + c.host);
    const RawResponse r = request(c.method, c.path, "", "", c.host);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    expect_no_cors(r);
    if (c.status == 404) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
  }
  // Before the prefix has matched, a refusal says nothing more.
  EXPECT_FALSE(request("GET", "/", "", "").header("Content-Security-Policy"));
  // No Host header at all (HTTP/1.0).
  EXPECT_EQ(test::raw_exchange(port_, "GET " + prefix_ + " HTTP/1.0\r\n\r\n").status, 404);
}

TEST_F(ControlApi, RoutesMethodsAndThePostGuard) {
  start_app();
  struct Case {
    std::string method, route, extra;
    int status;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {"GET", "", "", 200, "text/html; charset=utf-8"},
      {"GET", "icon.png", "", 200, "image/png"},
      {"POST", "icon.png", "X-Brisel: 1\r\n", 200, "image/png"},
      {"POST", "icon.png", "", 403, "text/plain; charset=utf-8"},
      {"GET", "api/ping", "", 200, "text/plain; charset=utf-8"},
      {"DELETE", "api/ping", "", 200, "text/plain; charset=utf-8"},
      {"POST", "api/ping", "x-brisel: 1\r\n", 200, "text/plain; charset=utf-8"},
      {"POST", "api/ping", "X-Brisel: true\r\n", 403, "text/plain; charset=utf-8"},
      {"POST", "api/ping", "X-Brisel: 01\r\n", 403, "text/plain; charset=utf-8"},
      {"POST", "api/ping", "X-Brisel: \r\n", 403, "text/plain; charset=utf-8"},
      {"POST", "api/ping", "X-Brisel: 2\r\nX-Brisel: 1\r\n", 403, "text/plain; charset=utf-8"},
      {"GET", "api/state", "", 200, "application/json"},
      {"POST", "api/state", "X-Brisel: 1\r\n", 404, "text/plain; charset=utf-8"},
      {"HEAD", "api/state", "", 404, "text/plain; charset=utf-8"},
      {"HEAD", "", "", 404, "text/plain; charset=utf-8"},
      {"OPTIONS", "api/setup", "Origin: http://evil.example\r\n", 404, "text/plain; charset=utf-8"},
      {"get", "", "", 404, "text/plain; charset=utf-8"},
      {"POST", "", "X-Brisel: 1\r\n", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route + " " + c.extra);
    const RawResponse r =
        request(c.method, prefix_ + c.route, c.method == "POST" ? "{}" : "", c.extra);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    expect_security_headers(r);
    expect_no_cors(r);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n");
    }
  }
  EXPECT_EQ(request("GET", prefix_ + "api/ping").body, "ok");
  EXPECT_EQ(request("HEAD", prefix_ + "icon.png").header("Content-Length"), "4");
}

// The one answer outside the secret path: the proof that this is the
// instance its file names, behind the exact Host check.
TEST_F(ControlApi, InstanceProofOutsideThePrefix) {
  start_app();
  const std::string secret = prefix_.substr(1, 32);
  const std::string nonce = "00112233445566778899aabbccddeeff";
  const RawResponse good = request("GET", "/api/instance?nonce=" + nonce, "", "");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, host::instance_proof(secret, nonce));
  EXPECT_TRUE(host::check_instance_proof(secret, nonce, good.body));
  EXPECT_EQ(good.header("Content-Type"), "text/plain; charset=utf-8");
  expect_security_headers(good);
  expect_no_cors(good);
  EXPECT_EQ(request("GET", "/api/instance?x=1&nonce=" + nonce + "&y", "", "").body, good.body);

  struct Case {
    std::string method, target, host;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/instance?nonce=" + nonce, "localhost:" + std::to_string(port_), 404},
      {"GET", "/api/instance?nonce=" + nonce, "127.0.0.1", 404},
      {"POST", "/api/instance?nonce=" + nonce, host_, 404},
      {"HEAD", "/api/instance?nonce=" + nonce, host_, 404},
      {"GET", prefix_ + "api/instance?nonce=" + nonce, host_, 404},
      {"GET", "/api/instance", host_, 400},
      {"GET", "/api/instance?nonce=", host_, 400},
      {"GET", "/api/instance?nonce=0011", host_, 400},
      {"GET", "/api/instance?nonce=" + std::string(32, 'A'), host_, 400},
      {"GET", "/api/instance?nonce=" + std::string(32, 'g'), host_, 400},
      {"GET", "/api/instance?nonce=" + std::string(129, 'a'), host_, 400},
      {"GET", "/api/instance?nonces=" + nonce, host_, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " Host: " + c.host);
    const RawResponse r = request(c.method, c.target, "", "X-Brisel: 1\r\n", c.host);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.find(secret), std::string::npos);
  }
}

// A shell with nothing to show (no display, or no window could be made).
class NoWindowShell final : public desktop::Shell {
 public:
  void run(desktop::ShellSignals& /*signals*/, bool /*shown*/) override {}
  bool can_show() const override { return false; }
};

// The page's view of itself, sent when the page is hidden, comes back inside
// every later load of the page: escaped, so that no text in it can end the
// data block; refused (and the last one kept) when it is no JSON object or
// too long.
TEST_F(ControlApi, PageViewComesBackInsideThePage) {
  page_ = std::string("<html>") + std::string(app::kPageViewSlot) + "<p>" +
          std::string(app::kPageViewSlot) + "</html>";
  start_app();
  auto page = [&] { return request("GET", prefix_ + "?view=1").body; };
  EXPECT_EQ(page(), page_) << "nothing kept yet";

  const std::string view = R"({"scroll":120,"cap":"</script><script>alert(1)</script>&"})";
  EXPECT_EQ(post("view", view).body, "{\"ok\":true}\n");
  const std::string slot(app::kPageViewSlot);
  const std::string filled = slot.substr(0, slot.size() - 13) + json::quote(view) + "</script>";
  EXPECT_EQ(page(), "<html>" + filled + "<p>" + slot + "</html>") << "the first slot only";
  EXPECT_EQ(page().find("</script><script>"), std::string::npos);
  EXPECT_EQ(request("GET", prefix_).body, page_) << "only the window's page gets it back";

  const std::string too_long = R"({"a":")" + std::string(sizes::kMaxPageView, 'x') + R"("})";
  for (const std::string& bad : {std::string("[]"), std::string("\"text\""), std::string("null"),
                                 std::string("{"), too_long}) {
    SCOPED_TRACE(bad.substr(0, 20));
    EXPECT_EQ(post("view", bad).status, 400);
  }
  EXPECT_NE(page().find(json::quote(view)), std::string::npos) << "the last good view stays";
  // Members other actions read mean nothing here.
  EXPECT_EQ(post("view", R"({"run":"yes","token":1})").status, 200);
  EXPECT_NE(page().find(json::quote(R"({"run":"yes","token":1})")), std::string::npos);
}

TEST_F(ControlApi, ShowWithNothingToShowIsRefused) {
  start_app();
  NoWindowShell no_window;
  signals_.follow(&no_window);
  const RawResponse r = post("show", "{}");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"no_window\"}\n");
  EXPECT_EQ(signals_.wait(10ms), desktop::ShellSignals::Signal::kNone);
  signals_.follow(nullptr);
  EXPECT_EQ(post("show", "{}").status, 200);
  EXPECT_EQ(signals_.wait(1s), desktop::ShellSignals::Signal::kShow);
}

TEST_F(ControlApi, ActionBodies) {
  start_app();
  struct Case {
    std::string action, body;
    int status;
    std::string answer;  // the body, or a JSON member that must be in it
  };
  const std::string junk(5000, ' ');
  const std::vector<Case> cases = {
      {"nosuch", "{}", 404, "404 page not found\n"},
      {"nosuch", "", 400, "{\"error\":\"bad_request\"}\n"},
      {"show", "", 400, "{\"error\":\"bad_request\"}\n"},
      {"show", "{", 400, "{\"error\":\"bad_request\"}\n"},
      {"show", "[]", 400, "{\"error\":\"bad_request\"}\n"},
      {"show", "{\"run\":\"yes\"}", 400, "{\"error\":\"bad_request\"}\n"},
      {"show", "{\"token\":1}", 400, "{\"error\":\"bad_request\"}\n"},
      {"show", "{\"URL\":false}", 400, "{\"error\":\"bad_request\"}\n"},
      {"show", junk + "{}", 400, "{\"error\":\"bad_request\"}\n"},
      {"show", "{\"x\":\"" + std::string(5000, 'a') + "\"}", 400, "{\"error\":\"bad_request\"}\n"},
      {"show", "{} trailing", 200, "{\"ok\":true}\n"},
      {"show", "{}" + junk, 200, "{\"ok\":true}\n"},
      {"show", "null", 200, "{\"ok\":true}\n"},
      {"show", "{\"other\":[1,{\"a\":null}],\"token\":null}", 200, "{\"ok\":true}\n"},
      {"Show", "{}", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.body.substr(0, 40));
    const RawResponse r = post(c.action, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    if (c.status == 400) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }
}

TEST_F(ControlApi, ExpectContinueAndKeepAlive) {
  start_app();
  RawConnection c(port_);
  ASSERT_TRUE(c.send("POST " + prefix_ + "api/show HTTP/1.1\r\nHost: " + host_ +
                     "\r\nX-Brisel: 1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  ASSERT_TRUE(c.send("{}"));
  EXPECT_EQ(c.read().body, "{\"ok\":true}\n");
  ASSERT_TRUE(c.send("GET " + prefix_ + "api/ping HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n"));
  EXPECT_EQ(c.read().body, "ok");
  // An idle connection ends after the keep-alive limit.
  EXPECT_TRUE(c.closed_within(3s));
}

TEST_F(ControlApi, SilentClientIsDisconnected) {
  start_app();
  RawConnection c(port_);
  ASSERT_TRUE(c.send("GET " + prefix_ + " HTTP/1.1\r\nHost: "));
  EXPECT_TRUE(c.closed_within(3s));
}

TEST_F(ControlApi, SetupChecksTheTokenThenTheConsentAndReplacesTheAgent) {
  start_app(R"({"autoUpdate":false,"stopped":true})");
  const std::string p(build::kTokenPrefix);
  struct Case {
    std::string token;
    bool accept;
    std::string error;
  };
  const std::vector<Case> bad = {
      {p + std::string(19, 'a'), true, "bad_token"},
      {p + std::string(101, 'a'), true, "bad_token"},
      {p + std::string(19, 'a') + ".", true, "bad_token"},
      {p + std::string(19, 'a') + "+", true, "bad_token"},
      {"xx_" + std::string(20, 'a'), true, "bad_token"},
      {p + std::string(19, 'a'), false, "bad_token"},
      {"", false, "bad_token"},
      {p + std::string(20, 'a'), false, "consent_required"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.token);
    const std::string body =
        "{\"token\":\"" + c.token + "\",\"accept\":" + (c.accept ? "true" : "false") + "}";
    EXPECT_EQ(post("setup", body).body, "{\"error\":\"" + c.error + "\"}\n");
  }
  EXPECT_EQ(settings(), R"({"autoUpdate":false,"stopped":true})");
  EXPECT_TRUE(log_.take().empty());

  for (const std::string& tok : {p + std::string(20, 'a'), p + std::string(100, '-')}) {
    const RawResponse r = post("setup", "{\"Token\":\" \\n" + tok + "\\t \",\"accept\":true}");
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body,
                ::testing::StartsWith("{\"version\":\"" + std::string(build::kVersion) +
                                      "\",\"configured\":true,\"tokenHint\":\"" + tok.substr(0, 7) +
                                      "\xE2\x80\xA6\",\"running\":true"));
    // The token is stored trimmed; automatic updates are on again.
    EXPECT_EQ(settings(), "{\"token\":\"" + tok + "\",\"consentAt\":\"2026-12-14T12:50:19Z\"}");
    EXPECT_EQ(log_.take(), (std::vector<std::string>{"stop", "make ws://127.0.0.1:9/node/connect",
                                                     "start " + tok}));
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "config" / "app.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ControlApi, RunNeedsATokenAndRemembersTheChoice) {
  start_app(R"({"autoUpdate":false})");
  EXPECT_EQ(post("run", R"({"run":true})").body, "{\"error\":\"not_configured\"}\n");
  EXPECT_EQ(settings(), R"({"autoUpdate":false})");
  EXPECT_TRUE(log_.take().empty());

  ASSERT_EQ(post("setup", "{\"token\":\"" + kToken + "\",\"accept\":true}").status, 200);
  log_.take();
  RawResponse r = post("run", R"({"run":false})");
  EXPECT_THAT(r.body, ::testing::HasSubstr("\"running\":false,\"status\":{\"state\":\"stopped\""));
  EXPECT_THAT(settings(), ::testing::EndsWith(",\"stopped\":true}"));
  EXPECT_EQ(log_.take(), std::vector<std::string>{"stop"});
  r = post("run", R"({"run":true})");
  EXPECT_THAT(r.body, ::testing::HasSubstr("\"running\":true"));
  EXPECT_THAT(settings(), ::testing::Not(::testing::HasSubstr("stopped")));
  EXPECT_EQ(log_.take(), std::vector<std::string>{"start " + kToken});
}

TEST_F(ControlApi, ForgetKeepsOnlyTheUpdateChoiceAndTurnsStartAtLoginOff) {
  start_app("{\"token\":\"" + kToken + "\",\"consentAt\":\"x\",\"autoUpdate\":false}");
  ASSERT_THAT(post("autostart", R"({"enabled":true})").body,
              ::testing::HasSubstr("\"autostart\":{\"supported\":true,\"enabled\":true}"));
  EXPECT_TRUE(fs::exists(dir_ / "autostart" / "brisel-node.desktop"));
  log_.take();

  const RawResponse r = post("forget", "{}");
  EXPECT_THAT(r.body, ::testing::StartsWith("{\"version\":\"" + std::string(build::kVersion) +
                                            "\",\"configured\":false,\"running\":false,"));
  EXPECT_THAT(r.body, ::testing::HasSubstr("\"autostart\":{\"supported\":true,\"enabled\":false}"));
  EXPECT_THAT(r.body, ::testing::HasSubstr("\"update\":{\"auto\":false,"));
  EXPECT_EQ(settings(), R"({"autoUpdate":false})");
  EXPECT_FALSE(fs::exists(dir_ / "autostart" / "brisel-node.desktop"));
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"stop", "make ws://127.0.0.1:9/node/connect"}));

  // With updates on, forgetting leaves an empty record.
  ASSERT_EQ(post("update", R"({"enabled":true})").status, 200);
  post("forget", "{}");
  EXPECT_EQ(settings(), R"({"autoUpdate":true})");
}

TEST_F(ControlApi, UpdateAutostartOpenShowAndQuit) {
  start_app();
  EXPECT_THAT(
      post("update", R"({"enabled":false})").body,
      ::testing::HasSubstr("\"update\":{\"auto\":false,\"supported\":false,\"status\":\"idle\"}"));
  EXPECT_EQ(settings(), R"({"autoUpdate":false})");
  EXPECT_THAT(post("updateCheck", "{}").body, ::testing::HasSubstr("\"status\":\"idle\""));

  // A login item that cannot be written: its folder is a file.
  std::ofstream(dir_ / "autostart") << "x";
  EXPECT_EQ(post("autostart", R"({"enabled":true})").body, "{\"error\":\"autostart_failed\"}\n");

  const std::string site = "https://" + std::string(build::kServiceHost);
  for (const std::string& bad :
       {"http://" + std::string(build::kServiceHost) + "/", site, site + ".evil.example/",
        std::string("https://evil.example/"), site + "@x/"}) {
    EXPECT_EQ(post("open", "{\"url\":\"" + bad + "\"}").body, "{\"error\":\"bad_url\"}\n") << bad;
  }
  EXPECT_EQ(post("open", "{\"url\":\"" + site + "/dashboard/share\"}").body, "{\"ok\":true}\n");
  EXPECT_EQ(opened_, std::vector<std::string>{site + "/dashboard/share"});

  EXPECT_EQ(post("show", "{}").status, 200);
  EXPECT_EQ(post("show", "{}").status, 200);
  using Signal = desktop::ShellSignals::Signal;
  EXPECT_EQ(signals_.wait(1s), Signal::kShow);
  EXPECT_EQ(signals_.wait(10ms), Signal::kNone);

  EXPECT_EQ(post("quit", "{}").body, "{\"ok\":true}\n");
  EXPECT_EQ(post("quit", "{}").body, "{\"ok\":true}\n");
  EXPECT_EQ(signals_.wait(10ms), Signal::kNone) << "the quit comes after its delay";
  clock_.advance(50ms);
  EXPECT_EQ(signals_.wait(5s), Signal::kQuit);
  EXPECT_EQ(signals_.wait(10ms), Signal::kQuit);
}

TEST_F(ControlApi, SnapshotTokenHintAndRunning) {
  const std::string p(build::kTokenPrefix);
  struct Case {
    std::string settings;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"{}", "\"configured\":false,\"running\":false,\"status\""},
      {"{\"token\":\"12345678\"}", "\"configured\":true,\"running\":true,\"status\""},
      {"{\"token\":\"123456789\"}",
       "\"configured\":true,\"tokenHint\":\"1234567\xE2\x80\xA6\",\"running\":true,"},
      {"{\"token\":\"12345678\",\"stopped\":true}", "\"configured\":true,\"running\":false,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    std::ofstream(dir_ / "config" / "app.json") << c.settings;
    AppDeps deps;
    deps.make_agent = [this](const std::string&) { return std::make_shared<FakeAgent>(&log_); };
    App a(dir_ / "config", "ws://h/", host_, prefix_, std::move(deps));
    const std::string s = a.state();
    EXPECT_THAT(s, ::testing::HasSubstr(c.expect));
    EXPECT_THAT(
        s,
        ::testing::MatchesRegex(
            R"(\{"version":"[^"]+",.*"status":\{"state":"stopped","since":"0001-01-01T00:00:00Z","sharedBytes":0,"conns":0\},"autostart":\{"supported":true,"enabled":false\},"update":\{"auto":true,"supported":false,"status":"idle"\}(,.*)?\})"));
    EXPECT_THAT(s, ::testing::Not(::testing::HasSubstr("earnings")));
  }
}

TEST_F(ControlApi, ResumeStartsOnlyAConfiguredRunningNode) {
  for (const auto& [settings, starts] :
       std::vector<std::pair<std::string, bool>>{{"{}", false},
                                                 {"{\"token\":\"t\",\"stopped\":true}", false},
                                                 {"{\"token\":\"t\"}", true}}) {
    std::ofstream(dir_ / "config" / "app.json") << settings;
    AppDeps deps;
    deps.make_agent = [this](const std::string&) { return std::make_shared<FakeAgent>(&log_); };
    App a(dir_ / "config", "ws://h/", host_, prefix_, std::move(deps));
    a.resume();
    EXPECT_EQ(log_.take(),
              starts ? std::vector<std::string>{"start t"} : std::vector<std::string>{})
        << settings;
  }
}

}  // namespace
}  // namespace brisel::app
