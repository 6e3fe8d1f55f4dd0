// The application bundle on Linux: a folder holding the executable
// "brisel-node" beside its desktop entry, its icon and its marker
// "brisel-node.bundle" (update/bundle_marker.hpp), which names the program,
// its version and every file the package put there. Only the marker makes
// the folder a bundle: a build folder, the Debian package's system-wide
// install, or a folder the owner copied the program into has none, and so
// never updates itself. A bundle folder that holds anything its marker does
// not list (the owner's files) is refused by an update.
//
// A release package is a zip archive holding one such folder. It is unpacked
// with libarchive reading and our own code writing (unpack_zip), the new
// bundle is checked by its marker and by running its executable with
// "--version", which must answer the manifest's version (proving at once that
// the file is a program this system can run and that it is the release the
// manifest describes), copied beside the installed one by our own copy
// (copy_tree), exchanged with it by one rename, and started as a detached
// process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "update/bundle.hpp"
#include "util/timing.hpp"

namespace brisel::platform {

inline constexpr std::string_view kBundleExecutable = "brisel-node";
inline constexpr std::string_view kBundleDesktopEntry = "brisel-node.desktop";

class LinuxBundlePlatform final : public update::BundlePlatform {
 public:
  // `key` is this build's platform key ("linux-amd64", "linux-arm64");
  // `max_unpacked` bounds the bytes a package may unpack to.
  LinuxBundlePlatform(update::ProcessRunner& runner, std::string key, Timing timing,
                      std::uint64_t max_unpacked);

  std::string_view platform_key() const override { return key_; }
  // The executable's folder, when its marker names this program and lists
  // the executable.
  std::error_code bundle_of(const std::filesystem::path& executable,
                            std::filesystem::path& bundle) const override;
  std::error_code check_contents(const std::filesystem::path& bundle) const override;
  bool is_bundle_entry(const std::filesystem::path& entry) const override;
  std::error_code unpack(const std::filesystem::path& package,
                         const std::filesystem::path& extraction) override;
  std::error_code verify(const std::filesystem::path& bundle, std::string_view version) override;
  std::error_code copy(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::error_code exchange(const std::filesystem::path& a, const std::filesystem::path& b) override;
  std::error_code relaunch(const std::filesystem::path& bundle) override;

 private:
  update::ProcessRunner& runner_;
  std::string key_;
  Timing timing_;
  std::uint64_t max_unpacked_;
};

// Unpacks the zip archive `package` into `dest` (created with mode 0700 when
// missing) so that nothing lands outside it. Refused with
// UpdateErrc::kUnsafeArchiveEntry, before anything of that entry is written:
// an absolute path or one with a ".." component; a symbolic link whose
// target is absolute or holds ".." (a target that only goes down cannot lead
// out, however links chain); a hard link; any entry other than a folder, a
// regular file or such a link (devices, FIFOs, sockets). Entries are written
// by our own code, never through a link, each created with an explicit mode
// (the process's umask is neither read nor changed, so other threads never
// see it altered). Refused with kArchiveTooLarge: more than `max_total`
// bytes of file data in all. A file that cannot be read as a zip archive, or
// an entry that comes twice: kBadArchive. Modes are kept, less the
// set-user-ID, set-group-ID and sticky bits; owners and times are not.
std::error_code unpack_zip(const std::filesystem::path& package, const std::filesystem::path& dest,
                           std::uint64_t max_total);

// Copies the tree at `from` to `to`, which must not exist: folders, regular
// files and symbolic links (as links), each with its permission bits (less
// set-user-ID, set-group-ID and sticky). Anything else fails the copy, which
// may then leave a partial tree at `to`.
std::error_code copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace brisel::platform
