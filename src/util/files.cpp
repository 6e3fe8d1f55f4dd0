/*
 * Turns POSIX calls into whole-file operations that report the first failure as an error code, or
 * as nullopt when reading. replace_file ties the helpers together: it clears leftovers, fills and
 * syncs a temporary file, renames it, then syncs the folder. The process id in the temporary name
 * is what remove_stale_temps parses back to tell whose file it was. errno is read before cleanup
 * calls can overwrite it.
 */
#include "util/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

namespace brisel::files {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() {
  return {errno, std::system_category()};
}

int sync_fd(int fd) {
#ifdef F_FULLFSYNC
  // fsync alone does not reach the disk on every platform.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  // Also reached when the file system refuses the full sync.
  return ::fsync(fd);
}

std::error_code sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  // Some file systems cannot sync a folder and say so with these errors.
  if (sync_fd(fd) != 0 && errno != EINVAL && errno != ENOTSUP) ec = last_error();
  ::close(fd);
  return ec;
}

std::string temp_prefix(const fs::path& path) {
  return path.filename().string() + ".tmp-";
}

// Removes temporary files of `path` left by processes that no longer exist.
void remove_stale_temps(const fs::path& dir, const std::string& prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    long pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // For the prefix "a.tmp-", "a.tmp-123-Xy12ab" gives pid 123; a name without digits followed by
    // a dash is left alone.
    if (ec != std::errc{} || pid <= 0 || end == rest.data() + rest.size() || *end != '-') continue;
    // Another thread of this process may still be writing its temporary file.
    if (pid == self) continue;
    // Signal 0 only probes: success or EPERM means the process exists, so only ESRCH allows
    // removal.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // Retrying a write that makes no progress could loop forever.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code make_dirs(const fs::path& dir, mode_t mode) {
  std::vector<fs::path> missing;
  // Climbs to the nearest existing folder: with only "a" present, "a/b/c" collects "a/b/c" and
  // then "a/b", hence the reverse walk below.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return last_error();
    missing.push_back(p);
    // The root is its own parent; without this the climb would not end there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) == 0) {
      // The umask may have narrowed the mode.
      if (::chmod(it->c_str(), mode) != 0) return last_error();
    } else if (errno != EEXIST) {
      return last_error();
    }
  }
  return {};
}

std::error_code replace_file(const fs::path& path, std::string_view data, mode_t mode) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string prefix = temp_prefix(path);
  remove_stale_temps(dir, prefix);
  // In the same folder, so that the rename stays within one file system, where it is atomic.
  std::string temp = (dir / prefix).string() + std::to_string(::getpid()) + "-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  // mkostemp's mode is 0600 less the umask; the file gets exactly `mode`.
  if (::fchmod(fd, mode) != 0) ec = last_error();
  if (!ec) ec = write_all(fd, data);
  if (!ec && sync_fd(fd) != 0) ec = last_error();
  // Closing can report a delayed write error, which must stop the rename; an earlier error is
  // kept.
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(temp.c_str(), path.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(temp.c_str());
    return ec;
  }
  return sync_dir(dir);
}

std::optional<std::string> read_file(const fs::path& path, std::size_t limit, bool* truncated) {
  // Non-blocking, so that a FIFO in place of the file cannot stall the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  bool more = false;
  while (ok) {
    char buf[16384];
    // At the limit one extra byte is requested, only as a probe: with limit 10, a 10-byte file
    // then reads 0 and is whole, an 11-byte file reads 1 and is truncated.
    const std::size_t want = text.size() < limit ? std::min(sizeof buf, limit - text.size()) : 1;
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (text.size() >= limit) {
      more = true;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  if (truncated != nullptr) *truncated = more;
  return text;
}

}  // namespace brisel::files
