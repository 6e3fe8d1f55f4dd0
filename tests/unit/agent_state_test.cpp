// The agent's reconnect policy and its status, without a hub.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string_view>

#include "agent/agent.hpp"
#include "util/time_text.hpp"

namespace brisel::agent {
namespace {

TEST(ReconnectPolicy, BackoffDoublesWhileBelowAMinuteAndSettlesAt64) {
  ReconnectPolicy p(Timing{});
  std::vector<long> waits;
  for (int i = 0; i < 9; ++i) {
    NextStep s = p.after_session(SessionEnd::kOther, 100ms);
    EXPECT_EQ(s.state, State::kRetrying);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*s.wait).count());
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 64, 64}));
}

TEST(ReconnectPolicy, LongSessionPauseAndRejection) {
  ReconnectPolicy p(Timing{});
  for (int i = 0; i < 5; ++i) p.after_session(SessionEnd::kOther, 1s);
  // An attempt longer than a minute starts the sequence again; exactly a minute does not.
  EXPECT_EQ(*p.after_session(SessionEnd::kOther, 60s).wait, 32s);
  EXPECT_EQ(*p.after_session(SessionEnd::kOther, 61s).wait, 1s);
  EXPECT_EQ(*p.after_session(SessionEnd::kOther, 1s).wait, 2s);
  // A pause always waits 60 s and is followed by 1 s.
  NextStep paused = p.after_session(SessionEnd::kPaused, 1s);
  EXPECT_EQ(paused.state, State::kPaused);
  EXPECT_EQ(*paused.wait, 60s);
  EXPECT_EQ(*p.after_session(SessionEnd::kOther, 1s).wait, 1s);
  NextStep rejected = p.after_session(SessionEnd::kRejected, 1s);
  EXPECT_EQ(rejected.state, State::kRejected);
  EXPECT_FALSE(rejected.wait);
}

// A network change ends a backoff early once per step: the early attempt,
// failed, is followed by the same step's wait, which no nudge shortens; the
// step after it is a new one, with an early attempt of its own.
TEST(ReconnectPolicy, NudgeEndsEachBackoffStepEarlyOnlyOnce) {
  struct Event {
    const char* what;  // "fail": an attempt failed; "nudge"; "long": a session over a minute ended
    long expect;       // the wait (s) after an attempt; for a nudge, 1 if it ends the wait
  };
  const std::vector<Event> table{
      {"fail", 1},  {"nudge", 1}, {"nudge", 0}, {"fail", 1},  // the early attempt: 1 s again
      {"nudge", 0}, {"fail", 2},  {"nudge", 1}, {"fail", 2},  // the next step: 2 s, one early
      {"nudge", 0}, {"nudge", 0}, {"fail", 4},  {"fail", 8},  // unnudged steps double
      {"nudge", 1}, {"long", 1},  {"nudge", 1}, {"fail", 1},  // a long session starts anew
      {"fail", 2},
  };
  ReconnectPolicy p(Timing{});
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Event& e = table[i];
    if (std::string_view(e.what) == "nudge") {
      EXPECT_EQ(p.nudge(), e.expect == 1) << i;
      continue;
    }
    const Duration attempt = std::string_view(e.what) == "long" ? 61s : 100ms;
    const NextStep s = p.after_session(SessionEnd::kOther, attempt);
    EXPECT_EQ(s.state, State::kRetrying) << i;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*s.wait).count(), e.expect) << i;
  }
  // An early attempt that reached the hub, and whose session then dropped,
  // did not fail: the next step is a new one, with an early attempt of its own.
  EXPECT_TRUE(p.nudge());
  EXPECT_EQ(*p.after_session(SessionEnd::kOther, 100ms, true).wait, 4s);
  EXPECT_TRUE(p.nudge());
  EXPECT_EQ(*p.after_session(SessionEnd::kOther, 100ms, true).wait, 8s);
  // A pause starts anew too.
  p.nudge();
  EXPECT_EQ(p.after_session(SessionEnd::kPaused, 100ms).state, State::kPaused);
  EXPECT_EQ(*p.after_session(SessionEnd::kOther, 100ms).wait, 1s);
  EXPECT_TRUE(p.nudge());
}

// The agent against a port nobody listens on, with a backoff that never ends
// by itself: a nudge brings one attempt at once, the nudges after it none.
TEST(AgentNudge, AFlappingNetworkGetsOneEarlyAttemptPerStep) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);

  std::mutex mu;
  std::condition_variable cv;
  int retrying = 0;
  auto retried = [&](int times, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return retrying >= times; });
  };
  Options o;
  o.hub = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/node/connect";
  o.timing.agent_backoff_initial = 1h;
  o.env = [](const char*) { return std::optional<std::string>(); };
  o.on_state = [&](State s) {
    std::lock_guard lock(mu);
    if (s == State::kRetrying) ++retrying;
    cv.notify_all();
  };
  Agent agent(o);
  agent.start("tok");
  ASSERT_TRUE(retried(1, 10s));
  agent.nudge();
  ASSERT_TRUE(retried(2, 10s)) << "a nudge ends the backoff";
  for (int i = 0; i < 3; ++i) {
    agent.nudge();
    EXPECT_FALSE(retried(3, 300ms)) << "nudge " << i << " brought another attempt";
  }
  agent.stop();
}

TEST(AgentStatus, Rfc3339WithNanosecondsAndTheLocalOffset) {
  using namespace std::chrono;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const WallTime t = WallTime(seconds(1765782000)) + nanoseconds(120000000);
  EXPECT_EQ(brisel::format_rfc3339(t), "2025-12-15T07:00:00.12Z");
  EXPECT_EQ(brisel::format_rfc3339(WallTime(seconds(1765782000))), "2025-12-15T07:00:00Z");
  EXPECT_EQ(brisel::format_rfc3339(WallTime(seconds(1765782000)) + nanoseconds(1)),
            "2025-12-15T07:00:00.000000001Z");
  ::setenv("TZ", "Europe/Istanbul", 1);
  ::tzset();
  EXPECT_EQ(brisel::format_rfc3339(t), "2025-12-15T10:00:00.12+03:00");
  ::setenv("TZ", "America/St_Johns", 1);
  ::tzset();
  EXPECT_EQ(brisel::format_rfc3339(t), "2025-12-15T03:30:00.12-03:30");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(brisel::format_rfc3339(std::nullopt), "0001-01-01T00:00:00Z");
}

TEST(AgentStatus, NewAgentIsStoppedWithTheZeroTime) {
  Agent a(Options{});
  Status s = a.status();
  EXPECT_EQ(s.state, State::kStopped);
  EXPECT_FALSE(s.since);
  a.stop();  // changes nothing
  EXPECT_FALSE(a.status().since);
  EXPECT_EQ(to_json(a.status()),
            R"({"state":"stopped","since":"0001-01-01T00:00:00Z","sharedBytes":0,"conns":0})");
}

}  // namespace
}  // namespace brisel::agent
