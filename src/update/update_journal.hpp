// The journal of a bundle swap: what an installation has done so far,
// recorded beside the bundle so that a kill or a power loss at any step
// leaves something the next start can finish or undo.
//
// Beside the bundle B lives, during an installation only, the folder
// B + ".updating" holding:
//   bundle   the staged new bundle; after the swap, the previous one
//   state    this record, replaced atomically and synced at every step
// The swap itself exchanges B and the staged copy in one rename where the
// file system can, so that B always holds a complete bundle.
//
// Steps, each recorded before the next begins:
//   (no state)    the new bundle is being copied and synced
//   staged        the copy is complete and on disk; B is still the old one
//   (exchange)    B is the new bundle, "bundle" the old one
//   swapped       the new version may start; the old copy is kept
//   confirmed     the new version started and answered its first ping; the
//                 old copy may go
//   rolling_back  the new version failed; B is being given back
//
// Which folder is which is told by identity (the folder's inode number,
// which renames keep), never by the recorded step alone: a kill between the
// exchange and the next record leaves "staged" with B already new.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::update {

enum class JournalState { kNone, kStaging, kStaged, kSwapped, kConfirmed, kRollingBack };

struct Journal {
  JournalState state = JournalState::kStaging;
  std::string version;       // the new version
  std::uint64_t new_id = 0;  // identity of the new bundle's folder
  std::uint64_t old_id = 0;  // identity of the previous bundle's folder
  std::int64_t starter = 0;  // the process that started the new version; 0: none yet
};

std::string journal_json(const Journal& j);
// nullopt when `text` is no journal record (the caller treats that as a
// staging that never finished).
std::optional<Journal> parse_journal(std::string_view text);

// What the bundle's path holds now, by identity.
enum class AtBundle { kNew, kOld, kOther };
// The process recorded as having started the new version.
enum class Starter { kNone, kAlive, kGone };

// What a start does about a journal it finds.
enum class Recovery {
  kNothing,   // no journal
  kDiscard,   // remove the journal folder: the swap never happened, or is
              // confirmed, or was already undone
  kAdopt,     // this start is the new version's: record it as the starter
              // and go on; it confirms once it answers its ping
  kGoOn,      // another live process is the new version's start: leave it
  kRollBack,  // the new version started and ended without confirming: give
              // B back to the previous bundle and start that instead
};

Recovery decide_recovery(JournalState state, AtBundle at, Starter starter);

}  // namespace brisel::update
