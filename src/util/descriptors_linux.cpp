/*
 * Closes descriptors by range, or one by one when that call fails, and has pipe2 set close-on-exec
 * as it creates the pipe.
 */
#include <fcntl.h>
#include <unistd.h>

#include "util/descriptors.hpp"

namespace brisel {

void close_descriptors_except(int keep, int fd_limit) noexcept {
  const auto close_from_to = [fd_limit](unsigned first, unsigned last) {
    // A `keep` of 3 makes the lower range 3 to 2, which is empty.
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    // Kernels before 5.9 lack close_range.
    const unsigned end = last < static_cast<unsigned>(fd_limit) ? last + 1 : fd_limit;
    for (unsigned fd = first; fd < end; ++fd) ::close(static_cast<int>(fd));
  };
  if (keep < 3) {
    close_from_to(3, ~0U);
    return;
  }
  close_from_to(3, static_cast<unsigned>(keep) - 1);
  close_from_to(static_cast<unsigned>(keep) + 1, ~0U);
}

bool open_pipe_cloexec(int fds[2]) noexcept {
  return ::pipe2(fds, O_CLOEXEC) == 0;
}

}  // namespace brisel
