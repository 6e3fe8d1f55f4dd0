// Unpacking a release package: libarchive reads the zip archive, and our own
// code writes each entry, so that nothing lands outside the extraction
// folder and no mode depends on the process's umask.
//
// (libarchive's own writer reads the umask by setting it to 0 and back, which
// for that moment gives every file another thread of the program creates
// world-writable permissions; it is not used.)
//
// Every entry is checked before anything of it is written. Folders are
// opened one component at a time from the extraction folder, never through a
// link; files are created exclusively, written, and given their mode with
// fchmod; folders get theirs at the end, once their contents are in.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/linux/bundle_linux.hpp"
#include "update/update_errors.hpp"
#include "util/files.hpp"

namespace brisel::platform {

namespace fs = std::filesystem;
using update::UpdateErrc;

namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A relative path none of whose components is "..".
bool stays_below(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  while (!path.empty()) {
    const auto slash = path.find('/');
    if (path.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

// The components of a path that stays below, without empty ones and ".".
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Why `entry` may not be written; nothing when it may.
std::error_code check_entry(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr || !stays_below(name)) return UpdateErrc::kUnsafeArchiveEntry;
  if (archive_entry_hardlink(entry) != nullptr) return UpdateErrc::kUnsafeArchiveEntry;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return {};
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !stays_below(target)) return UpdateErrc::kUnsafeArchiveEntry;
      return {};
    }
    default:
      return UpdateErrc::kUnsafeArchiveEntry;
  }
}

// The folder `name` inside `parent`, made (mode 0700, whatever the umask)
// when missing; never a link.
Fd enter(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0700) == 0) {
    if (::fchmodat(parent, name.c_str(), 0700, 0) != 0) return Fd();
  } else if (errno != EEXIST) {
    return Fd();
  }
  return Fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opens the folder that holds the entry with these components.
Fd open_parent(int root, const std::vector<std::string>& parts) {
  Fd dir(::dup(root));
  for (std::size_t i = 0; i + 1 < parts.size() && dir.get() >= 0; ++i)
    dir = enter(dir.get(), parts[i]);
  return dir;
}

std::error_code write_file(archive* in, int parent, const std::string& name, mode_t mode,
                           std::int64_t length, std::uint64_t& written, std::uint64_t max_total) {
  Fd out(
      ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return UpdateErrc::kBadArchive;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int d = archive_read_data_block(in, &block, &size, &offset);
    if (d == ARCHIVE_EOF) break;
    if (d < ARCHIVE_WARN || offset < 0) return UpdateErrc::kBadArchive;
    written += size;
    if (written > max_total) return UpdateErrc::kArchiveTooLarge;
    const char* p = static_cast<const char*>(block);
    auto at = static_cast<off_t>(offset);
    while (size > 0) {
      const ssize_t n = ::pwrite(out.get(), p, size, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {errno, std::system_category()};
      p += n;
      at += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  // A file that ends in a hole gets its full length.
  struct stat st {};
  if (length > 0 && ::fstat(out.get(), &st) == 0 && st.st_size < length &&
      ::ftruncate(out.get(), static_cast<off_t>(length)) != 0)
    return {errno, std::system_category()};
  if (::fchmod(out.get(), mode) != 0) return {errno, std::system_category()};
  if (::close(out.release()) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace

std::error_code unpack_zip(const fs::path& package, const fs::path& dest, std::uint64_t max_total) {
  if (std::error_code ec = files::make_dirs(dest, 0700)) return ec;
  const Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return {errno, std::system_category()};

  const std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  if (!in) return std::make_error_code(std::errc::not_enough_memory);
  archive_read_support_format_zip(in.get());
  if (archive_read_open_filename(in.get(), package.c_str(), std::size_t{64} * 1024) != ARCHIVE_OK)
    return UpdateErrc::kBadArchive;

  std::uint64_t declared = 0;  // what the headers announce, checked before writing
  std::uint64_t written = 0;   // what the data really holds
  // Folders get their own modes last, deepest first, once their contents are in.
  std::vector<std::pair<std::vector<std::string>, mode_t>> folders;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return UpdateErrc::kBadArchive;
    if (std::error_code bad = check_entry(entry)) return bad;
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFREG && archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      declared += static_cast<std::uint64_t>(archive_entry_size(entry));
      if (declared > max_total) return UpdateErrc::kArchiveTooLarge;
    }
    const std::vector<std::string> parts = components(archive_entry_pathname(entry));
    if (parts.empty()) continue;  // the extraction folder itself
    const mode_t mode = archive_entry_perm(entry) & 0777;
    const Fd parent = open_parent(root.get(), parts);
    if (parent.get() < 0) return UpdateErrc::kBadArchive;
    const std::string& leaf = parts.back();

    if (type == AE_IFDIR) {
      if (enter(parent.get(), leaf).get() < 0) return UpdateErrc::kBadArchive;
      folders.emplace_back(parts, mode);
    } else if (type == AE_IFLNK) {
      if (::symlinkat(archive_entry_symlink(entry), parent.get(), leaf.c_str()) != 0)
        return UpdateErrc::kBadArchive;
    } else if (std::error_code ec =
                   write_file(in.get(), parent.get(), leaf, mode,
                              archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1,
                              written, max_total)) {
      return ec;
    }
  }

  std::stable_sort(folders.begin(), folders.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [parts, mode] : folders) {
    const Fd parent = open_parent(root.get(), parts);
    const Fd dir(parent.get() < 0 ? -1
                                  : ::openat(parent.get(), parts.back().c_str(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0 || ::fchmod(dir.get(), mode) != 0) return UpdateErrc::kBadArchive;
  }
  return {};
}

}  // namespace brisel::platform
