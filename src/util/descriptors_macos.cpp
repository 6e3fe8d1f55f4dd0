#include <fcntl.h>
#include <unistd.h>

#include "util/descriptors.hpp"

namespace brisel {

void close_descriptors_except(int keep, int fd_limit) noexcept {
  // No close_range here: one by one, up to the table's size.
  for (int fd = 3; fd < fd_limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

bool open_pipe_cloexec(int fds[2]) noexcept {
  // No pipe2 here. A child that another thread forks in between gets the
  // ends, but every child this program starts closes what it inherits.
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

}  // namespace brisel
