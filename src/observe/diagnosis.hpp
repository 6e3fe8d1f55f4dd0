// "Why no traffic": one plain word for what holds the node back, decided
// from the settings, the agent's state and what it met (agent/counters.hpp). No I/O here; the page
// and the status command put it into words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/counters.hpp"
#include "agent/reconnect_policy.hpp"
#include "util/json.hpp"

namespace brisel::observe {

enum class Diagnosis {
  kNoToken,         // no device token stored
  kTokenRejected,   // the hub refused the token (401)
  kStopped,         // the owner stopped sharing
  kPausedByTerms,   // the owner's terms (quota or schedule) pause sharing
  kPausedByHub,     // the hub says the device is stopped (403)
  kConnecting,      // the first attempt is under way
  kHubUnreachable,  // attempts fail; the last failure's kind says why
  kNoStreamsYet,    // online, but the hub has opened no stream yet
  kStreamsRefused,  // streams arrive but most are refused or fail
  kOk,              // online and relaying
};

struct DiagnosisInput {
  bool configured = false;
  bool running = false;      // the owner's choice
  bool terms_pause = false;  // the owner's terms pause sharing now
  agent::State state = agent::State::kStopped;
  agent::Counts seen;
};

Diagnosis diagnose(const DiagnosisInput& in);

// "no_token", "token_rejected", "stopped", "paused_terms", "paused_hub",
// "connecting", "hub_unreachable", "no_streams", "streams_refused", "ok".
std::string_view to_string(Diagnosis d);

// One sentence in English, for the status command (the page has its own
// texts in both languages).
std::string explain(Diagnosis d, const agent::Counts& seen);

// The snapshot's "diagnosis" member: the word, then the figures behind it.
void write_diagnosis(json::Writer& w, Diagnosis d, const agent::Counts& seen);

}  // namespace brisel::observe
