// The update controller: decides when the program looks for a newer release,
// runs at most one update check at a time and keeps the status the control
// page shows.
//
// The controller holds no network, signature or file logic: one update check
// is the `check` hook it is given (update_check.hpp in the program: fetch and
// verify the manifest, compare versions, download, install). Whether this
// installation can update itself at all is the `supported` hook
// (Installer::supported), asked anew for every snapshot.
//
// Threading: `loop` runs on a thread of its own (start-up owns it and stops it
// through the stop token); `check_now`, `write_dto` and `status` may be called
// from any thread. Lock order: the controller's lock before the application's
// (`write_dto` reads the application's setting through `AutoUpdate` while
// holding it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>

#include "net/clock.hpp"
#include "util/timing.hpp"

namespace brisel::json {
class Writer;
}

namespace brisel::update {

// The controller's status words, as the snapshot writes them: "idle" (no
// check since start), "checking", "current", "downloading", "installing"
// (stays after a successful installation until the process ends), "failed".
enum class Status { kIdle, kChecking, kCurrent, kDownloading, kInstalling, kFailed };
std::string_view to_string(Status s);

// What one update check reports back while it runs.
struct CheckProgress {
  // Called once the manifest fetch has ended: with the verified manifest's
  // version, or nullopt when the fetch, the verification or the parsing failed.
  std::function<void(std::optional<std::string> latest)> fetched;
  // Sets the status (current, downloading, installing).
  std::function<void(Status)> set_status;
};

struct Hooks {
  std::function<bool()> auto_update = [] { return true; };
  std::function<bool()> supported = [] { return false; };
  // One update check; an error ends as the status "failed". It calls
  // `request_quit` itself after a successful installation.
  std::function<std::error_code(const CheckProgress&, std::stop_token)> check;
};

class Updater {
 public:
  // Time, the timers' included, comes from `clock`.
  Updater(Hooks hooks, Timing timing, const Clock& clock = system_clock());

  // Asks for an update check at once; a request already pending absorbs it.
  // Never waits.
  void check_now();

  // The controller's body: returns at once when updates are not supported;
  // otherwise checks 2 minutes after it starts (when automatic updates are
  // on), then every 6 hours after the previous wake-up, and at once for every
  // `check_now`, until `stop` is requested.
  void loop(const std::stop_token& stop);

  // Writes the "update" object of the state snapshot:
  // {"auto":..,"supported":..,"status":..,"error":..,"latest":..,"checkedAt":..};
  // "error", only with the status "failed", is why the last check failed as a
  // short code (update_errors.hpp: "foreign_files", "checksum_mismatch").
  void write_dto(json::Writer& w);

  Status status() const;

 private:
  void run(const std::stop_token& stop);
  void set(Status status);

  Hooks hooks_;
  Timing timing_;
  const Clock& clock_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any wake_;
  Status status_ = Status::kIdle;
  std::string error_;  // why the last check failed, as a short code
  std::string latest_;
  std::optional<WallTime> checked_at_;
  bool busy_ = false;
  bool kick_ = false;  // the pending check request (room for one)
};

}  // namespace brisel::update
