// What the node says about itself: the diagnosis from its figures, the
// metrics address it accepts, and the command line that asks for them.
#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "observe/diagnosis.hpp"
#include "observe/metrics_server.hpp"

namespace brisel::observe {
namespace {

using agent::State;
using relay::Outcome;

TEST(Diagnosis, FromSettingsStateAndFigures) {
  agent::Counts none;
  agent::Counts refused_only;
  // Three refusals for the address and one for the port make the "4 refused" looked for in the
  // explanation below.
  refused_only.stream(Outcome::kRefusedAddress) = 3;
  refused_only.stream(Outcome::kRefusedPort) = 1;
  // A copy, so the same four refusals stand beside ten opened streams: refusals alone lead to
  // kStreamsRefused, refusals among successes to kOk.
  agent::Counts mostly_fine = refused_only;
  mostly_fine.stream(Outcome::kOpened) = 10;
  agent::Counts hub_down;
  hub_down.sessions_failed = 2;
  hub_down.last_failure = "refused";
  // Also a failed session, but one that ended as "dropped" and is counted once; while connecting
  // the table expects plain kConnecting for it, where hub_down gives kHubUnreachable.
  agent::Counts dropped;
  dropped.sessions_failed = 1;
  dropped.last_failure = "dropped";

  struct Case {
    DiagnosisInput in;
    Diagnosis want;
  };
  // The state alone does not decide: kStopped gives kNoToken, kStopped or kPausedByTerms depending
  // on the three flags, while kRejected gives kTokenRejected with the second flag on or off. The
  // values are positional, so reordering the members of DiagnosisInput changes what the rows mean.
  const Case cases[] = {
      {{false, false, false, State::kStopped, none}, Diagnosis::kNoToken},
      {{true, true, false, State::kRejected, none}, Diagnosis::kTokenRejected},
      {{true, false, false, State::kRejected, none}, Diagnosis::kTokenRejected},
      {{true, false, false, State::kStopped, none}, Diagnosis::kStopped},
      {{true, true, true, State::kStopped, none}, Diagnosis::kPausedByTerms},
      {{true, true, false, State::kPaused, none}, Diagnosis::kPausedByHub},
      {{true, true, false, State::kConnecting, none}, Diagnosis::kConnecting},
      {{true, true, false, State::kConnecting, hub_down}, Diagnosis::kHubUnreachable},
      {{true, true, false, State::kRetrying, hub_down}, Diagnosis::kHubUnreachable},
      {{true, true, false, State::kConnecting, dropped}, Diagnosis::kConnecting},
      {{true, true, false, State::kOnline, none}, Diagnosis::kNoStreamsYet},
      {{true, true, false, State::kOnline, refused_only}, Diagnosis::kStreamsRefused},
      {{true, true, false, State::kOnline, mostly_fine}, Diagnosis::kOk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(diagnose(c.in)), to_string(c.want))
        << "state " << agent::to_string(c.in.state) << " configured " << c.in.configured;
  }
  EXPECT_NE(explain(Diagnosis::kHubUnreachable, hub_down).find("refused"), std::string::npos);
  EXPECT_NE(explain(Diagnosis::kStreamsRefused, refused_only).find("4 refused"), std::string::npos);
}

// The owner's terms in the metrics: one series per pause reason with 1 for
// the one that pauses now, the quota, its use and the caps.
TEST(MetricsText, TermsFigures) {
  // Matches a whole line: with a line break on both sides, a search for "brisel_node_quota_bytes
  // 5" does not hit "brisel_node_quota_bytes 5000000000". A figure on the very first line of the
  // text would not be found.
  const auto has = [](const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
  };
  Observation o;
  std::string text = metrics_text(o);
  for (const terms::PauseReason r : terms::kPauseReasons) {
    EXPECT_TRUE(
        has(text, "brisel_node_paused{reason=\"" + std::string(terms::to_string(r)) + "\"} 0"))
        << text;
  }
  EXPECT_TRUE(has(text, "brisel_node_quota_bytes 0")) << text;
  EXPECT_TRUE(has(text, R"(brisel_node_cap_bytes_per_second{direction="to_hub"} 0)")) << text;

  o.pause = terms::PauseReason::kQuota;
  o.quota_bytes = 5'000'000'000;
  // 262,144 bytes past the quota: the use is reported as it is, not cut off at the limit.
  o.quota_used_bytes = 5'000'262'144;
  // The two caps differ so that a mix-up shows: up must come out as to_hub, down as from_hub.
  o.cap_up_bytes_per_second = 125'000;
  o.cap_down_bytes_per_second = 1'250'000;
  text = metrics_text(o);
  EXPECT_TRUE(has(text, R"(brisel_node_paused{reason="quota"} 1)")) << text;
  EXPECT_TRUE(has(text, R"(brisel_node_paused{reason="schedule"} 0)")) << text;
  EXPECT_TRUE(has(text, "brisel_node_quota_bytes 5000000000")) << text;
  EXPECT_TRUE(has(text, "brisel_node_quota_used_bytes 5000262144")) << text;
  EXPECT_TRUE(has(text, R"(brisel_node_cap_bytes_per_second{direction="to_hub"} 125000)")) << text;
  EXPECT_TRUE(has(text, R"(brisel_node_cap_bytes_per_second{direction="from_hub"} 1250000)"))
      << text;

  // Only the reason changes, and the quota series must drop back to 0 rather than stay at its last
  // value.
  o.pause = terms::PauseReason::kSchedule;
  text = metrics_text(o);
  EXPECT_TRUE(has(text, R"(brisel_node_paused{reason="quota"} 0)")) << text;
  EXPECT_TRUE(has(text, R"(brisel_node_paused{reason="schedule"} 1)")) << text;
}

TEST(MetricsAddress, OnlyLoopbackAddressesWithAPort) {
  std::string why;
  for (const char* ok : {"127.0.0.1:9464", "127.1.2.3:1", "[::1]:65535"}) {
    const auto a = parse_metrics_address(ok, why);
    ASSERT_TRUE(a) << ok;
    EXPECT_EQ(a->host(), ok);
    EXPECT_TRUE(why.empty());
  }
  for (const char* far : {"0.0.0.0:9464", "192.168.1.2:9464", "[::]:9464", "11.22.33.44:80",
                          "[::ffff:127.0.0.1]:1"}) {
    EXPECT_FALSE(parse_metrics_address(far, why)) << far;
    EXPECT_NE(why.find("not a loopback address"), std::string::npos) << far << ": " << why;
  }
  // Port 0 and 65536 lie just outside the range, and localhost is refused because a name is not an
  // address.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "localhost:9464",
                          "::1:9464", "[::1]9464", "127.0.0.1:94a", ""}) {
    EXPECT_FALSE(parse_metrics_address(bad, why)) << bad;
    EXPECT_NE(why.find("not an address and port"), std::string::npos) << bad << ": " << why;
  }
}

TEST(CommandLine, StatusJsonAndMetrics) {
  const std::vector<std::string_view> args{
      "--status", "--json", "--metrics=", "--metrics=127.0.0.1:1", "--metrics=[::1]:2"};
  const app::StartOptions o = app::parse_command_line(args);
  EXPECT_TRUE(o.status);
  EXPECT_TRUE(o.json);
  EXPECT_EQ(o.metrics, "[::1]:2");
  // Letter case counts, so --STATUS does not ask for the status.
  EXPECT_FALSE(app::parse_command_line(std::vector<std::string_view>{"--STATUS", "-json"}).status);
}

}  // namespace
}  // namespace brisel::observe
