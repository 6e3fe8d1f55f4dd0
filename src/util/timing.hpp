// Every time limit and interval of the program lives here, in one place.
//
// Production code takes a `Timing` (by value or const reference) from whoever
// builds it; `Timing{}` holds the documented values. Tests build a shrunk copy
// so that no test waits for a production duration.
#pragma once

#include <chrono>
#include <string_view>
#include <utility>

namespace brisel {

using Duration = std::chrono::steady_clock::duration;
using namespace std::chrono_literals;

// Every Duration member is also listed by name in kTimingDurations below.
struct Timing {
  // Multiplexer.
  Duration mux_keepalive_interval = 20s;  // one ping every interval
  Duration mux_write_timeout = 10s;  // a frame not sent by then fails; also the ping answer limit
  Duration mux_stream_close_timeout = 300s;  // after our FIN, the peer's FIN must come by then
  Duration mux_stream_open_timeout = 75s;    // only for streams we open

  // Agent reconnect loop.
  Duration agent_backoff_initial = 1s;
  Duration agent_backoff_double_below = 60s;  // the delay doubles while below this
  Duration agent_long_session = 60s;          // an attempt longer than this resets the delay
  Duration agent_pause = 60s;                 // wait after the hub says the device is stopped
  Duration agent_relay_drain = 15s;  // a dropped agent waits this long for its relays to end

  // Hub session.
  Duration hub_handshake = 20s;
  Duration hub_dial_attempt = 10s;  // each address of the hub (or its proxy) tried
  Duration hub_close_write = 5s;
  Duration hub_close_wait = 5s;

  // Stream relay.
  Duration relay_request_line = 15s;
  Duration relay_connect = 10s;  // resolution and every attempt together
  Duration relay_dial_attempt = 10s;
  Duration relay_proxy_handshake = 15s;

  // Bandwidth caps.
  Duration rate_burst = 50ms;  // a quiet spell saves up at most this much of a cap's rate
  Duration rate_slice = 10ms;  // one grant of a cap carries at most this much of its rate

  // Sharing terms: data quota and schedule.
  Duration usage_save = 60s;     // the count of the period is saved this often
  Duration terms_recheck = 60s;  // the local clock is read again at least this often
                                 // (a clock set forward or back)
  // At start, the power and network services are waited for this long
  // before sharing starts without their answer.
  Duration power_first_read = 2s;

  // Traffic history: the width of one bucket of the last hour, and the span
  // the buckets cover together. The usage meter samples once a bucket.
  Duration history_bucket = 10s;
  Duration history_span = 3600s;

  // Control server and application.
  Duration control_header_read = 10s;
  Duration control_request = 15s;  // a request's headers, body and answer written together
                                   // (its handler's own time aside)
  Duration control_keepalive_idle = 10s;  // an open connection waiting for its next request
  // After a failed accept (out of descriptors, say) the listener tries again.
  Duration control_accept_retry = 50ms;
  Duration earnings_interval = 300s;  // at most one earnings query per interval
  Duration earnings_query = 15s;      // the whole earnings exchange, body included
  Duration instance_probe = 2s;       // each request to a running instance, until its headers
  Duration quit_delay = 200ms;        // between answering "quit" and quitting
  // A command's change sent to the running node ("brisel-node pause"), until
  // its answer: a change may wait for the old agent to stop (some 10 s).
  Duration owner_request = 20s;
  // "brisel-node setup" with a node running: how long it waits for the new
  // token to bring the node online or be refused, looking every poll.
  Duration setup_wait = 30s;
  Duration setup_poll = 250ms;
  // A window hidden this long ends its web engine, giving its memory back.
  Duration window_release_hidden = 10min;

  // Self-update.
  Duration update_wait_poll = 500ms;  // a new version polls for the previous one to go
  int update_wait_polls = 60;
  Duration update_first_check = 120s;
  Duration update_interval = 6h;
  Duration update_manifest_deadline = 30s;    // the manifest exchange, body included
  Duration update_download_deadline = 30min;  // the package request and its whole transfer
  Duration update_bundle_check = 30s;  // Linux: the new bundle's "--version" must answer by then
  // After an installation the old version waits this long for the new one to
  // confirm its start (else it rolls back), looking every poll.
  Duration update_confirm_wait = 180s;
  Duration update_confirm_poll = 200ms;
  // A child whose output has ended is looked at this often until it ends.
  Duration process_exit_poll = 5ms;

