// The window on Linux: GTK 3 with the control page in a WebKitGTK view. It
// lives in a module of its own (brisel-node-window.so, beside the program),
// which the program loads only when it has a display to show the window on
// (see window_loader.cpp): without one the program never maps the toolkit or
// the web engine at all.
//
// The window has a header bar (GNOME's own form: the title bar is the
// toolbar, and the page keeps the window's whole height) whose menu button
// drops down the main menu's items, in sections, with their keys, and whose
// close button hides the window.
// Every key equivalent of the menu works with Control in place of Command,
// whether or not the menu is open: the editing keys go to the page (Control-V
// pastes into the focused field), Control-M minimises, Control-H and
// Control-W hide, Control-Q quits.
//
// Quitting is always the orderly way: the window goes at once and run()
// returns, so start-up stops the agent, closes the server and removes the
// instance file. (Nothing on Linux ends a program behind its back the way the
// platform's terminate does on macOS.)
//
// The window is made when first shown; its web view too, or at start-up
// already when the window starts shown, so that the web engine starts while
// the window is built. The view then lives on, hidden or shown, until the
// window has stayed hidden for the release time (10 minutes): then the view
// and with it the engine's processes go, and the memory with them. The next
// show makes a new view, which loads the page again; the page puts itself
// back as it was from the view it left with the node.
//
// Threading: everything runs on the main thread, in GTK's main loop; a
// watcher thread follows the shell's signals and reaches the loop only
// through jobs queued for it (main_loop_jobs.hpp), which the loop runs in
// order, also those queued before it started.
#pragma once

#include "desktop/window.hpp"

// The module's one entry point: GTK set up on this (the main) thread, and a
// new window shell that the caller owns; null when GTK cannot open the
// display. The caller has set the locale categories it wants (GTK's own
// setlocale is turned off, so numbers keep the C locale's form).
extern "C" brisel::desktop::WindowShell* brisel_open_gtk_window_shell();

// The symbol's name, for dlsym.
inline constexpr const char* kOpenGtkWindowShellSymbol = "brisel_open_gtk_window_shell";
