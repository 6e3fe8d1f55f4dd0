// The program's window: the control page in the system's web view, with the
// main menu of desktop/menu.hpp. Each platform implements it once (platform/
// linux: GTK and WebKitGTK; platform/macos: AppKit and WebKit); what both
// must do is fixed here.
//
// - Title "Brisel Node"; 520 x 820 (the window's frame) and centred; the
//   page's area never smaller than 420 x 600; no web inspector; nothing bound
//   into the page: the window shows the page URL and nothing else.
// - The page's confirmation dialogs are modal dialogs with OK and Cancel
//   whose answer goes back to the page.
// - Closing hides the window and never ends the program; "show" presents and
//   activates the same window with the page as it was; starting hidden
//   ("--background") shows nothing until the first "show". A window hidden
//   for a while may end its web engine to give its memory back: the next
//   "show" then loads the page again, which puts itself back as it was left
//   (its view travels through the node: app/page_memory.hpp).
// - run() returns once quit is raised; the caller then shuts the program
//   down in order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/shell.hpp"

namespace brisel::desktop {

inline constexpr std::string_view kWindowTitle = "Brisel Node";
inline constexpr int kWindowWidth = 520;  // the window's frame
inline constexpr int kWindowHeight = 820;
inline constexpr int kPageMinWidth = 420;  // the page's area
inline constexpr int kPageMinHeight = 600;

class WindowShell : public Shell {
 public:
  // The page the window shows; set once, before run().
  virtual void set_page_url(std::string url) = 0;
  // Once the window has stayed hidden for `after`, the shell gives back the
  // memory of its web engine: it calls `release` (on the shell's thread)
  // where one is given, and carries on as before when that asks nothing
  // more of it. Set before run(). A platform whose engine gives its memory
  // back by itself while hidden keeps the default, which ignores it.
  virtual void set_release(Duration after, std::function<void()> release) {
    (void)after;
    (void)release;
  }

  // Starts setting the window up in the background, where the platform can,
  // for a start that shows the window (on Linux the window's process starts
  // and loads the toolkit while the rest of the program starts); prepare()
  // completes it. Call it on the main thread, before other threads start.
  virtual void begin(bool start_shown) { (void)start_shown; }

  // Sets the window's toolkit up, on the main thread, once, before run():
  // at once when `start_shown`; otherwise ("--background") the platform may
  // put it off until the first "show", so that until then the program costs
  // what it costs without a window. False when the display cannot be opened
  // after all: the caller then goes on without a window. (Should a put-off
  // set-up fail later, the shell carries on without a window itself.)
  virtual bool prepare(bool start_shown) = 0;
};

// This platform's window shell, or null when no window can be opened here (no
// display named: a server, an SSH session). Cheap; call it on the main thread
// before any other thread starts, since it sets process-wide state (the
// locale categories the window follows). run() must then be called on the
// main thread too.
std::unique_ptr<WindowShell> open_window_shell();

// Where the window runs in a process of its own (Linux), the program's
// executable started with this first argument is that process; the argument
// after it is the release time in milliseconds.
inline constexpr std::string_view kWindowProcessArgument = "--window-process";
// The window's process: runs the window until the program says quit; its
// exit status. Only where the window has a process of its own.
int window_process_main(std::string_view release_ms);

}  // namespace brisel::desktop
