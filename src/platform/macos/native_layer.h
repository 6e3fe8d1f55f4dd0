// The native layer of the window on macOS: the main menu, closing that hides,
// the Dock's reopen, and bringing the window forward, written against
// AppKit, the Objective-C runtime and the main dispatch queue.
//
// brisSetup runs once on the main thread, as the first job on the main queue
// (queued before the event loop starts, so a show request that was already
// waiting is handled after it): it keeps the window as the process's window
// handle (never cleared; every reader does nothing while it is empty), makes
// the main menu of desktop/menu.hpp the application's, replaces the shell's
// window delegate's windowShouldClose: with a handler that hides the window
// and answers NO, and its application delegate's
// applicationShouldHandleReopen:hasVisibleWindows: with one that brings the
// window forward and answers YES; then it hides the window (hidden != 0) or
// brings it forward and activates the application.
//
// brisShowAsync may be called from any thread: it queues one show job on the
// main queue and returns at once.
#pragma once

#include <cstdint>

// The names under which the window shell registers its delegate classes.
inline constexpr const char* kBrisWindowDelegateClass = "BrisWindowDelegate";
inline constexpr const char* kBrisAppDelegateClass = "BrisAppDelegate";

extern "C" {
// `window` is the shell's NSWindow.
void brisSetup(void* window, std::int32_t hidden);
void brisShowAsync(void);
}
