// Finding the installed bundle, telling whether it can be replaced, and
// replacing it so that a kill or a power loss at any moment leaves a program
// that starts.
//
// An installation (apply) unpacks and checks the package, stages a copy of
// the new bundle beside the installed one (B + ".updating/bundle"), syncs
// it, and exchanges the two folders by rename, recording every step in a
// journal beside them (update_journal.hpp). It then starts the new version
// and quits. The previous bundle is kept until the new version has started
// and answered its first ping (confirm); only then is it removed.
//
// Across processes:
//   old: apply -> quit -> await_successor: waits for the new version's
//        confirmation; when none comes in time, gives B back to the previous
//        bundle and starts it again.
//   new: cleanup (at every start, before anything else is set up): finishes
//        or undoes what the journal describes; then serves, pings itself and
//        confirm()s.
//
// A bundle is never touched while its folder holds anything its package did
// not put there (UpdateErrc::kForeignFiles).
//
// Threading: apply() runs on the update controller's thread; supported() and
// app_bundle() also on the control server's request threads at the same
// time (each write probe has a name of its own). cleanup(), confirm() and
// await_successor() run on the start-up thread. Processes are kept apart by
// a lock on the journal folder.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "update/bundle.hpp"
#include "util/timing.hpp"

namespace brisel::update {

// The journal folder's name suffix (beside the bundle, during an update).
inline constexpr std::string_view kJournalSuffix = ".updating";

// True when a new file can be created in `dir`: a probe named
// ".brisel-write-test-*" is created (mode 0600, exclusively) and removed at once.
bool writable(const std::filesystem::path& dir);

// Removes `path` with everything below it, giving the owner write and search
// permission back on every folder first (a read-only folder inside a bundle
// must not keep it). Links are removed, never followed. Ignores failures.
void remove_tree(const std::filesystem::path& path);

// Syncs every file and folder below `path`, and `path` itself, to disk.
std::error_code sync_tree(const std::filesystem::path& path);

class Installer {
 public:
  // `executable` is the running executable's path as the process reported it
  // at start, made absolute (empty when unknown). `timing` gives
  // update_confirm_wait and update_confirm_poll.
  Installer(BundlePlatform& platform, std::string executable, Timing timing = Timing::production());

  // The bundle the process runs from: the executable path with its links
  // resolved, handed to the platform. UpdateErrc::kNoExecutablePath when the
  // path is unknown, the file system's error when a link cannot be resolved,
  // UpdateErrc::kNotABundle when no bundle holds it.
  std::error_code app_bundle(std::filesystem::path& bundle) const;

  // Whether an update can replace this installation: it runs from a bundle
  // whose parent folder this user can write to. Asked anew at every call.
  bool supported() const;

  // Installs the package file `package` (already proved by its digest),
  // unpacking it into `update_dir` / "x"; `version` is the manifest's.
  // Success once the new version has been started. Refused, with nothing
  // changed: kForeignFiles when the bundle's folder holds the owner's files,
  // kUpdatePending when an earlier installation has not settled. On an error
  // after the swap the running bundle is given back its place.
  std::error_code apply(const std::filesystem::path& package,
                        const std::filesystem::path& update_dir, std::string_view version);

  enum class Start {
    kGoOn,  // start as usual
    kEnd,   // this process is a new version that already failed to start
            // once: the previous bundle is back in place and was started
            // instead; this process must end
  };
  // At every start: finishes or undoes an earlier installation from its
  // journal. Never fails.
  Start cleanup();

  // Whether this process is a freshly installed version that has yet to
  // confirm (cleanup() adopted the installation).
  bool awaiting_confirmation() const { return adopted_; }

  // Called by the new version once its control server has answered its
  // first ping: records that it started and removes the previous bundle.
  // False when the installation was rolled back meanwhile (this process then
  // runs a copy that is no longer installed and should end).
  bool confirm();

  // Called by the old version after it has quit following a successful
  // apply(): waits until the new version confirms; when it does not within
  // update_confirm_wait, gives the bundle back to the previous version and
  // starts that. Returns at once when no installation was handed over.
  void await_successor();

  std::string_view platform_key() const { return platform_.platform_key(); }

 private:
  BundlePlatform& platform_;
  std::string executable_;
  Timing timing_;
  std::atomic<bool> adopted_{false};
  // Set by a successful apply(), read by await_successor() once the update
  // controller's thread has been joined.
  std::filesystem::path handed_bundle_;
  std::atomic<bool> handed_over_{false};
};

}  // namespace brisel::update
