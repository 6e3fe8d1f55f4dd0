// The usage meter with a clock moved by hand: one sample of the counters per
// tick feeds the total, the period's count and the history alike; the record
// is written at the save cadence, at once when asked, and when the meter
// ends; a write that fails loses nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/manual_clock.hpp"
#include "usage/meter.hpp"
#include "util/local_time.hpp"

namespace brisel::usage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UsageMeter : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("brisel-meter-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    timing_.history_bucket = 10s;
    timing_.history_span = 1min;
    timing_.usage_save = 60s;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // What the agents relayed, as their relays count it.
  void relay(std::int64_t up, std::int64_t down) {
    counters_.up += up;
    counters_.down += down;
  }
  // Moves the clock by `d` and lets the meter's thread take its turn.
  void advance(Duration d) {
    const std::uint64_t waits = clock_.waits_begun();
    clock_.advance(d);
    clock_.await_waits(waits);
  }
  std::string today() const {
    return local_time::format_date(local_time::civil(clock_.wall_now()).date);
  }
  std::string day(std::int64_t up, std::int64_t down) const {
    return "[\"" + today() + "\"," + std::to_string(up) + "," + std::to_string(down) + "]";
  }

  fs::path dir_;
  test::ManualClock clock_;
  Timing timing_;
  relay::Counters counters_;
};

// The tick's sample alone (nobody reads in between) reaches the history's
// bucket, the day, the period and the file; a reader asking later sees the
// same figures, and a new meter goes on from the file.
TEST_F(UsageMeter, OneSamplePerTickFeedsEveryReader) {
  relay(7, 7);  // before the meter: not its to count
  ASSERT_FALSE(save_usage(dir_, {{"2026-12-01", "2027-01-01", 1, 2}, {}}));
  {
    Meter m(dir_, counters_, clock_, timing_);
    clock_.await_waits(0);
    relay(1000, 10);
    advance(10s);  // the bucket turns: one sample
    relay(500, 0);
    advance(10s);  // and another
    advance(40s);  // a minute on, the record is due
    const Usage saved = load_usage(dir_);
    EXPECT_EQ(saved.period, (PeriodUsage{"2026-12-01", "2027-01-01", 1501, 12}));
    ASSERT_EQ(saved.days.size(), 1U);
    EXPECT_EQ(saved.days[0], (DayUsage{today(), 1500, 10}));

    // The two samples went to the buckets of their ticks: a minute of six
    // buckets, the newest (now) empty.
    const std::string h = m.history();
    EXPECT_NE(h.find(R"("stepMs":10000,"up":[1000,500,0,0,0,0],"down":[10,0,0,0,0,0])"),
              std::string::npos)
        << h;
    EXPECT_NE(h.find(day(1500, 10)), std::string::npos) << h;
    EXPECT_EQ(m.total(), (Traffic{1507, 17}));
    EXPECT_EQ(m.period(), (PeriodUsage{"2026-12-01", "2027-01-01", 1501, 12}));

    // A reader samples too: what it took is everyone's.
    relay(3, 4);
    EXPECT_EQ(m.total(), (Traffic{1510, 21}));
    EXPECT_EQ(m.period().up, 1504);
    EXPECT_NE(m.history().find(day(1503, 14)), std::string::npos);
  }
  Meter again(dir_, counters_, clock_, timing_);
  EXPECT_EQ(again.period().up + again.period().down, 1504 + 16);
  EXPECT_NE(again.history().find(day(1503, 14)), std::string::npos);
}

