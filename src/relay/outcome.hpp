// How a stream the hub opened ended up: relayed, or why not. One count per
// stream (relay.hpp counts them); the names below are the only spelling of
// each outcome anywhere: the state snapshot's and the control page's member
// ("api/state" under "diagnosis.streams") and the metrics' "outcome" label.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace brisel::relay {

enum class Outcome : std::size_t {
  kOpened,          // status 0 sent: the target is connected
  kBadRequest,      // status 1
  kRefusedPort,     // a mail port
  kRefusedLimit,    // the relay limit reached
  kRefusedAddress,  // the name has no public address
  kUnresolved,      // the name (or the port) did not resolve
  kUnreachable,     // no public address could be connected to
};

inline constexpr std::size_t kOutcomes = 7;

struct OutcomeNames {
  Outcome outcome;
  std::string_view member;  // JSON member, read by the control page and the status command
  std::string_view label;   // metric label value
};

// Every outcome once, in the order the snapshot writes them.
inline constexpr std::array<OutcomeNames, kOutcomes> kOutcomeNames{{
    {Outcome::kOpened, "opened", "opened"},
    {Outcome::kRefusedAddress, "refusedAddress", "refused_address"},
    {Outcome::kRefusedPort, "refusedPort", "refused_port"},
    {Outcome::kRefusedLimit, "limit", "refused_limit"},
    {Outcome::kUnresolved, "unresolved", "unresolved"},
    {Outcome::kUnreachable, "unreachable", "unreachable"},
    {Outcome::kBadRequest, "badRequest", "bad_request"},
}};

constexpr std::size_t index(Outcome o) {
  return static_cast<std::size_t>(o);
}

constexpr const OutcomeNames& names(Outcome o) {
  for (const OutcomeNames& n : kOutcomeNames) {
    if (n.outcome == o) return n;
  }
  return kOutcomeNames[0];
}

// Every outcome but kOpened: the stream was refused or failed.
constexpr bool refused(Outcome o) {
  return o != Outcome::kOpened;
}

}  // namespace brisel::relay
