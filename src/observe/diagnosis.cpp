/*
 * Reduces the node's settings, agent state and counters to a single cause, then renders that cause
 * as a code, an English sentence or a JSON object. The decision is an ordered chain of checks
 * where the first match wins, so moving a check changes the answer. The rendering functions take
 * the cause as given and use the counters only for figures, so pass them the same counters the
 * decision was made from.
 */
#include "observe/diagnosis.hpp"

#include "util/time_text.hpp"

namespace brisel::observe {

Diagnosis diagnose(const DiagnosisInput& in) {
  using agent::State;
  // The owner's side is settled before the connection is looked at. A rejected token comes ahead
  // of the stopped check, so it is still reported when sharing is off.
  if (!in.configured) return Diagnosis::kNoToken;
  if (in.state == State::kRejected) return Diagnosis::kTokenRejected;
  if (!in.running) return Diagnosis::kStopped;
  if (in.terms_pause) return Diagnosis::kPausedByTerms;
  if (in.state == State::kPaused) return Diagnosis::kPausedByHub;
  if (in.state != State::kOnline) {
    // Reconnecting after a session that had been up is not a failure to reach the hub.
    const bool failing = in.seen.sessions_failed > 0 && in.seen.last_failure != "dropped";
    // Three failed sessions whose last failure is "dropped" give kConnecting, unless the state is
    // kRetrying, which gives kHubUnreachable whatever the counters say.
    return failing || in.state == State::kRetrying ? Diagnosis::kHubUnreachable
                                                   : Diagnosis::kConnecting;
  }
  const std::int64_t refused = in.seen.streams_refused();
  const std::int64_t opened = in.seen.streams_opened();
  if (opened == 0 && refused == 0) return Diagnosis::kNoStreamsYet;
  // A strict majority is needed: 6 refused against 5 opened is kStreamsRefused, 5 against 5 is
  // kOk. A single refusal with nothing opened is enough too.
  if (refused > opened) return Diagnosis::kStreamsRefused;
  return Diagnosis::kOk;
}

// Returns string literals, so the view stays valid for the whole run.
std::string_view to_string(Diagnosis d) {
  switch (d) {
    case Diagnosis::kNoToken:
      return "no_token";
    case Diagnosis::kTokenRejected:
      return "token_rejected";
    case Diagnosis::kStopped:
      return "stopped";
    case Diagnosis::kPausedByTerms:
      return "paused_terms";
    case Diagnosis::kPausedByHub:
      return "paused_hub";
    case Diagnosis::kConnecting:
      return "connecting";
    case Diagnosis::kHubUnreachable:
      return "hub_unreachable";
    case Diagnosis::kNoStreamsYet:
      return "no_streams";
    case Diagnosis::kStreamsRefused:
      return "streams_refused";
    case Diagnosis::kOk:
      return "ok";
  }
  return "ok";
}

std::string explain(Diagnosis d, const agent::Counts& seen) {
  switch (d) {
    case Diagnosis::kNoToken:
      return "No device token is stored: open the control page and paste one.";
    case Diagnosis::kTokenRejected:
      return "The hub rejected the device token: create a new device and paste its token.";
    case Diagnosis::kStopped:
      return "Sharing is stopped on this computer.";
    case Diagnosis::kPausedByTerms:
      return "Sharing is paused by your data limit or schedule.";
    case Diagnosis::kPausedByHub:
      return "The device is paused in the service's panel.";
    case Diagnosis::kConnecting:
      return "Connecting to the hub.";
    case Diagnosis::kHubUnreachable:
      // The bracketed part is left out when no failure is recorded, which can happen when
      // kRetrying alone led here.
      return "The hub cannot be reached" +
             (seen.last_failure.empty() ? std::string()
                                        : " (last failure: " + seen.last_failure + ")") +
             "; retrying automatically.";
    case Diagnosis::kNoStreamsYet:
      return "Online, but the hub has not sent any traffic yet.";
    case Diagnosis::kStreamsRefused:
      return "Streams arrive but are refused or fail (" + std::to_string(seen.streams_refused()) +
             " refused, " + std::to_string(seen.streams_opened()) + " opened).";
    case Diagnosis::kOk:
      return "Online and sharing.";
  }
  return {};
}

// Writes one complete object as a value, so inside an outer object the caller writes the key
// first. Figures that have no value yet are omitted rather than written as null, and readers must
// expect those keys to be missing.
void write_diagnosis(json::Writer& w, Diagnosis d, const agent::Counts& s) {
  w.begin_object();
  w.key("code").string(to_string(d));
  w.key("streams").begin_object();
  // The keys come from the shared outcome table, so an outcome added there appears here without a
  // change, zero counts included.
  for (const relay::OutcomeNames& o : relay::kOutcomeNames) {
    w.key(o.member).integer(s.stream(o.outcome));
  }
  w.end_object();
  if (s.last_stream) w.key("lastStreamAt").string(format_rfc3339(s.last_stream));
  w.key("sessions").begin_object();
  w.key("established").integer(s.sessions_established);
  w.key("rejected").integer(s.sessions_rejected);
  w.key("paused").integer(s.sessions_paused);
  w.key("failed").integer(s.sessions_failed);
  w.end_object();
  if (!s.last_failure.empty()) w.key("lastFailure").string(s.last_failure);
  if (s.last_failure_at) w.key("lastFailureAt").string(format_rfc3339(s.last_failure_at));
  if (s.keepalive_rtt) {
    // Converting to a double keeps fractions of a millisecond: 1500 microseconds is written as
    // 1.5.
    w.key("rttMs").number(std::chrono::duration<double, std::milli>(*s.keepalive_rtt).count());
  }
  w.end_object();
}

}  // namespace brisel::observe
