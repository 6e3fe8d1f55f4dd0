/*
 * Waits for either a clock deadline or a request, and turns each into one run of the check hook.
 * loop() does the waiting and calls run(), which hands the hook its callbacks and records how it
 * ended; write_dto() renders the result as JSON. They share state under one lock, released while
 * the hook works, so a snapshot can show a check in progress.
 */
#include "update/updater.hpp"

#include "update/update_errors.hpp"
#include "util/json.hpp"
#include "util/time_text.hpp"

namespace brisel::update {

std::string_view to_string(Status s) {
  switch (s) {
    case Status::kIdle:
      return "idle";
    case Status::kChecking:
      return "checking";
    case Status::kCurrent:
      return "current";
    case Status::kDownloading:
      return "downloading";
    case Status::kInstalling:
      return "installing";
    case Status::kFailed:
      return "failed";
  }
  return "idle";
}

Updater::Updater(Hooks hooks, Timing timing, const Clock& clock)
    : hooks_(std::move(hooks)), timing_(timing), clock_(clock) {}

void Updater::check_now() {
  {
    std::lock_guard lock(mu_);
    kick_ = true;
  }
  wake_.notify_all();
}

void Updater::loop(const std::stop_token& stop) {
  if (!hooks_.supported || !hooks_.supported()) return;
  SteadyTime deadline = clock_.after(timing_.update_first_check);
  while (!stop.stop_requested()) {
    bool kicked = false;
    {
      std::unique_lock lock(mu_);
      clock_.wait_until(lock, wake_, stop, deadline, [&] { return kick_; });
      if (stop.stop_requested()) return;
      // Taken before the check starts: a request that arrives during run() sets the flag again,
      // and the next wait ends at once.
      kicked = std::exchange(kick_, false);
    }
    const bool timer = !kicked && clock_.now() >= deadline;
    // With automatic updates off, a passed deadline runs nothing but is still re-armed below;
    // otherwise the wait would return immediately every time.
    if (kicked || (timer && hooks_.auto_update())) run(stop);
    // Re-armed after every wake-up, once the check is over: a check the user
    // asked for also pushes the next periodic one a whole interval away.
    if (kicked || timer) deadline = clock_.after(timing_.update_interval);
  }
}

void Updater::run(const std::stop_token& stop) {
  {
    std::lock_guard lock(mu_);
    if (busy_) return;
    busy_ = true;
    status_ = Status::kChecking;
    error_.clear();
  }
  std::error_code ec;
  if (hooks_.check) {
    CheckProgress progress;
    progress.fetched = [this](std::optional<std::string> latest) {
      std::lock_guard lock(mu_);
      checked_at_ = clock_.wall_now();
      // A failed fetch moves checked_at_ on but keeps the version learned earlier.
      if (latest) latest_ = std::move(*latest);
    };
    progress.set_status = [this](Status s) { set(s); };
    ec = hooks_.check(progress, stop);
  } else {
    ec = std::make_error_code(std::errc::operation_not_supported);
  }
  std::lock_guard lock(mu_);
  // Without an error the status stays as the hook last set it.
  if (ec) {
    status_ = Status::kFailed;
    error_ = status_code_text(ec);
  }
  busy_ = false;
}

void Updater::set(Status status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

void Updater::write_dto(json::Writer& w) {
  std::lock_guard lock(mu_);
  w.begin_object();
  // The hooks run under mu_, which is not recursive, so they must not call back into this object.
  w.key("auto").boolean(hooks_.auto_update ? hooks_.auto_update() : true);
  w.key("supported").boolean(hooks_.supported && hooks_.supported());
  w.key("status").string(to_string(status_));
  if (status_ == Status::kFailed && !error_.empty()) w.key("error").string(error_);
  if (!latest_.empty()) w.key("latest").string(latest_);
  if (checked_at_) w.key("checkedAt").string(format_utc_seconds(*checked_at_));
  w.end_object();
}

Status Updater::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

}  // namespace brisel::update
