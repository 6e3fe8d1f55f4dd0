/*
 * Turns the steps of an application update into calls of system tools. Free functions build each
 * argument list and run nothing; the methods hand the lists to the runner and mostly return its
 * error code as it is. Finding a bundle and recognising an entry look only at path text, not at
 * the disk.
 */
#include "platform/macos/bundle_macos.hpp"

#include "platform/bundle_platform.hpp"
#include "update/update_errors.hpp"

namespace brisel::platform {

namespace fs = std::filesystem;

Command ditto_unpack_command(const fs::path& package, const fs::path& extraction) {
  return {"/usr/bin/ditto", "-x", "-k", package.string(), extraction.string()};
}

Command codesign_verify_command(const fs::path& bundle) {
  return {"/usr/bin/codesign", "--verify", "--deep", "--strict", bundle.string()};
}

Command ditto_copy_command(const fs::path& from, const fs::path& to) {
  return {"/usr/bin/ditto", from.string(), to.string()};
}

Command open_relaunch_command(const fs::path& bundle) {
  // `--args` has to follow the bundle: open passes everything behind it to the application.
  return {"/usr/bin/open", "-n", bundle.string(), "--args", "--background", "--after-update"};
}

std::error_code MacBundlePlatform::bundle_of(const fs::path& executable, fs::path& bundle) const {
  const fs::path up = executable.parent_path().parent_path().parent_path();
  // A path with too few levels has shrunk to "/" or nothing by now and fails here too; `bundle` is
  // then left unchanged.
  if (!up.string().ends_with(".app")) return update::UpdateErrc::kNotABundle;
  bundle = up;
  return {};
}

std::error_code MacBundlePlatform::check_contents(const fs::path& /*bundle*/) const {
  return {};
}

bool MacBundlePlatform::is_bundle_entry(const fs::path& entry) const {
  return entry.filename().string().ends_with(".app");
}

std::error_code MacBundlePlatform::unpack(const fs::path& package, const fs::path& extraction) {
  return runner_.run(ditto_unpack_command(package, extraction));
}

std::error_code MacBundlePlatform::verify(const fs::path& bundle, std::string_view /*version*/) {
  // Any error from the runner, whatever its cause, becomes kBadSignature; its own code is dropped.
  return runner_.run(codesign_verify_command(bundle)) ? update::UpdateErrc::kBadSignature
                                                      : std::error_code();
}

std::error_code MacBundlePlatform::copy(const fs::path& from, const fs::path& to) {
  return runner_.run(ditto_copy_command(from, to));
}

std::error_code MacBundlePlatform::exchange(const fs::path& a, const fs::path& b) {
  return exchange_paths(a, b);
}

std::error_code MacBundlePlatform::relaunch(const fs::path& bundle) {
  return runner_.start_detached(open_relaunch_command(bundle));
}

}  // namespace brisel::platform
