// The owner's changes without a browser, for servers and scripts:
//
//   brisel-node setup [--accept-terms]   store a device token and accept the
//                                        operator terms, as the page's set-up
//   brisel-node pause                    stop sharing (the page's "Pause")
//   brisel-node resume                   share again
//   brisel-node forget                   remove the device token
//
// A running instance (found as "--status" finds it) is asked through its
// control API, so its own checks and errors apply and the change takes effect
// at once; when none runs, the same change is made to the settings file by
// the same code the node runs (NodeControl), for its next start.
//
// The token is read from standard input, never from the command line (every
// local user can read a process's arguments): the first line, or, at a
// terminal, a line typed with echo off. At a terminal the terms are asked
// for too; otherwise "--accept-terms" accepts them, after printing where
// they are. A token's form is checked before the consent, as on the page.
//
// Exit status (help_text() lists them too):
//   0  done; "setup" with a running node: it came online, or it is still on
//      its way (what holds it back is printed)
//   1  refused: the token's form, the terms not accepted, no token stored
//      (pause, resume), the settings not saved, or the hub refused the token
//   3  a node runs but did not answer in time: the change may not be made
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/timing.hpp"

namespace brisel::app {

// Where a command reads its answers and says what it did.
class Console {
 public:
  virtual ~Console() = default;
  // Whether the owner types the input at a terminal.
  virtual bool interactive() const = 0;
  // One line of input without its line end; nullopt at the input's end. With
  // `hidden`, a terminal does not show what is typed.
  virtual std::optional<std::string> read_line(bool hidden) = 0;
  virtual void out(std::string_view text) = 0;  // results
  virtual void err(std::string_view text) = 0;  // prompts and refusals
};

// The process's standard input, output and error.
Console& standard_console();

// Whether `name` is one of the commands above.
bool is_owner_command(std::string_view name);

// The longest line of input read; a longer one is no token.
inline constexpr std::size_t kMaxInputLine = 4096;

// What the page says for each of its error codes ("bad_token", ...) that a
// command may meet, in English; empty for another code.
std::string refusal_text(std::string_view code);

// Runs the command `name` on the node whose configuration folder is `dir`.
int owner_command(std::string_view name, const std::filesystem::path& dir, bool accept_terms,
                  const Timing& timing, Console& console);

}  // namespace brisel::app
