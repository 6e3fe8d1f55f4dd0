/*
 * Writes and reads the record of a bundle swap and decides what a start does about one it finds.
 * The decision is a pure function of the recorded state, the folder now at the bundle's path and
 * the starter process, so it can be repeated after another interruption.
 */
#include "update/update_journal.hpp"

#include <boost/json.hpp>

#include "util/json.hpp"

namespace brisel::update {

namespace {

// kStaging is left out on purpose of lookup: journal_json falls back to "staging", and
// parse_journal refuses that name like an unknown one.
constexpr std::pair<JournalState, std::string_view> kNames[] = {
    {JournalState::kStaged, "staged"},
    {JournalState::kSwapped, "swapped"},
    {JournalState::kConfirmed, "confirmed"},
    {JournalState::kRollingBack, "rolling_back"},
};

}  // namespace

std::string journal_json(const Journal& j) {
  std::string_view name = "staging";
  for (const auto& [state, n] : kNames) {
    if (state == j.state) name = n;
  }
  json::Writer w;
  w.begin_object();
  w.key("state").string(name);
  w.key("version").string(j.version);
  // An identity above the signed range is written as a negative number, and the cast in
  // parse_journal restores it: 2^64 - 1 is stored as -1.
  w.key("new").integer(static_cast<std::int64_t>(j.new_id));
  w.key("old").integer(static_cast<std::int64_t>(j.old_id));
  w.key("starter").integer(j.starter);
  w.end_object();
  return w.take() + "\n";
}

std::optional<Journal> parse_journal(std::string_view text) {
  boost::json::value v;
  if (json::parse_first(text, v) || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  std::string state;
  Journal j;
  std::int64_t new_id = 0;
  std::int64_t old_id = 0;
  if (!json::read_string(o, "state", state) || !json::read_string(o, "version", j.version) ||
      !json::read_int64(o, "new", new_id) || !json::read_int64(o, "old", old_id) ||
      !json::read_int64(o, "starter", j.starter))
    return std::nullopt;
  j.new_id = static_cast<std::uint64_t>(new_id);
  j.old_id = static_cast<std::uint64_t>(old_id);
  // Journal starts out as kStaging, so without this reset an unknown state name would pass as a
  // valid record.
  j.state = JournalState::kNone;
  for (const auto& [s, n] : kNames) {
    if (n == state) j.state = s;
  }
  if (j.state == JournalState::kNone || j.new_id == 0 || j.old_id == 0) return std::nullopt;
  return j;
}

Recovery decide_recovery(JournalState state, AtBundle at, Starter starter) {
  switch (state) {
    case JournalState::kNone:
      return Recovery::kNothing;
    case JournalState::kStaging:
    case JournalState::kConfirmed:
      return Recovery::kDiscard;
    case JournalState::kStaged:
    case JournalState::kSwapped:
      // Staged and swapped are judged alike because a kill right after the exchange leaves
      // "staged" with the new bundle in place. With kNew and no starter the start adopts it; if
      // that process ends unconfirmed, the next start finds kGone and rolls back.
      if (at != AtBundle::kNew) return Recovery::kDiscard;
      switch (starter) {
        case Starter::kNone:
          return Recovery::kAdopt;
        case Starter::kAlive:
          return Recovery::kGoOn;
        case Starter::kGone:
          return Recovery::kRollBack;
      }
      return Recovery::kRollBack;
    case JournalState::kRollingBack:
      // A rollback cut short is repeated while the new bundle is still in place; otherwise only
      // the journal folder is left to remove.
      return at == AtBundle::kNew ? Recovery::kRollBack : Recovery::kDiscard;
  }
  return Recovery::kNothing;
}

}  // namespace brisel::update
