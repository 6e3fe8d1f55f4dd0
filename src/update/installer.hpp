// Finding the installed bundle, telling whether it can be replaced, and
// replacing it: unpack the package, check the new bundle, move the running
// one aside, copy the new one into its place, start it, and roll back when
// the copy or the start fails.
//
// The bundle's swap uses two renames, both within the bundle's own parent
// folder (bundle <-> bundle + ".updating-old"), so they never cross a file
// system; the new bundle comes from the update folder, which may lie on
// another file system, by a copy.
//
// An installation runs across two processes: the old one installs, starts
// the new one and quits; the new one, started with "--after-update", waits for
// the old one (app/startup wait_previous) and then removes the previous
// bundle (cleanup). Until then the previous bundle stays, so that a failed
// start can always go back to it.
//
// Threading: apply() runs on the update controller's thread; supported() and
// app_bundle() also on the control server's request threads at the same
// time (each write probe has a name of its own). The object holds no state
// that changes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "update/bundle.hpp"

namespace brisel::update {

// The previous bundle's name suffix.
inline constexpr std::string_view kPreviousSuffix = ".updating-old";

// True when a new file can be created in `dir`: a probe named
// ".brisel-write-test-*" is created (mode 0600, exclusively) and removed at once.
bool writable(const std::filesystem::path& dir);

class Installer {
 public:
  // `executable` is the running executable's path as the process reported it
  // at start, made absolute (empty when unknown).
  Installer(BundlePlatform& platform, std::string executable);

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
  // Success once the new version has been started; on an error before the
  // swap nothing outside the update folder has changed, and after it the
  // running bundle is back in its place.
  std::error_code apply(const std::filesystem::path& package,
                        const std::filesystem::path& update_dir, std::string_view version);

  // Removes the previous bundle left by an installation, if any. Never fails.
  void cleanup() const;

  std::string_view platform_key() const { return platform_.platform_key(); }

 private:
  BundlePlatform& platform_;
  std::string executable_;
};

}  // namespace brisel::update
