// The desktop shell: the program's window around the control page (or, with
// no display, a stand-in for it), and the two requests the rest of the
// program makes of it: bring the window forward, and quit.
//
// Requests travel as signals: a pending show (room for one: a request that
// finds one pending is absorbed) and quit, raised once and never lowered.
// A shell runs on the main thread and follows the signals until quit.
//
// Threading: can_show(), request_show(), request_quit() and
// request_quit_after() may be called from any thread and never block. wait()
// is for the one thread that follows the signals (the shell's watcher).
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/clock.hpp"
#include "util/timing.hpp"

namespace brisel::desktop {

// What the rest of the program asks of the shell.
class Shell;

class ShellRequests {
 public:
  virtual ~ShellRequests() = default;
  // Whether a show request can bring a window forward: false when there is
  // nothing to show (no display, or the window could not be made).
  virtual bool can_show() = 0;
  // Bring the window forward.
  virtual void request_show() = 0;
  // End the shell's event loop, and with it the program; only the first call counts.
  virtual void request_quit() = 0;
  // request_quit() once `delay` has passed on `clock` (the "quit" action
  // answers first and quits a moment later); later calls change nothing.
  virtual void request_quit_after(Duration delay, const Clock& clock) = 0;
};

class ShellSignals final : public ShellRequests {
 public:
  ShellSignals() = default;
  ~ShellSignals() override;
  ShellSignals(const ShellSignals&) = delete;
  ShellSignals& operator=(const ShellSignals&) = delete;

  // The answer of the shell that follows these signals (see follow()); true
  // while no shell is named.
  bool can_show() override;
  void request_show() override;
  void request_quit() override;
  void request_quit_after(Duration delay, const Clock& clock) override;

  // Names the shell that answers can_show(); null: none. The shell must stay
  // alive while it is named: name another (or null) before it goes.
  void follow(const Shell* shell);

  enum class Signal { kNone, kShow, kQuit };
  // Waits until quit is raised (kQuit, also on every later call) or a show
  // request is pending (kShow, taking it), at most `timeout` (kNone).
  Signal wait(Duration timeout);
  bool quit_requested();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool show_ = false;
  const Shell* shell_ = nullptr;
  std::jthread quit_timer_;  // the delayed quit, once armed
};

// A desktop shell. run() takes the main thread until the signals say quit,
// bringing the window forward for each show signal it takes; `shown` says
// whether the window starts shown (false: "--background").
class Shell {
 public:
  virtual ~Shell() = default;
  virtual void run(ShellSignals& signals, bool shown) = 0;
  // Whether a show signal would bring a window forward; asked from any
  // thread, never blocks.
  virtual bool can_show() const = 0;
};

}  // namespace brisel::desktop
