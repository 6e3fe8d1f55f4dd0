// The process runner on POSIX systems (Linux and macOS alike); only closing
// the inherited descriptors differs, in util/descriptors_<os>.cpp.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/process_runner.hpp"
#include "update/update_errors.hpp"
#include "util/descriptors.hpp"

// Declared by <unistd.h> on Linux, but not on every system.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace brisel::platform {
namespace {

std::error_code errno_code(int e = errno) {
  return {e, std::system_category()};
}

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

int descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536)
    return static_cast<int>(rl.rlim_cur);
  return 65536;
}

pid_t wait_child(pid_t pid, int& status) {
  pid_t r = 0;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return r;
}

std::error_code exit_error(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? std::error_code()
                                    : update::command_exit_error(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return update::command_signal_error(WTERMSIG(status));
  return update::command_exit_error(255);
}

// Starts argv[0] with `out_fd` (or the null device) as standard output; with
// `detached`, as a grandchild in a session of its own whose parent exits at
// once. Returns once the program runs (its exec succeeded) or has failed to
// start. `pid` is the child to wait for: the program itself, or the
// short-lived parent of a detached one.
std::error_code spawn(const std::vector<std::string>& args, int out_fd, bool detached, pid_t& pid) {
  if (args.empty() || args.front().empty() || args.front().front() != '/')
    return std::make_error_code(std::errc::invalid_argument);
  // Everything the child needs, made before the fork.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.reserve(copy.size() + 1);
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.fd < 0) return errno_code();
  int report[2];
  if (!open_pipe_cloexec(report)) return errno_code();
  Fd report_read(report[0]);
  Fd report_write(report[1]);
  const int fd_limit = descriptor_limit();
  sigset_t no_signals;
  sigemptyset(&no_signals);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  const int stdout_fd = out_fd >= 0 ? out_fd : null_fd.fd;
  const int nul = null_fd.fd;
  const int rep = report_write.fd;

  // The child's part: async-signal-safe calls only.
  const auto exec_child = [&]() {
    ::sigaction(SIGPIPE, &default_action, nullptr);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);  // NOLINT(concurrency-mt-unsafe)
    if (::dup2(nul, STDIN_FILENO) < 0 || ::dup2(stdout_fd, STDOUT_FILENO) < 0 ||
        ::dup2(nul, STDERR_FILENO) < 0) {
      const int e = errno;
      (void)!::write(rep, &e, sizeof e);
      ::_exit(127);
    }
    // The report pipe is close-on-exec: a successful exec closes it unwritten.
    close_descriptors_except(rep, fd_limit);
    ::execve(argv[0], argv.data(), environ);
    const int e = errno;
    (void)!::write(rep, &e, sizeof e);
    ::_exit(127);
  };

  pid = ::fork();
  if (pid < 0) return errno_code();
  if (pid == 0) {
    if (!detached) exec_child();
    // A session of its own, and an orphan at once: the system's reaper
    // becomes its parent, so nothing of ours waits for or signals it.
    ::setsid();
    (void)!::chdir("/");
    const pid_t grandchild = ::fork();
    if (grandchild == 0) exec_child();
    if (grandchild < 0) {
      const int e = errno;
      (void)!::write(rep, &e, sizeof e);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  report_write.reset();
  int child_errno = 0;
  ssize_t n = 0;
  while ((n = ::read(report_read.fd, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    wait_child(pid, status);
    pid = -1;
    return errno_code(child_errno);
  }
  return {};
}

}  // namespace

std::error_code SystemProcessRunner::run(const std::vector<std::string>& argv) {
  pid_t pid = -1;
  if (std::error_code ec = spawn(argv, -1, false, pid)) return ec;
  int status = 0;
  if (wait_child(pid, status) < 0) return errno_code();
  return exit_error(status);
}

std::error_code SystemProcessRunner::run_output(const std::vector<std::string>& argv,
                                                std::size_t limit, Duration time_limit,
                                                std::string& out) {
  out.clear();
  const SteadyTime deadline = clock_.after(time_limit);
  int fds[2];
  if (!open_pipe_cloexec(fds)) return errno_code();
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  pid_t pid = -1;
  if (std::error_code ec = spawn(argv, write_end.fd, false, pid)) return ec;
  write_end.reset();

  const auto remaining_ms = [this, &deadline] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.now());
    return static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(left.count(), 1000)));
  };
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    if (clock_.now() >= deadline) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.fd, POLLIN, 0};
    const int r = ::poll(&p, 1, remaining_ms());
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    const ssize_t n = ::read(read_end.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Beyond the limit the output is read and dropped, so the child never blocks on it.
    const auto take = std::min(static_cast<std::size_t>(n), limit - std::min(limit, out.size()));
    out.append(buf, take);
  }
  // The output has ended; the child must end too, within the same limit.
  int status = 0;
  std::mutex pause_mu;
  std::condition_variable_any pause;  // never notified: each wait is a pause
  while (!timed_out && clock_.now() < deadline) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return exit_error(status);
    if (r < 0 && errno != EINTR) return errno_code();
    std::unique_lock lock(pause_mu);
    clock_.wait_until(lock, pause, std::stop_token{}, std::min(deadline, clock_.after(exit_poll_)),
                      [] { return false; });
  }
  ::kill(pid, SIGKILL);
  wait_child(pid, status);
  return update::UpdateErrc::kCommandTimedOut;
}

std::error_code SystemProcessRunner::start_detached(const std::vector<std::string>& argv) {
  pid_t pid = -1;
  if (std::error_code ec = spawn(argv, -1, true, pid)) return ec;
  // The short-lived parent of the program exits at once.
  int status = 0;
  wait_child(pid, status);
  return {};
}

}  // namespace brisel::platform
