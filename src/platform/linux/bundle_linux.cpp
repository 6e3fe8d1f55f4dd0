#include "platform/linux/bundle_linux.hpp"

#include <sys/stat.h>

#include "update/update_errors.hpp"

namespace brisel::platform {

namespace fs = std::filesystem;

namespace {

bool is_regular_file_no_link(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

}  // namespace

LinuxBundlePlatform::LinuxBundlePlatform(update::ProcessRunner& runner, std::string key,
                                         Timing timing, std::uint64_t max_unpacked)
    : runner_(runner), key_(std::move(key)), timing_(timing), max_unpacked_(max_unpacked) {}

std::error_code LinuxBundlePlatform::bundle_of(const fs::path& executable, fs::path& bundle) const {
  const fs::path folder = executable.parent_path();
  if (folder.empty() || !is_regular_file_no_link(folder / kBundleDesktopEntry))
    return update::UpdateErrc::kNotABundle;
  bundle = folder;
  return {};
}

bool LinuxBundlePlatform::is_bundle_entry(const fs::path& entry) const {
  std::error_code ec;
  return fs::symlink_status(entry, ec).type() == fs::file_type::directory &&
         is_regular_file_no_link(entry / kBundleDesktopEntry);
}

std::error_code LinuxBundlePlatform::unpack(const fs::path& package, const fs::path& extraction) {
  return unpack_zip(package, extraction, max_unpacked_);
}

std::error_code LinuxBundlePlatform::verify(const fs::path& bundle, std::string_view version) {
  const fs::path exe = bundle / kBundleExecutable;
  struct stat st {};
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return update::UpdateErrc::kBadBundle;
  std::string out;
  if (runner_.run_output({exe.string(), "--version"}, 256, timing_.update_bundle_check, out))
    return update::UpdateErrc::kBadBundle;
  if (out.ends_with('\n')) out.pop_back();
  return out == version ? std::error_code() : update::UpdateErrc::kBadBundle;
}

std::error_code LinuxBundlePlatform::copy(const fs::path& from, const fs::path& to) {
  return copy_tree(from, to);
}

std::error_code LinuxBundlePlatform::relaunch(const fs::path& bundle) {
  return runner_.start_detached(
      {(bundle / kBundleExecutable).string(), "--background", "--after-update"});
}

}  // namespace brisel::platform
