// The update controller's loop, its check requests and its status record,
// with a stand-in check and a clock the test moves by hand: nothing sleeps.
#include "update/updater.hpp"
#include "update/update_errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/manual_clock.hpp"
#include "util/json.hpp"

namespace brisel::update {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;

// Gives the record as its exact JSON text, so a test comparing it also fails when a field is
// added, dropped or reordered.
std::string dto(Updater& u) {
  json::Writer w;
  u.write_dto(w);
  return w.take();
}

struct Harness {
  // Atomic because the test changes it while the loop's thread may be reading it through the hook.
  std::atomic<bool> auto_update{true};
  std::error_code result;

  std::mutex mu;
  // The _any form is needed for the wait that takes a stop token.
  std::condition_variable_any cv;
  int checks = 0;
  bool release = true;  // false: a check blocks until released

  Hooks hooks(bool supported = true) {
    Hooks h;
    h.supported = [supported] { return supported; };
    h.auto_update = [this] { return auto_update.load(); };
    // The check is counted on entry, before it can block, so await_checks() can return while that
    // check is still held.
    h.check = [this](const CheckProgress& p, std::stop_token stop) {
      {
        std::unique_lock lock(mu);
        ++checks;
        cv.notify_all();
        // A stop request ends this wait too; without that, a test ending with a check held would
        // hang when its jthread joins.
        cv.wait(lock, stop, [this] { return release; });
      }
      p.fetched("0.7.1");
      return result;
    };
    return h;
  }
  int count() {
    std::lock_guard lock(mu);
    return checks;
  }
  // Counts checks begun, not finished, and has no time limit.
  void await_checks(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return checks >= n; });
  }
  void set_release(bool r) {
    {
      std::lock_guard lock(mu);
      release = r;
    }
    cv.notify_all();
  }
};

Timing quick(Duration first, Duration interval) {
  Timing t;
  t.update_first_check = first;
  t.update_interval = interval;
  return t;
}

// Moves the clock by `d`, to a moment when the loop wakes, and returns once
// it is waiting again. (A move that wakes nothing is a plain advance().)
void step(ManualClock& clock, Duration d) {
  // Read before the clock moves: the loop may wake and wait again at once, and a count taken later
  // would already include that wait.
  const auto n = clock.waits_begun();
  clock.advance(d);
  clock.await_waits(n);
}

TEST(Updater, NotSupportedNeverChecks) {
  Harness h;
  ManualClock clock;
  Updater u(h.hooks(false), quick(1ms, 1ms), clock);
  // An empty stop token can never ask for a stop, so the join below returns only because the loop
  // ends by itself.
  std::thread loop([&] { u.loop({}); });  // returns at once
  loop.join();
  u.check_now();
  clock.advance(1h);
  EXPECT_EQ(h.count(), 0);
  EXPECT_EQ(dto(u), R"({"auto":true,"supported":false,"status":"idle"})");
}

TEST(Updater, PeriodicChecksFollowTheSettingRequestsDoNot) {
  Harness h;
  h.auto_update = false;
  ManualClock clock;
  Updater u(h.hooks(), quick(2min, 6h), clock);
  // Declared last, so it is destroyed first: it asks the loop to stop and joins it while the
  // updater, clock and harness still exist.
  std::jthread loop([&](std::stop_token s) { u.loop(s); });
  clock.await_waits(0);
  step(clock, 2min);
  step(clock, 6h);
  step(clock, 6h);
  EXPECT_EQ(h.count(), 0);  // the timer woke three times and ran nothing

  const auto n = clock.waits_begun();
  u.check_now();
  clock.await_waits(n);
  EXPECT_EQ(h.count(), 1);

  h.auto_update = true;
  // The requested check ran at 2 min + 6 h + 6 h = 12 h 2 min, so the next is due at 18 h 2 min.
  // This move ends one second short of it and wakes nothing, so step() would wait for ever.
  clock.advance(6h - 1s);
  EXPECT_EQ(h.count(), 1) << "a requested check pushes the next periodic one a whole interval away";
  step(clock, 1s);
  EXPECT_EQ(h.count(), 2);
  // That check is over and returned no error, yet the status stays kChecking: success does not set
  // it back to idle.
  EXPECT_EQ(u.status(), Status::kChecking);
}

TEST(Updater, FirstPeriodicCheckComesAfterItsDelay) {
  Harness h;
  ManualClock clock;
  Updater u(h.hooks(), quick(2min, 6h), clock);
  std::jthread loop([&](std::stop_token s) { u.loop(s); });
  clock.await_waits(0);
  clock.advance(2min - 1ms);
  EXPECT_EQ(h.count(), 0);
  step(clock, 1ms);
  EXPECT_EQ(h.count(), 1);
  step(clock, 6h);
  EXPECT_EQ(h.count(), 2);
}

TEST(Updater, RequestsDuringACheckCoalesceIntoOneMore) {
  Harness h;
  h.release = false;
  ManualClock clock;
  Updater u(h.hooks(), quick(1h, 1h), clock);
  std::jthread loop([&](std::stop_token s) { u.loop(s); });
  clock.await_waits(0);
  u.check_now();
  // The first check must be running and held before the next requests, or they could merge with
  // the one that started it.
  h.await_checks(1);
  const auto n = clock.waits_begun();
  u.check_now();
  u.check_now();
  u.check_now();
  h.set_release(true);
  h.await_checks(2);
  clock.await_waits(n);  // the second check is over and the loop waits again
  // await_checks(2) is also satisfied by more checks; this rules out a third one, so three
  // requests made one check.
  EXPECT_EQ(h.count(), 2);
}

TEST(Updater, StatusRecord) {
  Harness h;
  h.result = std::make_error_code(std::errc::io_error);
  ManualClock clock;
  Updater u(h.hooks(), quick(1h, 1h), clock);
  EXPECT_EQ(dto(u), R"({"auto":true,"supported":true,"status":"idle"})");
  std::jthread loop([&](std::stop_token s) { u.loop(s); });
  clock.await_waits(0);
  const auto n = clock.waits_begun();
  u.check_now();
  clock.await_waits(n);
  EXPECT_EQ(u.status(), Status::kFailed);
  EXPECT_EQ(
      dto(u),
      R"({"auto":true,"supported":true,"status":"failed","error":"system_error_5","latest":"0.7.1","checkedAt":"2026-12-14T12:50:19Z"})");
}

TEST(Updater, FailureCodes) {
  // The updater's own errors have fixed names, some codes carry a number into the text (404, 3),
  // and system errors show their errno value, 13 for EACCES.
  EXPECT_EQ(status_code_text(UpdateErrc::kForeignFiles), "foreign_files");
  EXPECT_EQ(status_code_text(download_status_error(404)), "download_status_404");
  EXPECT_EQ(status_code_text(command_exit_error(3)), "exit_status_3");
  EXPECT_EQ(status_code_text(UpdateErrc::kNoExecutablePath), "no_executable_path");
  EXPECT_EQ(status_code_text(std::make_error_code(std::errc::permission_denied)),
            "system_error_13");
}

}  // namespace
}  // namespace brisel::update
