// The traffic history: buckets of the last hour rolling over as the clock
// moves, daily totals, their place in the usage file (old files, corrupt
// files), and the recorder that samples the agents and saves the days.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>

#include "app/traffic_history.hpp"
#include "app/usage_file.hpp"
#include "support/fake_agent.hpp"
#include "support/manual_clock.hpp"
#include "support/per_test_dir.hpp"
#include "util/local_time.hpp"

namespace brisel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::int64_t sum(const std::vector<std::int64_t>& v) {
  return std::accumulate(v.begin(), v.end(), std::int64_t{0});
}

TEST(TrafficHistory, BucketsRollOverWithTheClock) {
  test::ManualClock clock;
  TrafficHistory h(clock.now(), 10s, {});
  h.add(clock.now(), "2026-12-15", 100, 1);
  clock.advance(9s);  // still the first bucket
  h.add(clock.now(), "2026-12-15", 50, 0);
  clock.advance(1s);  // the second
  h.add(clock.now(), "2026-12-15", 7, 3);

  auto r = h.recent(clock.now());
  ASSERT_EQ(r.up.size(), TrafficHistory::kBuckets);
  EXPECT_EQ(r.up.back(), 7);
  EXPECT_EQ(r.down.back(), 3);
  EXPECT_EQ(r.up[TrafficHistory::kBuckets - 2], 150);

  // 59 minutes 50 seconds on, the first bucket is the oldest shown ...
  clock.advance(59min + 40s);
  r = h.recent(clock.now());
  EXPECT_EQ(r.up.front(), 150);
  EXPECT_EQ(sum(r.up), 157);
  // ... and ten seconds later it has gone, without any count in between.
  clock.advance(10s);
  r = h.recent(clock.now());
  EXPECT_EQ(sum(r.up), 7);
  // A count in a bucket that comes round again does not add to the old one.
  h.add(clock.now(), "2026-12-15", 1, 0);
  r = h.recent(clock.now());
  EXPECT_EQ(r.up.back(), 1);
  EXPECT_EQ(sum(r.up), 8);
  // After a silent hour and more, everything is zero.
  clock.advance(3h);
  EXPECT_EQ(sum(h.recent(clock.now()).up), 0);
  EXPECT_EQ(sum(h.recent(clock.now()).down), 0);
}

TEST(TrafficHistory, DaysAddUpInDateOrderAndKeepNinety) {
  const SteadyTime t{};
  TrafficHistory h(t, 10s, {{"2026-12-14", 5, 5}});
  h.add(t, "2026-12-15", 10, 20);
  h.add(t, "2026-12-15", 1, 2);
  h.add(t, "2026-12-13", 3, 3);  // the clock went back: the day goes in its place
  h.add(t, "2026-12-16", 0, 0);  // nothing relayed: no day
  ASSERT_EQ(h.days().size(), 3U);
  EXPECT_EQ(h.days()[0], (DayUsage{"2026-12-13", 3, 3}));
  EXPECT_EQ(h.days()[1], (DayUsage{"2026-12-14", 5, 5}));
  EXPECT_EQ(h.days()[2], (DayUsage{"2026-12-15", 11, 22}));

  // 90 days up to the newest are kept.
  h.add(t, "2027-03-14", 1, 1);  // 2026-12-15 is its 90th day back
  ASSERT_EQ(h.days().size(), 2U);
  EXPECT_EQ(h.days().front().date, "2026-12-15");
}

TEST(UsageFile, DaysRoundTripAndOldFilesStillRead) {
  Usage u;
  u.period = {"2026-12-01", "2027-01-01", 10, 20};
  u.days = {{"2026-12-14", 1, 2}, {"2026-12-15", 3, 4}};
  EXPECT_EQ(decode_usage(encode_usage(u)), u);

  // A file written before days were kept: the period reads, no days.
  const Usage old = decode_usage(
      R"({"version":1,"period":{"first":"2026-12-01","next":"2027-01-01","up":5,"down":6}})");
  EXPECT_EQ(old.period, (PeriodUsage{"2026-12-01", "2027-01-01", 5, 6}));
  EXPECT_TRUE(old.days.empty());
  // Without days nothing is written for them, as before.
  EXPECT_EQ(encode_usage(old).find("days"), std::string::npos);
}

