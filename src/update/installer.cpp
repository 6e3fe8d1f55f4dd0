#include "update/installer.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "update/update_errors.hpp"

namespace brisel::update {

namespace fs = std::filesystem;

bool writable(const fs::path& dir) {
  std::string name = (dir / ".brisel-write-test-XXXXXX").string();
  // mkostemp creates the file exclusively with mode 0600 under a fresh name.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(name.c_str());
  return true;
}

Installer::Installer(BundlePlatform& platform, std::string executable)
    : platform_(platform), executable_(std::move(executable)) {}

std::error_code Installer::app_bundle(fs::path& bundle) const {
  if (executable_.empty()) return UpdateErrc::kNoExecutablePath;
  std::error_code ec;
  const fs::path resolved = fs::canonical(executable_, ec);
  if (ec) return ec;
  return platform_.bundle_of(resolved, bundle);
}

bool Installer::supported() const {
  fs::path bundle;
  return !app_bundle(bundle) && writable(bundle.parent_path());
}

std::error_code Installer::apply(const fs::path& package, const fs::path& update_dir,
                                 std::string_view version) {
  fs::path bundle;
  if (std::error_code ec = app_bundle(bundle)) return ec;
  const fs::path extraction = update_dir / "x";
  if (std::error_code ec = platform_.unpack(package, extraction)) return ec;

  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(extraction, ec), end; !ec && it != end; it.increment(ec)) {
    if (platform_.is_bundle_entry(it->path())) found.push_back(it->path());
  }
  if (ec || found.size() != 1) return UpdateErrc::kBadPackage;
  const fs::path& fresh = found.front();
  if (std::error_code vec = platform_.verify(fresh, version)) return vec;
  // Up to here nothing outside the update folder has changed.

  fs::path previous = bundle;
  previous += kPreviousSuffix;
  fs::remove_all(previous, ec);
  if (fs::rename(bundle, previous, ec); ec) return ec;

  std::error_code failure = platform_.copy(fresh, bundle);
  if (!failure) failure = platform_.relaunch(bundle);
  if (!failure) return {};

  // Roll back: the running bundle goes back to its place under its own name.
  fs::remove_all(bundle, ec);
  fs::rename(previous, bundle, ec);
  return failure;
}

void Installer::cleanup() const {
  fs::path bundle;
  if (app_bundle(bundle)) return;
  fs::path previous = bundle;
  previous += kPreviousSuffix;
  std::error_code ignored;
  fs::remove_all(previous, ignored);
}

}  // namespace brisel::update
