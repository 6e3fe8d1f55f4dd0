/*
 * Recognises, checks, swaps and restarts the program's bundle folder on Linux. Nearly every
 * decision rests on the marker file, read through program_marker, and on comparing its list with
 * what the folder holds. The class keeps no state between calls, so the caller sets the order:
 * unpack and verify a new bundle, copy it beside the installed one, exchange the two, then
 * relaunch. Failed checks come back as UpdateErrc values, and failed system calls as the system's
 * error.
 */
#include "platform/linux/bundle_linux.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/bundle_platform.hpp"
#include "update/bundle_marker.hpp"
#include "update/manifest.hpp"
#include "update/update_errors.hpp"

namespace brisel::platform {

namespace fs = std::filesystem;

namespace {

// symlink_status does not follow links, so a link to a regular file is refused. On an error the
// type is not regular either, which makes a missing path false.
bool is_regular_file_no_link(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// A binary search, so the marker's file list must be sorted; in an unsorted one, listed files
// could be missed.
bool lists(const update::BundleMarker& m, std::string_view file) {
  return std::binary_search(m.files.begin(), m.files.end(), file);
}

// The marker of `folder` when it names this program and lists its
// executable and itself.
std::optional<update::BundleMarker> program_marker(const fs::path& folder) {
  auto m = update::read_marker(folder);
  // Only the marker's own entry is checked here. The executable's is left to the callers:
  // bundle_of looks for the name of the file it was given, verify for kBundleExecutable.
  if (!m || m->name != update::kBundleName || !lists(*m, update::kBundleMarker))
    return std::nullopt;
  return m;
}

}  // namespace

// Both names change in one step, so neither path is missing at any moment, as it would be between
// two plain renames.
std::error_code exchange_paths(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return {errno, std::system_category()};
  return {};
}

LinuxBundlePlatform::LinuxBundlePlatform(update::ProcessRunner& runner, std::string key,
                                         Timing timing, std::uint64_t max_unpacked)
    : runner_(runner), key_(std::move(key)), timing_(timing), max_unpacked_(max_unpacked) {}

std::error_code LinuxBundlePlatform::bundle_of(const fs::path& executable, fs::path& bundle) const {
  const fs::path folder = executable.parent_path();
  // A bare file name has no parent folder, so there is nothing to look for a marker in.
  if (folder.empty()) return update::UpdateErrc::kNotABundle;
  const auto marker = program_marker(folder);
  if (!marker || !lists(*marker, executable.filename().string()))
    return update::UpdateErrc::kNotABundle;
  // Written only on success; on an error the caller's path stays as it was.
  bundle = folder;
  return {};
}

std::error_code LinuxBundlePlatform::check_contents(const fs::path& bundle) const {
  const auto marker = program_marker(bundle);
  if (!marker) return update::UpdateErrc::kNotABundle;
  // A separate error from the one above, so the caller can tell a folder with extra files from one
  // that is no bundle at all.
  if (!update::foreign_entries(bundle, *marker).empty()) return update::UpdateErrc::kForeignFiles;
  return {};
}

// Looks only at the kinds of the folder and its marker file, without reading the marker, so a true
// result does not say that the marker is valid or names this program.
bool LinuxBundlePlatform::is_bundle_entry(const fs::path& entry) const {
  std::error_code ec;
  return fs::symlink_status(entry, ec).type() == fs::file_type::directory &&
         is_regular_file_no_link(entry / update::kBundleMarker);
}

std::error_code LinuxBundlePlatform::unpack(const fs::path& package, const fs::path& extraction) {
  return unpack_zip(package, extraction, max_unpacked_);
}

// The checks that only read the disk come first, so the executable runs only once the marker, the
// file list and the file's mode have passed.
std::error_code LinuxBundlePlatform::verify(const fs::path& bundle, std::string_view version) {
  // The marker: this program, the manifest's version, and exactly the files
  // it lists (so that the installed bundle can later tell the owner's files
  // from its own).
  const auto marker = program_marker(bundle);
  if (!marker || !update::same_version(marker->version, version) ||
      !lists(*marker, kBundleExecutable) || !update::foreign_entries(bundle, *marker).empty())
    return update::UpdateErrc::kBadBundle;
  // The other half of the comparison: foreign_entries finds files that are not listed, this loop
  // finds listed files that are absent. Links are not followed, so a dangling link counts as
  // present.
  for (const auto& f : marker->files) {
    std::error_code ec;
    if (fs::symlink_status(bundle / f, ec).type() == fs::file_type::not_found)
      return update::UpdateErrc::kBadBundle;
  }

  const fs::path exe = bundle / kBundleExecutable;
  struct stat st {};
  // lstat reports a link as a link, so an executable that is a symbolic link fails S_ISREG. The
  // owner's execute bit must be set as well.
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return update::UpdateErrc::kBadBundle;
  std::string out;
  // The output is limited to 256 bytes and the run to a set time, so a program that floods or
  // hangs fails the check instead of stalling the update.
  if (runner_.run_output({exe.string(), "--version"}, 256, timing_.update_bundle_check, out))
    return update::UpdateErrc::kBadBundle;
  // Drops the one newline that ends the printed line; any other extra text stays and goes into the
  // comparison.
  if (out.ends_with('\n')) out.pop_back();
  return update::same_version(out, version) ? std::error_code() : update::UpdateErrc::kBadBundle;
}

std::error_code LinuxBundlePlatform::copy(const fs::path& from, const fs::path& to) {
  return copy_tree(from, to);
}

std::error_code LinuxBundlePlatform::exchange(const fs::path& a, const fs::path& b) {
  return exchange_paths(a, b);
}

std::error_code LinuxBundlePlatform::relaunch(const fs::path& bundle) {
  return runner_.start_detached(
      {(bundle / kBundleExecutable).string(), "--background", "--after-update"});
}

}  // namespace brisel::platform
