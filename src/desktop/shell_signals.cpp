/*
 * Requests set flags under mu_ and then wake wait(), which turns them into signals. quit_ stays
 * raised while show_ is cleared when taken, so repeated shows merge into one. A delayed quit runs
 * on its own thread and ends in request_quit().
 */
#include <condition_variable>

#include "desktop/shell.hpp"

namespace brisel::desktop {

ShellSignals::~ShellSignals() {
  if (quit_timer_.joinable()) {
    quit_timer_.request_stop();
    quit_timer_.join();
  }
}

bool ShellSignals::can_show() {
  std::lock_guard lock(mu_);
  // The shell is asked under mu_, so follow() cannot return while a call into the old shell is
  // running.
  return shell_ == nullptr || shell_->can_show();
}

void ShellSignals::follow(const Shell* shell) {
  std::lock_guard lock(mu_);
  shell_ = shell;
}

void ShellSignals::request_show() {
  {
    std::lock_guard lock(mu_);
    show_ = true;
  }
  cv_.notify_all();
}

void ShellSignals::request_quit() {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    quit_ = true;
  }
  cv_.notify_all();
}

void ShellSignals::request_quit_after(Duration delay, const Clock& clock) {
  std::lock_guard lock(mu_);
  // Only the first delayed quit arms the timer; quitting acts once anyway.
  if (quit_timer_.joinable()) return;
  const SteadyTime at = clock.after(delay);
  // The clock is held by reference and must outlive this thread.
  quit_timer_ = std::jthread([this, at, &clock](const std::stop_token& stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    clock.wait_until(l, cv, stop, at, [] { return false; });
    if (!stop.stop_requested()) request_quit();
  });
}

ShellSignals::Signal ShellSignals::wait(Duration timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return quit_ || show_; });
  // Quit is tested first, so it wins over a pending show.
  if (quit_) return Signal::kQuit;
  if (std::exchange(show_, false)) return Signal::kShow;
  return Signal::kNone;
}

bool ShellSignals::quit_requested() {
  std::lock_guard lock(mu_);
  return quit_;
}

}  // namespace brisel::desktop
