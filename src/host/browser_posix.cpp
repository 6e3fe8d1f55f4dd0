// Starting the opener on POSIX systems (Linux and macOS alike); only its name
// differs, in browser_<os>.cpp.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "host/browser.hpp"
#include "util/descriptors.hpp"

// Declared by <unistd.h> on Linux, but not on every system.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace brisel::host {
namespace {

// `program` as an absolute path to run: through PATH when it holds no "/";
// empty when no executable file is found.
std::string resolve_program(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return program;
  const char* env = ::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): nothing here sets it
  const std::string_view path =
      env != nullptr && *env != '\0' ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view dir = path.substr(start, end - start);
    // An empty entry would mean the working directory; it is not searched.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + program;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

void open_browser(const std::string& url) {
  open_browser(url, std::string(default_opener()));
}

void open_browser(const std::string& url, const std::string& program) {
  std::string path = resolve_program(program);
  if (path.empty()) return;
  // Everything the children need is prepared here: between fork and exec a
  // child of a threaded process may only make async-signal-safe calls.
  std::string arg = url;
  char* const argv[] = {path.data(), arg.data(), nullptr};
  sigset_t no_signals;
  sigemptyset(&no_signals);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int fd_limit = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // The command outlives us: it gets its own session, a clean signal
      // state, and none of our descriptors (a listening socket it inherited
      // would keep our port open).
      ::setsid();
      ::sigaction(SIGPIPE, &default_action, nullptr);
      // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread here
      ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
      close_descriptors_except(-1, fd_limit);
      ::execve(argv[0], argv, environ);
      ::_exit(127);
    }
    // The grandchild is orphaned at once and re-parented to the system's reaper.
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace brisel::host