// Written every `usage_save` when the record changed, at once when asked,
// and as the meter ends; not written when nothing changed.
TEST_F(UsageMeter, SavesAtTheCadenceWhenAskedAndAtTheEnd) {
  const auto period_up = [this] { return load_usage(dir_).period.up; };
  {
    Meter m(dir_, counters_, clock_, timing_);
    clock_.await_waits(0);
    m.start_period("2026-12-01", "2027-01-01", false);
    relay(100, 0);
    advance(50s);
    EXPECT_FALSE(fs::exists(dir_ / kUsageFileName)) << "written before its time";
    advance(10s);
    EXPECT_EQ(period_up(), 100);

    // Nothing new: nothing written, however long.
    fs::remove(dir_ / kUsageFileName);
    advance(60s);
    advance(60s);
    EXPECT_FALSE(fs::exists(dir_ / kUsageFileName));

    // Asked (the quota reached): written at once, with what came just before.
    relay(20, 0);
    EXPECT_FALSE(m.save_now());
    EXPECT_EQ(period_up(), 120);
    relay(3, 0);
  }
  EXPECT_EQ(period_up(), 123) << "the end writes the last count";
}

// Saves more often than buckets turn: with nobody reading, the bytes relayed
// are still written every `usage_save` (a killed process loses no more).
TEST_F(UsageMeter, SavesInTimeWhenTheSaveIsShorterThanABucket) {
  timing_.history_bucket = 1min;
  timing_.usage_save = 1s;
  Meter m(dir_, counters_, clock_, timing_);
  clock_.await_waits(0);
  m.start_period("2026-12-01", "2027-01-01", false);
  // The meter takes a turn at the save's time (within a real-time bound,
  // so that a meter that sleeps to the bucket's turn fails here).
  const auto turn = [this] {
    const std::uint64_t waits = clock_.waits_begun();
    clock_.advance(1s);
    for (int i = 0; i < 200 && clock_.waits_begun() <= waits; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return clock_.waits_begun() > waits;
  };
  ASSERT_TRUE(turn());
  relay(300, 0);
  ASSERT_TRUE(turn());
  EXPECT_EQ(load_usage(dir_).period.up, 300);
  relay(200, 0);
  ASSERT_TRUE(turn());
  EXPECT_EQ(load_usage(dir_).period.up, 500);
}

// A write that fails (here: a folder stands where the file goes) leaves the
// record unsaved; the next write, at the cadence, has all of it.
TEST_F(UsageMeter, AFailedSaveLosesNothing) {
  Meter m(dir_, counters_, clock_, timing_);
  clock_.await_waits(0);
  m.start_period("2026-12-01", "2027-01-01", false);
  fs::create_directories(dir_ / kUsageFileName / "in-the-way");
  relay(100, 1);
  EXPECT_TRUE(m.save_now());
  advance(60s);  // the cadence fails too
  EXPECT_TRUE(fs::is_directory(dir_ / kUsageFileName));

  fs::remove_all(dir_ / kUsageFileName);
  relay(5, 0);
  advance(60s);
  const Usage saved = load_usage(dir_);
  EXPECT_EQ(saved.period, (PeriodUsage{"2026-12-01", "2027-01-01", 105, 1}));
  ASSERT_EQ(saved.days.size(), 1U);
  EXPECT_EQ(saved.days[0], (DayUsage{today(), 105, 1}));
}

// Another period starts from zero, unless it overlaps the one counted; the
// same period again changes nothing. The days stay either way.
TEST_F(UsageMeter, APeriodStartsFromZeroUnlessKept) {
  ASSERT_FALSE(save_usage(dir_, {{"2026-11-01", "2026-12-01", 40, 2}, {}}));
  Meter m(dir_, counters_, clock_, timing_);
  relay(8, 0);
  EXPECT_EQ(m.start_period("2026-11-01", "2026-12-01", false),
            (PeriodUsage{"2026-11-01", "2026-12-01", 48, 2}));
  EXPECT_EQ(m.start_period("2026-11-15", "2026-12-15", true),
            (PeriodUsage{"2026-11-15", "2026-12-15", 48, 2}));
  EXPECT_EQ(m.start_period("2026-12-15", "2027-01-15", false),
            (PeriodUsage{"2026-12-15", "2027-01-15", 0, 0}));
  relay(1, 1);
  EXPECT_EQ(m.period(), (PeriodUsage{"2026-12-15", "2027-01-15", 1, 1}));
  EXPECT_NE(m.history().find(day(9, 1)), std::string::npos);
}

}  // namespace
}  // namespace brisel::usage
