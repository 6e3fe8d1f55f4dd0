// The agent's state words and its status as JSON; no I/O here.
#include "agent/status.hpp"
#include "util/json.hpp"
#include "util/time_text.hpp"

namespace brisel::agent {

// The switch has no default, so a compiler can warn when a new State lacks its word; the last
// return covers a value outside the enum.
std::string_view to_string(State s) {
  switch (s) {
    case State::kStopped:
      return "stopped";
    case State::kConnecting:
      return "connecting";
    case State::kOnline:
      return "online";
    case State::kRetrying:
      return "retrying";
    case State::kPaused:
      return "paused";
    case State::kRejected:
      return "rejected";
  }
  return "stopped";
}

// up_bytes and down_bytes are left out. App::state() inserts this text raw, so it must stay one
// complete JSON value.
std::string to_json(const Status& s) {
  json::Writer w;
  w.begin_object();
  w.key("state").string(to_string(s.state));
  w.key("since").string(format_rfc3339(s.since));
  w.key("sharedBytes").integer(s.shared_bytes);
  w.key("conns").integer(s.conns);
  w.end_object();
  return w.take();
}

}  // namespace brisel::agent
