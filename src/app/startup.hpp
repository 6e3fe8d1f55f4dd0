// The pieces of start-up that need no running program: the command line, the
// configuration folder's creation (where it is: host/config_folder.hpp), the
// secret, and the wait for a previous version.
#pragma once

#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/clock.hpp"
#include "util/timing.hpp"

namespace brisel::app {

struct StartOptions {
  bool background = false;    // "--background": start hidden; with another instance, just exit
  bool after_update = false;  // "--after-update": wait for the previous version to go away
  std::string hub;            // "--hub=URL"; empty: the default hub
  std::string metrics;        // "--metrics=HOST:PORT"; empty: as the settings say
  bool status = false;        // "--status": report on the running instance and exit
  bool json = false;          // "--json", with "--status": the snapshot as JSON
  bool help = false;          // "--help" or "-h": print the command line's help and exit
  std::string config_dir;     // "--config-dir=PATH": the configuration folder; empty: the usual
  bool accept_terms = false;  // "--accept-terms", with "setup": the operator terms are accepted
  std::string command;        // the first bare word (a subcommand: "setup", ...); empty: none
  std::string unknown;        // the first argument that is none of these; empty: none
};

// Reads the arguments after the program path. Exact, case-sensitive options;
// "--hub=" or "--metrics=" with nothing after it is ignored, the last one
// wins. The process serial number macOS adds to a program its file manager
// starts ("-psn_0_12345") is ignored. The first argument that does not start
// with "-" is the command (the caller decides whether it knows it); any other
// argument is unknown.
StartOptions parse_command_line(std::span<const std::string_view> args);

// What "--help" prints: the options and the exit statuses.
std::string_view help_text();

// Creates `dir` and its missing parents with mode 0700. Errors are ignored.
void make_config_dir(const std::filesystem::path& dir);

// 2n lower-case hexadecimal digits of n bytes from the system's secure random
// source. A failure of that source ends the process at once.
std::string random_hex(std::size_t n);

// Waits while anything still answers at the address of the instance file in
// `dir` (host::instance_answers): at most `polls` probes, `interval` apart
// on `clock`; ends early once `stop` is requested.
void wait_previous(const std::filesystem::path& dir, int polls, Duration interval, Duration probe,
                   const Clock& clock = system_clock(), const std::stop_token& stop = {});

}  // namespace brisel::app
