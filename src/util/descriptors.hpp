// Descriptors around starting a child process: what a child must not inherit,
// and the pipe a parent uses to hear whether the child's exec failed. One
// implementation per system (descriptors_linux.cpp, descriptors_macos.cpp).
#pragma once

namespace brisel {

// Closes every descriptor from 3 up, except `keep` (-1: none).
// Async-signal-safe, for a child between fork and exec. `fd_limit` is the
// descriptor table's size, read before the fork, for systems that must close
// one by one.
void close_descriptors_except(int keep, int fd_limit) noexcept;

// A pipe whose two ends are close-on-exec; false with errno set on failure.
bool open_pipe_cloexec(int fds[2]) noexcept;

}  // namespace brisel
