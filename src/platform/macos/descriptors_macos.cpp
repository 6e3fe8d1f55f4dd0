#include <unistd.h>

#include "platform/process_runner.hpp"

namespace brisel::platform {

void close_descriptors_except(int keep, int fd_limit) noexcept {
  // No close_range here: one by one, up to the table's size.
  for (int fd = 3; fd < fd_limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

}  // namespace brisel::platform
