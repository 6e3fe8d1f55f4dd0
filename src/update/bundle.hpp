// What self-update needs from the platform: running its commands, and the
// bundle, the folder the application is installed as, which an update
// replaces as a whole.
//
// Each platform supplies a BundlePlatform (src/platform/<os>/bundle_<os>.*):
// on macOS the ".app" bundle and the system's ditto, codesign and open; on
// Linux a folder holding the executable and its desktop entry, unpacked,
// checked, copied and relaunched by our own code. The installation steps
// around them, the same everywhere, are in installer.hpp.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/timing.hpp"

namespace brisel::update {

// Runs programs by absolute path with an argument list and no shell. Tests
// replace it to see the command lines and to make a command fail.
//
// Every child gets the null device for the standard streams it is not asked
// to give back, a clean signal state, and none of this process's other
// descriptors. Any thread.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `argv` and waits for it. Success only with exit status 0; else
  // command_exit_error / command_signal_error, or the system's error when it
  // cannot be started.
  virtual std::error_code run(const std::vector<std::string>& argv) = 0;
  // The same, keeping the first `limit` bytes of its standard output in
  // `out`; a child still running after `time_limit` is killed
  // (UpdateErrc::kCommandTimedOut).
  virtual std::error_code run_output(const std::vector<std::string>& argv, std::size_t limit,
                                     Duration time_limit, std::string& out) = 0;
  // Starts `argv` without waiting for it, as a process of its own: a new
  // session, not this process's child, so that it outlives this process.
  // Success once the program is running; the system's error when it cannot
  // be started (its execution failed included).
  virtual std::error_code start_detached(const std::vector<std::string>& argv) = 0;
};

class BundlePlatform {
 public:
  virtual ~BundlePlatform() = default;

  // The key of this build's package in a manifest's "files".
  virtual std::string_view platform_key() const = 0;

  // The bundle that holds `executable` (an absolute path with every link
  // resolved), or UpdateErrc::kNotABundle.
  virtual std::error_code bundle_of(const std::filesystem::path& executable,
                                    std::filesystem::path& bundle) const = 0;

  // Whether the installed `bundle` holds only what its package put there;
  // UpdateErrc::kForeignFiles when it holds anything else (the owner's
  // files, which an update must never move), UpdateErrc::kNotABundle when
  // it can no longer be told. Where the bundle is a sealed ".app", nothing.
  virtual std::error_code check_contents(const std::filesystem::path& bundle) const = 0;

  // Whether `entry`, an entry of the extraction folder, is a bundle.
  virtual bool is_bundle_entry(const std::filesystem::path& entry) const = 0;

  // Unpacks the zip archive `package` into `extraction`, which it creates.
  virtual std::error_code unpack(const std::filesystem::path& package,
                                 const std::filesystem::path& extraction) = 0;

  // Checks the unpacked `bundle` before anything outside the update folder
  // changes: its code signature on macOS (UpdateErrc::kBadSignature), its
  // executable and version, which must be `version`, on Linux
  // (UpdateErrc::kBadBundle).
  virtual std::error_code verify(const std::filesystem::path& bundle, std::string_view version) = 0;

  // Copies the folder tree `from` to `to`, which does not exist yet, keeping
  // file modes. (The installer syncs the copy itself.)
  virtual std::error_code copy(const std::filesystem::path& from,
                               const std::filesystem::path& to) = 0;

  // Exchanges the folders `a` and `b` (siblings' relatives within one file
  // system) in one atomic rename, so that neither path is ever missing.
  // std::errc::not_supported (or the system's EINVAL / ENOSYS) when the file
  // system cannot.
  virtual std::error_code exchange(const std::filesystem::path& a,
                                   const std::filesystem::path& b) = 0;

  // Starts the application installed at `bundle` as a new instance, hidden
  // and told to wait for this one ("--background", "--after-update").
  virtual std::error_code relaunch(const std::filesystem::path& bundle) = 0;
};

}  // namespace brisel::update
