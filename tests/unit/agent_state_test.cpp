// The agent's reconnect policy and its status, without a hub.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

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
