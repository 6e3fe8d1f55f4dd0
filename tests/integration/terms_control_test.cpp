// The owner's terms in the application, over real loopback HTTP, with agents
// that only count and a clock moved by hand: the "limits" action refusing bad
// input, the quota pausing sharing and the next period resuming it, the
// period's count across an agent swap and a restart, and the schedule when
// the wall clock is set forward and back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "app/app.hpp"
#include "control/http_server.hpp"
#include "support/fake_agent.hpp"
#include "support/manual_clock.hpp"
#include "support/per_test_dir.hpp"
#include "support/raw_http.hpp"
#include "util/build_settings.hpp"

namespace brisel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::AgentLog;
using test::FakeAgent;
using test::read_file;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kToken = std::string(build::kTokenPrefix) + "termstermstermstermsterms1";
const std::string kOtherToken = std::string(build::kTokenPrefix) + "termstermstermstermsterms2";

WallTime utc(int y, unsigned m, unsigned d, int hh, int mm) {
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm);
}

class TermsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);  // NOLINT(concurrency-mt-unsafe): before any thread
    ::tzset();                           // NOLINT(concurrency-mt-unsafe)
    fs::create_directories(dir_ / "config");
    std::error_code ec;
    server_ = control::HttpServer::listen(Timing{}, ec);
    ASSERT_TRUE(server_) << ec.message();
    port_ = server_->port();
    host_ = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    if (server_) server_->close();
    app_.reset();
  }

  void start_app(const std::string& settings = "") {
    if (!settings.empty()) std::ofstream(dir_ / "config" / "app.json") << settings;
    AppDeps deps;
    deps.make_agent = [this](const std::string&,
                             const AgentParts& parts) -> std::shared_ptr<NodeAgent> {
      auto a = std::make_shared<FakeAgent>(&log_, parts);
      agent_ = a.get();
      return a;
    };
    deps.login_item = {(dir_ / "autostart" / "brisel-node.desktop").string(), "/usr/bin/x"};
    deps.open_browser = [](const std::string&) {};
    deps.clock = &clock_;
    deps.shell = &signals_;
    deps.page = "<html></html>";
    app_ = std::make_unique<App>(dir_ / "config", "ws://127.0.0.1:9/node/connect", host_,
                                 std::string(kPrefix), std::move(deps));
    server_->serve([this](const control::HttpRequest& r) { return app_->serve(r); });
    app_->resume();
  }

  test::RawResponse post(std::string_view action, std::string_view body) {
    return test::raw_exchange(
        port_, "POST " + std::string(kPrefix) + "api/" + std::string(action) +
                   " HTTP/1.1\r\nHost: " + host_ + "\r\nX-Brisel: 1\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
  }
  std::string limits() {
    const std::string s =
        test::raw_exchange(port_, "GET " + std::string(kPrefix) +
                                      "api/state HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n")
            .body;
    // The "limits" member alone: members after it have words of their own.
    const auto at = s.find("\"limits\":");
    if (at == std::string::npos) return s;
    const auto next = s.find(",\"diagnosis\":", at);
    return s.substr(at, next == std::string::npos ? std::string::npos : next - at);
  }
  std::string settings() { return read_file(dir_ / "config" / "app.json"); }
  // Waits until the limits say `text`.
  bool eventually_limits(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (limits().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << limits();
    return false;
  }
  // Moves the clock by `d` and lets the terms' thread look again.
  void advance(Duration d) {
    const std::uint64_t waits = clock_.waits_begun();
    clock_.advance(d);
    clock_.await_waits(waits);
  }
  // Waits until the agents were asked for `want`, in order.
  bool agents_did(const std::vector<std::string>& want) {
    std::vector<std::string> seen;
    for (int i = 0; i < 500 && seen.size() < want.size(); ++i) {
      for (auto& e : log_.take()) seen.push_back(std::move(e));
      if (seen.size() < want.size()) std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(seen, want);
    return seen == want;
  }

  static constexpr std::string_view kPrefix = "/0123456789abcdef0123456789abcdef/";
  test::TempDir dir_ = test::per_test_dir("terms");
  std::unique_ptr<control::HttpServer> server_;
  test::ManualClock clock_{utc(2026, 5, 20, 10, 0)};  // a Wednesday, 12:00 in Berlin
  desktop::ShellSignals signals_;
  std::unique_ptr<App> app_;
  FakeAgent* agent_ = nullptr;
  std::uint16_t port_ = 0;
  std::string host_;
  AgentLog log_;
};

// Every bad value is refused with its code, and nothing of the request is
// saved or applied, the good values beside the bad one included.
TEST_F(TermsApi, BadInputIsRefusedAndNothingSaved) {
  start_app(R"({"token":")" + kToken + R"(","capDownMbps":3})");
  const std::string stored = settings();
  const std::string shown = limits();
  const std::string windows = R"(,"to":"10:00"}]})";
  struct Case {
    std::string body;
    std::string code;
  };
  const std::vector<Case> cases = {
      {R"({"capUpMbps":-1})", "bad_cap"},
      {R"({"capUpMbps":0.000001})", "bad_cap"},
      {R"({"capDownMbps":0.09})", "bad_cap"},
      {R"({"capDownMbps":1e9})", "bad_cap"},
      {R"({"capUpMbps":10,"quotaGB":-2})", "bad_quota"},
      {R"({"quotaGB":1e12})", "bad_quota"},
      {R"({"quotaPeriod":"week"})", "bad_period"},
      {R"({"quotaStartDay":0})", "bad_period"},
      {R"({"quotaStartDay":32})", "bad_period"},
      {R"({"quotaPeriod":"days","quotaDays":0})", "bad_period"},
      {R"({"quotaDays":367})", "bad_period"},
      {R"({"scheduleOn":true})", "bad_schedule"},
      {R"({"scheduleOn":true,"schedule":[]})", "bad_schedule"},
      {R"({"schedule":[{"days":[8],"from":"09:00")" + windows, "bad_schedule"},
      {R"({"schedule":[{"days":[0],"from":"09:00")" + windows, "bad_schedule"},
      {R"({"schedule":[{"days":[1],"from":"9:00")" + windows, "bad_schedule"},
      {R"({"schedule":[{"days":[1],"from":"24:00")" + windows, "bad_schedule"},
      {R"({"schedule":[{"days":[1],"from":"09:60")" + windows, "bad_schedule"},
      {R"({"schedule":[{"from":"09:00")" + windows, "bad_schedule"},
      {R"({"schedule":[7]})", "bad_schedule"},
      {R"({"capUpMbps":"10"})", "bad_request"},
      {R"({"quotaStartDay":1.5})", "bad_request"},
      {R"({"schedule":{"days":[1]}})", "bad_request"},
      {R"({"scheduleOn":"yes"})", "bad_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const test::RawResponse r = post("limits", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"" + c.code + "\"}\n");
    EXPECT_EQ(settings(), stored);
    EXPECT_EQ(limits(), shown);
  }
  // A good request saves what it names and keeps the rest.
  const test::RawResponse ok = post(
      "limits",
      R"({"capUpMbps":12.5,"quotaGB":50,"scheduleOn":true,"schedule":[{"days":[6,7],"from":"22:00","to":"06:00"}]})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_THAT(settings(), HasSubstr(R"("capUpMbps":12.5,"capDownMbps":3,"quotaGB":50)"));
  EXPECT_THAT(
      settings(),
      HasSubstr(R"("scheduleOn":true,"schedule":[{"days":[6,7],"from":"22:00","to":"06:00"}])"));
}

// The caps reach the agent as the node starts (a cap too small to honour, in
// a hand-edited file, as the smallest), after a change, and on an agent that
// replaces it; a refused change leaves them.
TEST_F(TermsApi, CapsReachEveryAgent) {
  start_app(R"({"token":")" + kToken + R"(","capUpMbps":0.05,"capDownMbps":3})");
  const auto caps = [this] {
    return std::make_pair(agent_->cap_to_hub.load(), agent_->cap_from_hub.load());
  };
  EXPECT_EQ(caps(), std::make_pair(std::int64_t{12'500}, std::int64_t{375'000}));
  ASSERT_EQ(post("limits", R"({"capUpMbps":8})").status, 200);
  EXPECT_EQ(caps(), std::make_pair(std::int64_t{1'000'000}, std::int64_t{375'000}));
  ASSERT_EQ(post("limits", R"({"capUpMbps":8,"capDownMbps":-1})").status, 400);
  EXPECT_EQ(caps(), std::make_pair(std::int64_t{1'000'000}, std::int64_t{375'000}));
  FakeAgent* const first = agent_;
  ASSERT_EQ(post("setup", R"({"token":")" + kOtherToken + R"(","accept":true})").status, 200);
  ASSERT_NE(agent_, first);
  EXPECT_EQ(caps(), std::make_pair(std::int64_t{1'000'000}, std::int64_t{375'000}));
  ASSERT_EQ(post("limits", R"({"capUpMbps":0,"capDownMbps":0})").status, 200);
  EXPECT_EQ(caps(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
}

// A quota reached pauses sharing until the period's end, counted over an
// agent swap and a restart; the next period starts from nothing and resumes.
TEST_F(TermsApi, QuotaPausesUntilTheNextPeriod) {
  start_app(R"({"token":")" + kToken + R"(","quotaGB":0.001})");  // 1 MB a month
  ASSERT_TRUE(agents_did({"start " + kToken}));
  agent_->set_up(600'000);
  agent_->set_down(300'000);
  EXPECT_THAT(limits(),
              HasSubstr(R"("usedBytes":900000,"periodStart":"2026-05-01T00:00:00+02:00")"));
  EXPECT_THAT(limits(), Not(HasSubstr(R"("pause":)")));

  // Another token: a new agent, the same period's count.
  ASSERT_EQ(post("setup", R"({"token":")" + kOtherToken + R"(","accept":true})").status, 200);
  ASSERT_TRUE(agents_did({"stop", "start " + kOtherToken}));
  EXPECT_THAT(limits(), HasSubstr(R"("usedBytes":900000)"));
  // A restart: the count was saved as the program ended.
  app_.reset();
  log_.take();
  start_app();
  ASSERT_TRUE(agents_did({"start " + kOtherToken}));
  EXPECT_THAT(limits(), HasSubstr(R"("usedBytes":900000)"));

  // Past the quota: the budget grants its last bytes, and with the clock
  // standing still and nobody looking, the agent stops; the pause says why
  // and until when (the next local midnight of the 1st), the count is saved
  // at once, and the stored choice stays.
  const std::string stored = settings();
  agent_->set_down(100'001);
  ASSERT_TRUE(agents_did({"stop"}));
  // Saved as the quota trips; the last bytes taken from the budget may still
  // be on their way into the counters then (at most a window: the next save
  // has them), so the file holds the count from before them or after.
  EXPECT_THAT(
      read_file(dir_ / "config" / "usage.json"),
      AnyOf(HasSubstr(R"("up":600000,"down":400000)"), HasSubstr(R"("up":600000,"down":300000)")));
  EXPECT_THAT(limits(),
              HasSubstr(R"("usedBytes":1000000,"periodStart":"2026-05-01T00:00:00+02:00",)"
                        R"("resetsAt":"2026-06-01T00:00:00+02:00","pause":{"reason":"quota",)"
                        R"("until":"2026-06-01T00:00:00+02:00"})"));
  EXPECT_EQ(settings(), stored);

  // The period turns: nothing used, sharing resumes.
  advance(duration_cast<Duration>(utc(2026, 5, 31, 22, 0) - clock_.wall_now()));
  ASSERT_TRUE(agents_did({"start " + kOtherToken}));
  EXPECT_THAT(limits(), HasSubstr(R"("usedBytes":0,"periodStart":"2026-06-01T00:00:00+02:00",)"
                                  R"("resetsAt":"2026-07-01T00:00:00+02:00"})"));
  EXPECT_THAT(read_file(dir_ / "config" / "usage.json"),
              HasSubstr(R"({"first":"2026-06-01","next":"2026-07-01"})"));
}

// A node that shares and relays nothing: the terms' thread turns once a save
// interval or so, however many intervals pass with nothing to save, with a
// quota and without. (A loop that waited for a save already due would turn
// again at once, for ever.)
TEST_F(TermsApi, AnIdleSharingNodeTurnsOncePerInterval) {
  const Timing t{};
  for (const std::string quota : {"0", "50"}) {
    SCOPED_TRACE("quota " + quota);
    std::ofstream(dir_ / "config" / "app.json")
        << R"({"token":")" << kToken << R"(","quotaGB":)" << quota << "}";
    NodeControl node(dir_ / "config", "ws://127.0.0.1:9/node/connect",
                     [this](const std::string&, const AgentParts& parts) {
                       return std::make_shared<FakeAgent>(&log_, parts);
                     });
    // The meter's ticks are its own (usage_meter_test.cpp): on a clock of
    // their own here, so that only the terms' turns are counted.
    test::ManualClock meter_clock;
    usage::Meter meter(dir_ / "config", node.counters().relays, meter_clock, t);
    const std::uint64_t before = clock_.waits_begun();
    TermsControl terms(node, meter, clock_, t);
    node.resume();
    clock_.await_waits(before);
    const std::uint64_t start = clock_.waits_begun();
    // Five save intervals, five seconds at a time.
    const int steps = static_cast<int>(5 * t.usage_save / 5s);
    for (int i = 0; i < steps; ++i) {
      clock_.advance(5s);
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);
    const std::uint64_t turns = clock_.waits_begun() - start;
    std::printf("quota %s: %llu turns over %d s\n", quota.c_str(),
                static_cast<unsigned long long>(turns), steps * 5);
    EXPECT_LE(turns, 5U * 2 + 2);
    EXPECT_GE(turns, 4U) << "it still looks every interval";
  }
}

// Hours in local time, with the wall clock set forward out of them and back
// into them: each change is seen at the next look (terms_recheck), without
// waiting for the old time's windows.
TEST_F(TermsApi, ScheduleFollowsTheWallClockForwardAndBack) {
  start_app(
      R"({"token":")" + kToken +
      R"(","scheduleOn":true,"schedule":[{"days":[1,2,3,4,5],"from":"09:00","to":"17:00"}]})");
  ASSERT_TRUE(agents_did({"start " + kToken}));
  EXPECT_THAT(limits(), Not(HasSubstr(R"("pause":)")));

  // Forward to 20:00: paused until Thursday 09:00.
  clock_.set_wall(utc(2026, 5, 20, 18, 0));
  advance(Timing{}.terms_recheck);
  ASSERT_TRUE(agents_did({"stop"}));
  EXPECT_THAT(limits(),
              HasSubstr(R"("pause":{"reason":"schedule","until":"2026-05-21T09:00:00+02:00"})"));
  EXPECT_THAT(settings(), Not(HasSubstr("stopped")));

  // Back to 10:00 the same day: sharing again.
  clock_.set_wall(utc(2026, 5, 20, 8, 0));
  advance(Timing{}.terms_recheck);
  ASSERT_TRUE(agents_did({"start " + kToken}));
  EXPECT_THAT(limits(), Not(HasSubstr(R"("pause":)")));

  // The owner's stop wins over the schedule: the window opening later starts nothing.
  ASSERT_EQ(post("run", R"({"run":false})").status, 200);
  ASSERT_TRUE(agents_did({"stop"}));
  clock_.set_wall(utc(2026, 5, 20, 16, 0));  // 18:00: outside
  advance(Timing{}.terms_recheck);
  clock_.set_wall(utc(2026, 5, 21, 7, 30));  // Thursday 09:30: inside
  advance(Timing{}.terms_recheck);
  EXPECT_TRUE(log_.take().empty());
}

// The machine's conditions as the power watch tells them: a pause begins and
// ends with nobody reading the state (the agents' log shows it), its reason
// shows without an end, the quota and the schedule come first, the owner's
// switches turn each pause off and on at once, and the owner's stop wins.
TEST_F(TermsApi, BatteryAndMeteredPauseAndResume) {
  start_app(R"({"token":")" + kToken + R"("})");
  ASSERT_TRUE(agents_did({"start " + kToken}));
  EXPECT_THAT(limits(), HasSubstr(R"("pauseOnBattery":false,"pauseOnMetered":true)"));

  // On battery: shared by default. Metered: paused by default.
  app_->conditions_changed({true, false});
  app_->conditions_changed({true, true});
  ASSERT_TRUE(agents_did({"stop"}));
  EXPECT_THAT(limits(), HasSubstr(R"("pause":{"reason":"metered"})"));
  app_->conditions_changed({true, false});
  ASSERT_TRUE(agents_did({"start " + kToken}));
  EXPECT_THAT(limits(), Not(HasSubstr(R"("pause":)")));

  // The owner asks for the battery pause: it begins at once, and stays
  // through a change of reason without moving the agent.
  ASSERT_EQ(post("limits", R"({"pauseOnBattery":true})").status, 200);
  ASSERT_TRUE(agents_did({"stop"}));
  EXPECT_THAT(limits(), HasSubstr(R"("pause":{"reason":"battery"})"));
  EXPECT_THAT(settings(), HasSubstr(R"("pauseOnBattery":true)"));
  EXPECT_THAT(settings(), Not(HasSubstr("stopped")));
  app_->conditions_changed({true, true});
  EXPECT_THAT(limits(), HasSubstr(R"("pause":{"reason":"battery"})"));
  app_->conditions_changed({false, true});
  ASSERT_TRUE(eventually_limits(R"("pause":{"reason":"metered"})"));
  EXPECT_EQ(log_.take(), std::vector<std::string>{}) << "the agent moved for a change of reason";
  ASSERT_EQ(post("limits", R"({"pauseOnMetered":false})").status, 200);
  ASSERT_TRUE(agents_did({"start " + kToken}));
  EXPECT_THAT(settings(), HasSubstr(R"("pauseOnMetered":false)"));

  // The schedule comes before the battery.
  ASSERT_EQ(post("limits", R"({"scheduleOn":true,"schedule":[{"days":[1],"from":"09:00",)"
                           R"("to":"10:00"}]})")
                .status,
            200);
  ASSERT_TRUE(agents_did({"stop"}));
  app_->conditions_changed({true, true});
  ASSERT_TRUE(eventually_limits(R"("pause":{"reason":"schedule","until":)"));
  ASSERT_EQ(post("limits", R"({"scheduleOn":false})").status, 200);
  EXPECT_THAT(limits(), HasSubstr(R"("pause":{"reason":"battery"})"));

  // The owner's stop wins: back on the mains, nothing starts.
  ASSERT_EQ(post("run", R"({"run":false})").status, 200);
  ASSERT_TRUE(agents_did({"stop"}));
  app_->conditions_changed({false, false});
  ASSERT_TRUE(eventually_limits(R"("pauseOnMetered":false,"usedBytes")"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log_.take(), std::vector<std::string>{});
  EXPECT_THAT(limits(), Not(HasSubstr(R"("pause":)")));
}

// Told before sharing first starts (as the program does at start), a pause
// starts nothing at all.
TEST_F(TermsApi, ConditionsToldBeforeTheStartHoldItBack) {
  std::ofstream(dir_ / "config" / "app.json") << R"({"token":")" + kToken + R"("})";
  AppDeps deps;
  deps.make_agent = [this](const std::string&,
                           const AgentParts& parts) -> std::shared_ptr<NodeAgent> {
    return std::make_shared<FakeAgent>(&log_, parts);
  };
  deps.clock = &clock_;
  deps.shell = &signals_;
  app_ = std::make_unique<App>(dir_ / "config", "ws://127.0.0.1:9/node/connect", host_,
                               std::string(kPrefix), std::move(deps));
  app_->conditions_changed({false, true});
  app_->resume();
  std::this_thread::sleep_for(50ms);
  // (An agent never started is told to stop as the pause begins.)
  EXPECT_THAT(log_.take(), Not(Contains("start " + kToken)))
      << "sharing started on a metered connection";
  app_->conditions_changed({});
  ASSERT_TRUE(agents_did({"start " + kToken}));
}

}  // namespace
}  // namespace brisel::app