TEST(UsageFile, CorruptTextReadsAsEmptyAndABadDayCostsOnlyItself) {
  for (const char* text : {"", "garbage", "{\"version\":1,\"days\":[{\"date\":\"2026-12-1", "[1,2]",
                           "{\"days\":{}}", "\x01\xff\xfe"}) {
    EXPECT_EQ(decode_usage(text), Usage{}) << text;
  }
  const Usage u =
      decode_usage(R"({"days":[{"date":"2026-12-15","up":1,"down":2},{"date":"yesterday","up":9},)"
                   R"({"date":"2026-12-16","up":"x","down":1},7,{"date":"2026-02-30"},)"
                   R"({"DATE":"2026-12-14","up":-5,"down":3}]})");
  // A count of the wrong type is skipped like the settings' members are.
  ASSERT_EQ(u.days.size(), 3U);
  EXPECT_EQ(u.days[0], (DayUsage{"2026-12-14", 0, 3}));
  EXPECT_EQ(u.days[1], (DayUsage{"2026-12-15", 1, 2}));
  EXPECT_EQ(u.days[2], (DayUsage{"2026-12-16", 0, 1}));

  // Counts no node could have relayed are out of range: skipped too, so that
  // adding them up (and to them) stays far from overflowing.
  constexpr std::int64_t kMax = 9'223'372'036'854'775'807;
  const Usage huge =
      decode_usage(R"({"version":1,"period":{"first":"2026-12-01","next":"2027-01-01",)"
                   R"("up":9223372036854775807,"down":9223372036854775807},)"
                   R"("days":[{"date":"2026-12-15","up":9223372036854775807,"down":5}]})");
  EXPECT_EQ(huge.period, (PeriodUsage{"2026-12-01", "2027-01-01", 0, 0}));
  ASSERT_EQ(huge.days.size(), 1U);
  EXPECT_EQ(huge.days[0], (DayUsage{"2026-12-15", 0, 5}));
  for (const std::int64_t n : {huge.period.up, huge.period.down, huge.days[0].up}) {
    EXPECT_LE(n, kMax / 4);
  }
  // The largest count that reads stays as it is.
  const Usage big = decode_usage(
      R"({"period":{"first":"2026-12-01","next":"2027-01-01","up":1000000000000000000,"down":1}})");
  EXPECT_EQ(big.period.up, 1'000'000'000'000'000'000);
}

// ---- the recorder ----

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    timing_.history_bucket = 10s;
    timing_.usage_save = 60s;
  }

  AgentFactory agents() {
    return [this](const std::string&, const AgentParts& parts) -> std::shared_ptr<NodeAgent> {
      // Counted as relayed, with no quota to take from.
      agent_ = std::make_shared<test::FakeAgent>(nullptr, AgentParts{parts.counters, nullptr});
      return agent_;
    };
  }
  std::string today() const {
    return local_time::format_date(local_time::civil(clock_.wall_now()).date);
  }

  test::TempDir dir_ = test::per_test_dir("history");
  test::ManualClock clock_;
  Timing timing_;
  std::shared_ptr<test::FakeAgent> agent_;
};

TEST_F(Recorder, SamplesEachBucketAndSavesTheDays) {
  NodeControl n(dir_, "ws://127.0.0.1:1/", agents());
  auto store = std::make_shared<UsageStore>(dir_);
  // What the file held before (the quota's period) stays as it is.
  ASSERT_FALSE(store->save_period({"2026-12-01", "2027-01-01", 1, 1}));
  {
    TrafficRecorder rec(n, store, clock_, timing_);
    clock_.await_waits(0);
    agent_->set_up(1000);
    agent_->set_down(10);
    clock_.advance(10s);  // the recorder samples at the bucket's turn
    clock_.await_waits(1);
    agent_->set_up(1500);
    const std::string h = rec.history();  // a request samples too
    EXPECT_NE(h.find("\"stepMs\":10000"), std::string::npos) << h;
    EXPECT_NE(h.find(",0,1500],\"down\""), std::string::npos) << h;
    EXPECT_NE(h.find("[\"" + today() + "\",1500,10]"), std::string::npos) << h;
    // Not saved before `usage_save` has passed ...
    EXPECT_TRUE(load_usage(dir_).days.empty());
    clock_.advance(60s);
    clock_.await_waits(2);
    // ... then saved beside the period.
    const Usage saved = load_usage(dir_);
    ASSERT_EQ(saved.days.size(), 1U);
    EXPECT_EQ(saved.days[0], (DayUsage{today(), 1500, 10}));
    EXPECT_EQ(saved.period.up, 1);
    agent_->set_down(20);
  }
  // Its end saves the last count.
  EXPECT_EQ(load_usage(dir_).days.at(0), (DayUsage{today(), 1500, 20}));
  // A new recorder goes on from the file.
  TrafficRecorder again(n, std::make_shared<UsageStore>(dir_), clock_, timing_);
  EXPECT_NE(again.history().find("[\"" + today() + "\",1500,20]"), std::string::npos);
}

}  // namespace
}  // namespace brisel::app
