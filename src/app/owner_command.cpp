/*
 * Carries out the owner's setup, pause, resume and forget commands from a terminal or a script and
 * turns the outcome into an exit status. Each command first looks for a running instance: if one
 * answers, the change is posted to its control API, otherwise a short-lived NodeControl edits the
 * settings in the configuration folder. Setup reads the token and then the consent before it looks
 * for an instance, so a refused input changes nothing. Refusals from both routes pass as short
 * codes through refuse(), which words them with refusal_text().
 */
#include "app/owner_command.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "app/control_api.hpp"
#include "app/node_control.hpp"
#include "desktop/autostart.hpp"
#include "host/single_instance.hpp"
#include "net/http_client.hpp"
#include "observe/status_command.hpp"
#include "util/build_settings.hpp"
#include "util/json.hpp"
#include "util/time_text.hpp"

namespace brisel::app {
namespace {

// ---- the standard console ----

// The terminal's settings while echo is off, for a signal that ends the
// process mid-line: the owner's terminal must not stay silent.
struct termios g_saved_termios {};
// Written by read_line and read by the signal handler, hence the type: a volatile sig_atomic_t can
// be shared with a handler that interrupts the same thread.
volatile sig_atomic_t g_echo_off = 0;

// Puts the terminal back, then lets the signal do its usual work: with the default action
// restored, the raised signal ends the process, so a waiting shell sees a death by that signal and
// not an ordinary exit.
void restore_echo_and_die(int sig) {
  if (g_echo_off != 0) (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

class StandardConsole final : public Console {
 public:
  bool interactive() const override { return ::isatty(STDIN_FILENO) == 1; }

  std::optional<std::string> read_line(bool hidden) override {
    // The order of the tests matters: the settings are saved only for a hidden read at a terminal,
    // and if saving fails the line is read with echo left on, since there would be nothing to
    // restore afterwards.
    const bool quiet = hidden && interactive() && ::tcgetattr(STDIN_FILENO, &g_saved_termios) == 0;
    std::array<struct sigaction, 3> before{};
    if (quiet) {
      struct sigaction sa {};
      sa.sa_handler = restore_echo_and_die;
      ::sigemptyset(&sa.sa_mask);
      const std::array<int, 3> sigs{SIGINT, SIGTERM, SIGHUP};
      // The handlers go in before echo goes off, so there is no moment at which SIGINT, SIGTERM or
      // SIGHUP could leave the terminal silent. The earlier actions are kept in `before` for the
      // way back.
      for (std::size_t i = 0; i < sigs.size(); ++i) ::sigaction(sigs[i], &sa, &before[i]);
      struct termios silent = g_saved_termios;
      silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // ECHONL still shows the Enter key's newline, so the next message starts on its own line
      // instead of behind the prompt.
      silent.c_lflag |= ECHONL;
      // Set before the change to the terminal: a signal between the two lines merely restores
      // settings that are still in force.
      g_echo_off = 1;
      (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    std::optional<std::string> line = read_raw_line();
    if (quiet) {
      (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
      // Cleared only once echo is back, and the old handlers return last; the reverse order would
      // leave a gap where a signal ends the process with echo off.
      g_echo_off = 0;
      const std::array<int, 3> sigs{SIGINT, SIGTERM, SIGHUP};
      for (std::size_t i = 0; i < sigs.size(); ++i) ::sigaction(sigs[i], &before[i], nullptr);
    }
    return line;
  }

  void out(std::string_view text) override { write(stdout, text); }
  void err(std::string_view text) override { write(stderr, text); }

 private:
  static void write(std::FILE* f, std::string_view text) {
    // Flushed at once because prompts end without a newline and must be visible before the program
    // waits for input.
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
  }

  // Up to the line's end or the input's; a line longer than kMaxInputLine
  // is read to its end and kept cut (it is no token either way).
  static std::optional<std::string> read_raw_line() {
    std::string line;
    // Tells the end of input from an empty line: "\n" gives an empty string, no input at all gives
    // nullopt, and a last line without a newline still counts.
    bool any = false;
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
      any = true;
      if (c == '\n') return line;
      // Keeps at most kMaxInputLine + 1 characters, so a cut line still shows as too long. The
      // rest is consumed here; otherwise it would be taken as the answer to the next question.
      if (line.size() <= kMaxInputLine) line += static_cast<char>(c);
    }
    if (!any) return std::nullopt;
    return line;
  }
};

// ---- talking to the running node ----

constexpr std::size_t kMaxAnswer = 1 << 20;

// `answered` is false when the exchange itself failed; status and body mean something only when it
// is true.
struct Answer {
  bool answered = false;
  int status = 0;
  std::string body;
};

Answer ask(const std::string& url, const std::string& route, std::optional<std::string> body,
           Duration deadline) {
  net::Request req;
  req.url = url + route;
  req.deadline = deadline;
  req.max_body = kMaxAnswer;
  // The node listens on loopback; no proxy stands in between.
  req.use_env_proxy = false;
  if (body) {
    req.method = "POST";
    req.headers = {{"X-Brisel", "1"}, {"Content-Type", "application/json"}};
    req.body = std::move(body);
  }
  net::Response resp;
  // A true result from exchange is an error, and whatever had arrived by then is dropped.
  if (net::exchange(req, resp)) return {};
  return {true, resp.status, std::move(resp.body)};
}

std::string member_text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Text that is no JSON object reads as an empty one, so callers just find the member missing and
// need no error path of their own.
boost::json::object parse_object(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.get_object());
}

// The agent's state word in a snapshot ("online", "rejected", ...).
std::string state_of(std::string_view snapshot) {
  const boost::json::object s = parse_object(snapshot);
  const auto* status = s.if_contains("status");
  return status != nullptr && status->is_object() ? member_text(status->get_object(), "state")
                                                  : std::string();
}

// ---- what the commands say ----

constexpr int kDone = 0;
constexpr int kRefused = 1;
// Apart from kRefused because the outcome is unknown: the node may have made the change before the
// deadline passed.
constexpr int kNoAnswer = 3;

// A code without a text of its own is shown as it is, for example "Brisel Node refused the change
// (status 500)."
int refuse(Console& c, std::string_view code) {
  const std::string text = refusal_text(code);
  c.err((text.empty() ? "Brisel Node refused the change (" + std::string(code) + ")." : text) +
        "\n");
  return kRefused;
}

int no_answer(Console& c) {
  c.err(
      "Brisel Node is running but did not answer in time, so the change may not have been "
      "made. Look with brisel-node --status and try again.\n");
  return kNoAnswer;
}

std::string terms_address() {
  return "https://" + std::string(build::kServiceHost) + "/operator-terms";
}

// A node's agent for changes made to the settings file alone: it never
// connects anywhere.
class IdleAgent final : public NodeAgent {
 public:
  void start(const std::string&) override {}
  void stop() override {}
  agent::Status status() const override { return {}; }
};

// The empty hub address is harmless here, because the factory hands out an IdleAgent whose start
// does nothing.
NodeControl offline_node(const std::filesystem::path& dir) {
  return {dir, std::string(), [](const std::string&) { return std::make_shared<IdleAgent>(); }};
}

std::string error_code_in(const Answer& a) {
  return member_text(parse_object(a.body), "error");
}

// Sends one action to the running node at `url`: kDone, or what the refusal
// or the silence calls for.
int send(Console& c, const std::string& url, std::string_view action, std::string body,
         const Timing& timing) {
  const Answer a = ask(url, "api/" + std::string(action), std::move(body), timing.owner_request);
  if (!a.answered) return no_answer(c);
  if (a.status == 200) return kDone;
  // An error answer without a readable code falls back to its HTTP status, so the owner still gets
  // something to go by.
  const std::string code = error_code_in(a);
  return refuse(c, code.empty() ? "status " + std::to_string(a.status) : code);
}

// After a new token: waits for the node to come online or be refused.
int await_online(Console& c, const std::string& url, const std::filesystem::path& dir,
                 const Timing& timing) {
  // The steady clock keeps the wait unaffected by clock changes. The limit is tested after a
  // request, so the state is asked for at least once, and the wait can overrun by about one probe
  // and one poll pause.
  const auto end = std::chrono::steady_clock::now() + timing.setup_wait;
  std::string snapshot;
  for (;;) {
    const Answer a = ask(url, "api/state", std::nullopt, timing.instance_probe);
    if (a.answered && a.status == 200) {
      // Holds the last good answer, so that the report after a timeout still has something to show
      // if later requests fail.
      snapshot = a.body;
      const std::string state = state_of(snapshot);
      if (state == "online") {
        c.out("The device token is saved and Brisel Node is online, sharing.\n");
        return kDone;
      }
      if (state == "rejected") return refuse(c, "rejected");
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(timing.setup_poll);
  }
  // Not being online in time is still success: the node has already accepted the token, and only
  // the connection is outstanding.
  c.out("The device token is saved; Brisel Node is not online yet.\n");
  if (!snapshot.empty()) c.out(observe::status_report(snapshot, host::instance_file(dir)).text);
  return kDone;
}

// The token: one line of standard input, typed unseen at a terminal.
std::optional<std::string> read_token(Console& c) {
  // The prompt goes to standard error, which keeps standard output for results, and is left out
  // when the token is piped in.
  if (c.interactive()) c.err("Device token (from Share & earn; it is not shown as you type): ");
  std::optional<std::string> line = c.read_line(true);
  if (!line) return std::nullopt;
  std::string_view t = *line;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  // The carriage return covers input with Windows line ends: "TOKEN\r" becomes "TOKEN".
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) {
    t.remove_suffix(1);
  }
  return std::string(t);
}

// Whether the owner accepts the operator terms: "--accept-terms", or a "y"
// typed at a terminal.
bool read_consent(Console& c, bool accept_terms) {
  if (accept_terms) {
    c.err("The Node Operator Terms: " + terms_address() + "\nAccepted with --accept-terms.\n");
    return true;
  }
  // Without a terminal nobody can have seen the question, so further piped input is never taken as
  // consent.
  if (!c.interactive()) return false;
  c.err(
      "I agree to share my internet connection through the Brisel network under the Node "
      "Operator Terms (" +
      terms_address() +
      "). I understand that my IP address will be used for customers' web traffic, that "
      "devices on my local network are never accessible, and that I can stop sharing at any "
      "time. I confirm that my internet provider's terms allow this.\nDo you agree? [y/N] ");
  const std::optional<std::string> answer = c.read_line(false);
  // Only these four spellings agree; an empty line, the end of input or anything else is a no.
  return answer && (*answer == "y" || *answer == "Y" || *answer == "yes" || *answer == "Yes");
}

int setup(Console& c, const std::filesystem::path& dir, bool accept_terms, const Timing& timing) {
  const std::optional<std::string> token = read_token(c);
  if (!token || token->empty()) {
    c.err("No device token was given: brisel-node setup reads it from standard input.\n");
    return kRefused;
  }
  if (!valid_token(*token)) return refuse(c, "bad_token");
  if (!read_consent(c, accept_terms)) {
    c.err(refusal_text("consent_required"));
    if (!c.interactive()) c.err(" (--accept-terms accepts them for a script)");
    c.err("\n");
    return kRefused;
  }
  const std::string url = host::running_instance(dir, timing.instance_probe);
  if (!url.empty()) {
    json::Writer w;
    // `accept` may be a constant true because read_consent has returned true by this point.
    w.begin_object().key("token").string(*token).key("accept").boolean(true).end_object();
    if (const int r = send(c, url, "setup", w.take(), timing); r != kDone) return r;
    return await_online(c, url, dir, timing);
  }
  // A true result is a failure. The token's form and the consent were checked above, so what fails
  // here is reported as a failed save.
  if (offline_node(dir).setup(*token, format_utc_seconds(std::chrono::system_clock::now()))) {
    return refuse(c, "save_failed");
  }
  c.out(
      "The device token is saved. Brisel Node is not running: it shares with this token "
      "from its next start.\n");
  return kDone;
}

// Handles forget, resume and pause; a name that is neither of the first two acts as pause, so
// callers check it with is_owner_command first.
int change(Console& c, std::string_view name, const std::filesystem::path& dir,
           const Timing& timing) {
  const std::string url = host::running_instance(dir, timing.instance_probe);
  const bool on = name == "resume";
  int r = kDone;
  if (name == "forget") {
    if (!url.empty()) {
      // With a node running, the whole of forgetting is left to it. Otherwise the login entry is
      // switched off here, only after the token is gone, and a failure to do so does not change
      // the result.
      r = send(c, url, "forget", "{}", timing);
    } else if (offline_node(dir).forget()) {
      r = refuse(c, "save_failed");
    } else {
      (void)desktop::set_autostart(desktop::login_item_from_process(), false);
    }
    if (r == kDone) c.out("The device token is removed: this machine no longer shares.\n");
    return r;
  }
  if (!url.empty()) {
    r = send(c, url, "run", on ? R"({"run":true})" : R"({"run":false})", timing);
  } else if (const std::error_code ec = offline_node(dir).run(on)) {
    r = refuse(c, ec == NodeControl::Errc::kNotConfigured ? "not_configured" : "save_failed");
  }
  if (r != kDone) return r;
  // Without a running node the change takes effect later, and the message says so: "Sharing
  // resumed from Brisel Node's next start."
  const std::string when = url.empty() ? " from Brisel Node's next start" : "";
  c.out(on ? "Sharing resumed" + when + ".\n"
           : "Sharing is paused" + when + " until you resume it (brisel-node resume).\n");
  return kDone;
}

}  // namespace

Console& standard_console() {
  static StandardConsole console;
  return console;
}

bool is_owner_command(std::string_view name) {
  return name == "setup" || name == "forget" || name == "pause" || name == "resume";
}

// Returns an empty string for an unknown code, which refuse() relies on for its fallback. The
// texts carry no newline; callers add it.
std::string refusal_text(std::string_view code) {
  if (code == "bad_token") {
    return "That doesn't look like a device token. It starts with " +
           std::string(build::kTokenPrefix) + " — copy it again from Share & earn.";
  }
  if (code == "consent_required") return "Please accept the terms first.";
  if (code == "rejected") {
    return "This token was rejected — the device may have been removed. Create a new device in "
           "Share & earn and paste its token.";
  }
  if (code == "save_failed") {
    return "Your settings could not be saved (is the disk full?), so nothing was changed.";
  }
  if (code == "not_configured") {
    return "No device token is stored here: set one up first (brisel-node setup).";
  }
  return {};
}

int owner_command(std::string_view name, const std::filesystem::path& dir, bool accept_terms,
                  const Timing& timing, Console& console) {
  if (name == "setup") return setup(console, dir, accept_terms, timing);
  return change(console, name, dir, timing);
}

}  // namespace brisel::app
