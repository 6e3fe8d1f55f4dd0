/*
 * Helpers for the time before the node runs. Parsing only sorts arguments into StartOptions and
 * reports nothing: the caller looks at `unknown` and `command` and decides what to do. The rest
 * creates the configuration folder, makes random text and waits for an earlier instance to stop
 * answering. They share no state; the wait takes its clock and stop token from the caller, so that
 * it can be timed and cut short from outside.
 */
#include "app/startup.hpp"

#include <openssl/rand.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "host/single_instance.hpp"
#include "util/files.hpp"

namespace brisel::app {

StartOptions parse_command_line(std::span<const std::string_view> args) {
  StartOptions o;
  // The first branch that matches takes the argument, so their order matters: known options come
  // before the bare word, and what is left over is unknown.
  for (const std::string_view a : args) {
    if (a == "--background") {
      o.background = true;
    } else if (a == "--after-update") {
      o.after_update = true;
    } else if (a.size() > 6 && a.starts_with("--hub=")) {
      // The size test lets only a non-empty value in, so a later "--hub=" does not erase an
      // address given earlier.
      o.hub = std::string(a.substr(6));
    } else if (a.size() > 10 && a.starts_with("--metrics=")) {
      o.metrics = std::string(a.substr(10));
    } else if (a == "--status") {
      o.status = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--accept-terms") {
      o.accept_terms = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a.size() > 13 && a.starts_with("--config-dir=")) {
      o.config_dir = std::string(a.substr(13));
    } else if (a == "--hub=" || a == "--metrics=" || a.starts_with("-psn_")) {
      // An empty value leaves the setting as it is; macOS's serial number
      // means nothing here.
    } else if (o.command.empty() && !a.empty() && !a.starts_with('-')) {
      // Only the first bare word fits here; in "pause now", "pause" is the command and "now" falls
      // through to `unknown`.
      o.command = std::string(a);
    } else if (o.unknown.empty()) {
      // Keeps the first unknown argument and drops later ones, so a message can name the one that
      // came first.
      o.unknown = std::string(a);
    }
  }
  return o;
}

// The text is a string literal, so the view stays valid for the life of the process.
std::string_view help_text() {
  return "Usage: brisel-node [options]\n"
         "       brisel-node [--config-dir=PATH] setup [--accept-terms] < token\n"
         "       brisel-node [--config-dir=PATH] pause | resume | forget\n"
         "Shares part of this machine's internet connection with the Brisel network and\n"
         "shows its control page in a window (or, without a display, tells where it is).\n"
         "\n"
         "Options:\n"
         "  --background          start with the window hidden (as at login)\n"
         "  --hub=URL             the hub to connect to (default: the service's)\n"
         "  --metrics=HOST:PORT   serve the metrics endpoint on a loopback address\n"
         "  --status [--json]     report on the running node and exit\n"
         "  --config-dir=PATH     keep the settings and the node's state in PATH\n"
         "  --version             print the version and exit\n"
         "  --help, -h            print this help and exit\n"
         "  --after-update        (used by the updater) wait for the previous version\n"
         "\n"
         "Commands (they change the running node, or the settings when none runs):\n"
         "  setup                 store the device token read from standard input (at a\n"
         "                        terminal: typed unseen) and accept the operator terms\n"
         "                        (asked at a terminal; --accept-terms for a script)\n"
         "  pause, resume         stop sharing, share again\n"
         "  forget                remove the device token\n"
         "\n"
         "Exit status:\n"
         "  0  an orderly shutdown, or handed over to the node already running;\n"
         "     --status: the node is online; a command: done (setup: the node came\n"
         "     online, or what holds it back is printed)\n"
         "  1  the control page's loopback port could not be opened;\n"
         "     --status: the node runs but is not online;\n"
         "     a command: refused (the token's form, the terms not accepted, no token\n"
         "     stored, the settings not saved, or the hub refused the token)\n"
         "  2  an unknown option or command, or a refused metrics address;\n"
         "     --status: no node runs\n"
         "  3  a command: the node runs but did not answer in time\n";
}

// Returns nothing, so a caller learns of a failure only when it uses the folder.
void make_config_dir(const std::filesystem::path& dir) {
  (void)files::make_dirs(dir, 0700);
}

std::string random_hex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<unsigned char> bytes(n);
  // The buffer starts as zeros, so going on after a failure would return a predictable string. For
  // n = 0 the source is not asked and the result is empty.
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) std::abort();
  std::string out;
  out.reserve(2 * n);
  for (const unsigned char b : bytes) {
    // High half first, so that byte 0x0A gives "0a"; each byte yields exactly two digits.
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Returns the same way whether the instance has gone, the polls ran out or a stop was requested; a
// caller that needs to know must ask again. With `polls` at 0 or less it returns without probing.
void wait_previous(const std::filesystem::path& dir, int polls, Duration interval, Duration probe,
                   const Clock& clock, const std::stop_token& stop) {
  // Local to this call: nothing else locks or notifies them. They exist because the clock's wait
  // needs a lock and a condition variable.
  std::mutex mu;
  std::condition_variable_any cv;
  for (int i = 0; i < polls && !stop.stop_requested(); ++i) {
    // The previous version may be one that cannot prove itself: whatever
    // still answers at its address counts as not gone yet.
    if (!host::instance_answers(dir, probe)) return;
    std::unique_lock lock(mu);
    // The predicate is never true, so the wait ends when the interval is over or when `stop` is
    // requested, which the loop's condition then sees.
    clock.wait_until(lock, cv, stop, clock.after(interval), [] { return false; });
  }
}

}  // namespace brisel::app