  // Every duration multiplied by `scale` (0 < scale <= 1): tests of the real
  // program make it quick this way. A copy unchanged for any other scale.
  Timing scaled(double scale) const;

  // Sets the duration named `name` (a member's name, "agent_pause"); false
  // when there is no such member.
  bool set(std::string_view name, Duration d);

  // The documented values.
  static const Timing& production() {
    static const Timing kProduction{};
    return kProduction;
  }
};

// Every duration member of Timing by name: scaled() and set() go through it.
inline constexpr std::pair<std::string_view, Duration Timing::*> kTimingDurations[] = {
    {"mux_keepalive_interval", &Timing::mux_keepalive_interval},
    {"mux_write_timeout", &Timing::mux_write_timeout},
    {"mux_stream_close_timeout", &Timing::mux_stream_close_timeout},
    {"mux_stream_open_timeout", &Timing::mux_stream_open_timeout},
    {"agent_backoff_initial", &Timing::agent_backoff_initial},
    {"agent_backoff_double_below", &Timing::agent_backoff_double_below},
    {"agent_long_session", &Timing::agent_long_session},
    {"agent_pause", &Timing::agent_pause},
    {"agent_relay_drain", &Timing::agent_relay_drain},
    {"hub_handshake", &Timing::hub_handshake},
    {"hub_dial_attempt", &Timing::hub_dial_attempt},
    {"hub_close_write", &Timing::hub_close_write},
    {"hub_close_wait", &Timing::hub_close_wait},
    {"relay_request_line", &Timing::relay_request_line},
    {"relay_connect", &Timing::relay_connect},
    {"relay_dial_attempt", &Timing::relay_dial_attempt},
    {"relay_proxy_handshake", &Timing::relay_proxy_handshake},
    {"rate_burst", &Timing::rate_burst},
    {"rate_slice", &Timing::rate_slice},
    {"usage_save", &Timing::usage_save},
    {"terms_recheck", &Timing::terms_recheck},
    {"power_first_read", &Timing::power_first_read},
    {"history_bucket", &Timing::history_bucket},
    {"history_span", &Timing::history_span},
    {"control_header_read", &Timing::control_header_read},
    {"control_request", &Timing::control_request},
    {"control_keepalive_idle", &Timing::control_keepalive_idle},
    {"control_accept_retry", &Timing::control_accept_retry},
    {"earnings_interval", &Timing::earnings_interval},
    {"earnings_query", &Timing::earnings_query},
    {"instance_probe", &Timing::instance_probe},
    {"quit_delay", &Timing::quit_delay},
    {"owner_request", &Timing::owner_request},
    {"setup_wait", &Timing::setup_wait},
    {"setup_poll", &Timing::setup_poll},
    {"window_release_hidden", &Timing::window_release_hidden},
    {"update_wait_poll", &Timing::update_wait_poll},
    {"update_first_check", &Timing::update_first_check},
    {"update_interval", &Timing::update_interval},
    {"update_manifest_deadline", &Timing::update_manifest_deadline},
    {"update_download_deadline", &Timing::update_download_deadline},
    {"update_bundle_check", &Timing::update_bundle_check},
    {"update_confirm_wait", &Timing::update_confirm_wait},
    {"update_confirm_poll", &Timing::update_confirm_poll},
    {"process_exit_poll", &Timing::process_exit_poll},
};

inline Timing Timing::scaled(double scale) const {
  Timing t = *this;
  if (!(scale > 0 && scale <= 1)) return t;
  for (const auto& [name, member] : kTimingDurations) {
    t.*member = std::chrono::duration_cast<Duration>(t.*member * scale);
  }
  return t;
}

inline bool Timing::set(std::string_view name, Duration d) {
  for (const auto& [n, member] : kTimingDurations) {
    if (n == name) {
      this->*member = d;
      return true;
    }
  }
  return false;
}

}  // namespace brisel
