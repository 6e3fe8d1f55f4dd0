// The update controller's loop, its check requests and its status record,
// with a stand-in check and shrunk timers.
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/json.hpp"

namespace brisel::update {
namespace {

using namespace std::chrono_literals;

std::string dto(Updater& u) {
  json::Writer w;
  u.write_dto(w);
  return w.take();
}

struct Harness {
  std::atomic<int> checks{0};
  std::atomic<bool> auto_update{true};
  std::atomic<bool> release{true};  // false: a check blocks until set
  std::error_code result;
  Hooks hooks(bool supported = true) {
    Hooks h;
    h.supported = [supported] { return supported; };
    h.auto_update = [this] { return auto_update.load(); };
    h.clock = [] { return std::chrono::system_clock::time_point(1797252619s); };
    h.check = [this](const CheckProgress& p, std::stop_token stop) {
      ++checks;
      while (!release && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
      p.fetched("0.7.1");
      return result;
    };
    return h;
  }
};

Timing quick(Duration first, Duration interval) {
  Timing t;
  t.update_first_check = first;
  t.update_interval = interval;
  return t;
}

template <typename Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 500; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p();
}

TEST(Updater, NotSupportedNeverChecks) {
  Harness h;
  Updater u(h.hooks(false), quick(1ms, 1ms));
  std::jthread loop([&](std::stop_token s) { u.loop(s); });
  u.check_now();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.checks, 0);
  EXPECT_EQ(dto(u), R"({"auto":true,"supported":false,"status":"idle"})");
}

TEST(Updater, PeriodicChecksFollowTheSettingRequestsDoNot) {
  Harness h;
  h.auto_update = false;
  Updater u(h.hooks(), quick(20ms, 20ms));
  std::jthread loop([&](std::stop_token s) { u.loop(s); });
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(h.checks, 0);  // the timer woke several times and ran nothing
  u.check_now();
  ASSERT_TRUE(eventually([&] { return h.checks == 1; }));
  h.auto_update = true;
  ASSERT_TRUE(eventually([&] { return h.checks >= 2; }));
  EXPECT_TRUE(eventually([&] { return u.status() == "checking"; }));
}

TEST(Updater, RequestsDuringACheckCoalesceIntoOneMore) {
  Harness h;
  h.release = false;
  Updater u(h.hooks(), quick(1h, 1h));
  std::jthread loop([&](std::stop_token s) { u.loop(s); });
  u.check_now();
  ASSERT_TRUE(eventually([&] { return h.checks == 1; }));
  u.check_now();
  u.check_now();
  u.check_now();
  h.release = true;
  ASSERT_TRUE(eventually([&] { return h.checks == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.checks, 2);
}

TEST(Updater, StatusRecord) {
  Harness h;
  h.result = std::make_error_code(std::errc::io_error);
  Updater u(h.hooks(), quick(1h, 1h));
  EXPECT_EQ(dto(u), R"({"auto":true,"supported":true,"status":"idle"})");
  std::jthread loop([&](std::stop_token s) { u.loop(s); });
  u.check_now();
  ASSERT_TRUE(eventually([&] { return u.status() == "failed"; }));
  EXPECT_EQ(
      dto(u),
      R"({"auto":true,"supported":true,"status":"failed","latest":"0.7.1","checkedAt":"2026-12-14T12:50:19Z"})");
}

}  // namespace
}  // namespace brisel::update
