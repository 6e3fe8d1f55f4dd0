// Copying the new bundle into place: folders, files with their modes, links
// as links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/linux/bundle_linux.hpp"
#include "util/files.hpp"

namespace brisel::platform {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code() {
  return {errno, std::system_category()};
}

// The new file starts with mode 0600 and gets its real mode after the data. O_EXCL makes an
// existing `to` an error instead of overwriting it, and O_NOFOLLOW refuses a source that is a link
// by the time it is opened.
std::error_code copy_file(const fs::path& from, const fs::path& to, mode_t mode) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return errno_code();
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved before close, which may change errno.
    const std::error_code ec = errno_code();
    ::close(in);
    return ec;
  }
  std::error_code ec;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = errno_code();
      break;
    }
    if (n == 0) break;
    if ((ec = files::write_all(out, std::string_view(buf, static_cast<std::size_t>(n))))) break;
  }
  // The mode last: a read-only file is still written first.
  if (!ec && ::fchmod(out, mode) != 0) ec = errno_code();
  ::close(in);
  // Some file systems report a failed write only at close, so this result counts too, but it never
  // hides an earlier error.
  if (::close(out) != 0 && !ec) ec = errno_code();
  return ec;
}

}  // namespace

std::error_code copy_tree(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno_code();
  // Keeps only the permission bits: 04755 becomes 0755.
  const mode_t mode = st.st_mode & 0777;
  if (S_ISREG(st.st_mode)) return copy_file(from, to, mode);
  if (S_ISLNK(st.st_mode)) {
    // The target is copied as text and never opened, so a relative link resolves from its new
    // place.
    std::error_code ec;
    const fs::path target = fs::read_symlink(from, ec);
    if (!ec) fs::create_symlink(target, to, ec);
    return ec;
  }
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  // Fails if `to` exists, so two trees are never merged. The folder gets its real mode only at the
  // end, since one with mode 0555 could not take its own entries.
  if (::mkdir(to.c_str(), 0700) != 0) return errno_code();
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    // The first failure ends the whole copy, and what was already copied stays for the caller to
    // remove.
    if (std::error_code cec = copy_tree(it->path(), to / it->path().filename())) return cec;
  }
  if (ec) return ec;
  return ::chmod(to.c_str(), mode) != 0 ? errno_code() : std::error_code();
}

}  // namespace brisel::platform
