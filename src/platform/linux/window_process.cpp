// The window on Linux, as the program sees it: a process of its own. The GTK
// and WebKitGTK window lives in a module beside the program
// (brisel-node-window.so), which only the window's process loads: the
// program itself never maps the toolkit or the web engine, so that a node
// whose window is hidden, or was never opened, costs what it costs without
// one. The window's process is the program's own executable started with
// kWindowProcessArgument; it starts when the window is first shown (at once
// for a start that shows the window, loading the toolkit while the rest of
// the program starts), and ends when the program quits or once the window has
// stayed hidden for the release time, giving back all its memory. The next
// "show" starts a new one; the page then puts itself back as it was from the
// view it left with the node (app/page_memory.hpp).
//
// The two talk over a socket pair, descriptor 3 in the window's process, in
// lines of text:
//   program -> window: the page URL (first line: never on a command line,
//                      which every user may read), then "show" or "quit";
//                      the end of the stream also means quit.
//   window -> program: "ready" (the display is open) or "unavailable" (it
//                      cannot be: the window's process ends, and the program
//                      goes on without a window), then "quit"
//                      (the user chose Quit: the window is gone, the program
//                      quits in order) or "releasing" (hidden long enough).
// The program answers "releasing" with "quit" and from then on starts a new
// window's process for a show; a "show" that crossed the "releasing" on its
// way is carried out by the window, which then goes on until the program's
// "quit".
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/window.hpp"
#include "platform/linux/gtk_window_shell.hpp"
#include "platform/linux/window_environment.hpp"
#include "util/descriptors.hpp"

// Declared by <unistd.h> on Linux, but not on every system.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace brisel::platform {
namespace {

constexpr const char* kModuleName = "brisel-node-window.so";
constexpr int kChannelFd = 3;  // the window process's end of the socket pair

// The program's real file (links resolved, so a link in a bin folder still
// finds the module beside it).
std::filesystem::path program_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

std::filesystem::path module_path() {
  const std::filesystem::path exe = program_path();
  return exe.empty() ? exe : exe.parent_path() / kModuleName;
}

// Writes all of `line` and a newline; false when the other side has gone.
bool write_line(int fd, std::string line) {
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads lines from a descriptor, one at a time; nullopt at the end of the
// stream or on an error.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next() {
    for (;;) {
      const std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      // A line longer than any the other side writes ends the talk.
      if (buffer_.size() > 64 * 1024) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// ---- the program's side ----

class ProcessWindowShell final : public desktop::WindowShell {
 public:
  ProcessWindowShell() = default;
  ~ProcessWindowShell() override { end_window(); }
  ProcessWindowShell(const ProcessWindowShell&) = delete;
  ProcessWindowShell& operator=(const ProcessWindowShell&) = delete;

  void set_page_url(std::string url) override {
    const std::scoped_lock lock(mu_);
    page_url_ = std::move(url);
    if (child_ && !child_->url_sent) child_->url_sent = write_line(child_->fd, page_url_);
  }
  void set_release(Duration after, std::function<void()> /*release*/) override {
    release_hidden_ = after;
  }

  void begin(bool start_shown) override {
    if (start_shown) start_window();
  }

  // The display is known to open once the window's process says so.
  bool prepare(bool start_shown) override {
    if (!start_shown) return true;
    start_window();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !child_ || child_->answered || unavailable_; });
    return !unavailable_;
  }

  bool can_show() const override { return !unavailable_; }

  void run(desktop::ShellSignals& signals, bool shown) override {
    {
      const std::scoped_lock lock(mu_);
      signals_ = &signals;
      if (user_quit_) signals.request_quit();
    }
    // A start that shows the window has started its process already, which
    // shows the window as it starts.
    if (shown && !child_) start_window();
    for (;;) {
      switch (signals.wait(std::chrono::hours(1))) {
        case desktop::ShellSignals::Signal::kQuit: {
          end_window();
          const std::scoped_lock lock(mu_);
          signals_ = nullptr;
          return;
        }
        case desktop::ShellSignals::Signal::kShow:
          show();
          break;
        case desktop::ShellSignals::Signal::kNone:
          break;
      }
    }
  }

 private:
  struct Child {
    pid_t pid = -1;
    int fd = -1;                    // our end of the socket pair
    bool url_sent = false;          // under mu_
    bool answered = false;          // "ready" or "unavailable" came (under mu_)
    bool ending = false;            // told to quit after "releasing" (under mu_)
    std::atomic<bool> gone{false};  // the window's process has ended
    std::thread reader;
  };

  // Brings the window forward: tells the running window's process, or starts
  // a new one (which shows the window as it starts).
  void show() {
    {
      const std::scoped_lock lock(mu_);
      if (unavailable_) return;
      if (child_ && !child_->gone && !child_->ending && write_line(child_->fd, "show")) return;
    }
    reap();
    start_window();
  }

  void start_window() {
    const std::scoped_lock lock(mu_);
    if (child_ || unavailable_) return;
    const std::filesystem::path exe = program_path();
    if (exe.empty()) {
      unavailable_ = true;
      return;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      unavailable_ = true;
      return;
    }
    // Everything the child needs is prepared before the fork: between fork
    // and exec a child of a threaded process may only make async-signal-safe
    // calls.
    std::string program = exe.string();
    std::string flag(desktop::kWindowProcessArgument);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(release_hidden_);
    std::string release = std::to_string(ms.count());
    char* const argv[] = {program.data(), flag.data(), release.data(), nullptr};
    std::vector<std::string> env_text = window_environment();
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const int fd_limit = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

    const pid_t pid = ::fork();
    if (pid == 0) {
      // The window's end becomes descriptor 3 (dup2 clears close-on-exec).
      if (::dup2(pair[1], kChannelFd) < 0) ::_exit(127);
      close_descriptors_except(kChannelFd, fd_limit);
      // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread here
      ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(pair[1]);
    if (pid < 0) {
      ::close(pair[0]);
      unavailable_ = true;
      return;
    }
    child_ = std::make_unique<Child>();
    child_->pid = pid;
    child_->fd = pair[0];
    if (!page_url_.empty()) child_->url_sent = write_line(child_->fd, page_url_);
    child_->reader = std::thread([this, c = child_.get()] { listen(*c); });
  }

  // The window's lines, until its process ends.
  void listen(Child& c) {
    LineReader lines(c.fd);
    while (const std::optional<std::string> line = lines.next()) {
      const std::scoped_lock lock(mu_);
      if (*line == "ready") {
        c.answered = true;
      } else if (*line == "unavailable") {
        c.answered = unavailable_ = true;
      } else if (*line == "releasing") {
        c.ending = true;
        (void)write_line(c.fd, "quit");
      } else if (*line == "quit") {
        user_quit_ = true;
        if (signals_ != nullptr) signals_->request_quit();
      }
      cv_.notify_all();
    }
    // The stream ends as the window's process does: it is waited for here,
    // so that none is ever left behind as a zombie.
    wait_for_exit(c.pid);
    const std::scoped_lock lock(mu_);
    // One that ended before it said either (it crashed) leaves the next show
    // to try again.
    c.answered = true;
    c.gone = true;
    cv_.notify_all();
  }

  // Waits for the window's process to end; kills it if it does not end in
  // time.
  static void wait_for_exit(pid_t pid) {
    int status = 0;
    bool ended = false;
    for (int i = 0; i < kEndPolls && !ended; ++i) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      ended = r == pid || (r < 0 && errno != EINTR);
      if (!ended) std::this_thread::sleep_for(kEndPoll);
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // Asks the window's process to end and waits for it; kills it if it does
  // not end in time.
  void end_window() {
    {
      const std::scoped_lock lock(mu_);
      if (!child_) return;
      if (!child_->gone) (void)write_line(child_->fd, "quit");
    }
    reap();
  }

  // Waits for the (ending or ended) window's process and forgets it. (Its
  // reader sees the end of the stream when the process ends, waits for it,
  // and kills it if it hangs.)
  void reap() {
    std::unique_ptr<Child> c;
    {
      const std::scoped_lock lock(mu_);
      c = std::move(child_);
    }
    if (!c) return;
    // Our end closed for writing is the end of the stream there: a quit. A
    // window's process that does not end in time (hung) is killed.
    ::shutdown(c->fd, SHUT_WR);
    for (int i = 0; i < kEndPolls && !c->gone; ++i) std::this_thread::sleep_for(kEndPoll);
    if (!c->gone) ::kill(c->pid, SIGKILL);
    if (c->reader.joinable()) c->reader.join();  // until the process has ended
    ::close(c->fd);
  }

  // The program's environment, and for the window's toolkit and web engine:
  // - no OpenGL in the toolkit, and no EGL driver for the web engine's side
  //   in the window's process (the web process gets the system's again,
  //   page_view.cpp): the window draws the page's bitmaps and nothing else,
  //   and loading the drivers costs some 100 ms and 20 MB;
  // - no watch over the system's free memory in the web engine (it wakes
  //   every second); its own limits (page_view.cpp) keep it small instead.
  static std::vector<std::string> window_environment() {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
    const std::string no_egl = std::string(kNoEglVendors) + "=" + std::string(kNoEglVendorsValue);
    for (const char* own :
         {"GDK_GL=disable", "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=1", no_egl.c_str()}) {
      const std::string_view name(own, std::strchr(own, '=') - own + 1);
      bool set = false;
      for (const std::string& e : out) set = set || e.starts_with(name);
      if (!set) out.emplace_back(own);
    }
    return out;
  }

  // How long the window's process may take to end when asked (it is then
  // killed): at most kEndPolls * kEndPoll.
  static constexpr int kEndPolls = 250;
  static constexpr auto kEndPoll = std::chrono::milliseconds(20);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string page_url_;
  Duration release_hidden_ = Timing{}.window_release_hidden;
  std::unique_ptr<Child> child_;
  std::atomic<bool> unavailable_{false};  // no window can be shown here
  bool user_quit_ = false;                // the window asked to quit
  desktop::ShellSignals* signals_ = nullptr;
};

// ---- the window's side ----

// Loads the module and opens the window shell; null when either fails.
std::unique_ptr<desktop::WindowShell> load_window() {
  const std::filesystem::path path = module_path();
  if (path.empty()) return nullptr;
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "brisel-node: no window: %s\n", dlerror());
    return nullptr;
  }
  using Open = desktop::WindowShell* (*)();
  auto open = reinterpret_cast<Open>(dlsym(module, kOpenGtkWindowShellSymbol));
  if (open == nullptr) {
    std::fprintf(stderr, "brisel-node: no window: %s\n", dlerror());
    return nullptr;
  }
  std::unique_ptr<desktop::WindowShell> window(open());
  if (!window) std::fprintf(stderr, "brisel-node: no window: the display could not be opened\n");
  return window;
}

}  // namespace
}  // namespace brisel::platform

namespace brisel::desktop {

std::unique_ptr<WindowShell> open_window_shell() {
  // Without a display named in the environment there is none (GTK would
  // still try a Wayland socket of another session of this user).
  const char* x11 = std::getenv("DISPLAY");              // NOLINT(concurrency-mt-unsafe)
  const char* wayland = std::getenv("WAYLAND_DISPLAY");  // NOLINT(concurrency-mt-unsafe)
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return nullptr;
  const std::filesystem::path module = platform::module_path();
  if (module.empty() || access(module.c_str(), R_OK) != 0) return nullptr;
  return std::make_unique<platform::ProcessWindowShell>();
}

int window_process_main(std::string_view release_ms) {
  using platform::kChannelFd;
  // The window's texts (GTK's dialog buttons) and its input follow the
  // user's locale; every other category stays "C", so that numbers keep the
  // form the rest of the program writes and reads.
  std::setlocale(LC_MESSAGES, "");  // NOLINT(concurrency-mt-unsafe): one thread yet
  std::setlocale(LC_CTYPE, "");     // NOLINT(concurrency-mt-unsafe)
  if (::fcntl(kChannelFd, F_SETFD, FD_CLOEXEC) != 0) return 2;
  const std::unique_ptr<WindowShell> window = platform::load_window();
  if (!window) {
    (void)platform::write_line(kChannelFd, "unavailable");
    return 3;
  }
  (void)platform::write_line(kChannelFd, "ready");
  platform::LineReader lines(kChannelFd);
  const std::optional<std::string> url = lines.next();
  if (!url) return 0;  // the program went before it could say where the page is
  // The page loaded to keep and get back its view (app/page_memory.hpp):
  // this window's process may be the one after another that ended.
  window->set_page_url(*url + "?view=1");
  window->set_release(std::chrono::milliseconds(std::atoll(std::string(release_ms).c_str())),
                      [] { (void)platform::write_line(kChannelFd, "releasing"); });
  (void)window->prepare(true);

  ShellSignals signals;
  std::atomic<bool> told_to_quit{false};
  // The program's requests become the shell's signals; the end of the stream
  // (the program has gone) is a quit too.
  std::thread requests([&] {
    while (const std::optional<std::string> line = lines.next()) {
      if (*line == "show") signals.request_show();
      if (*line == "quit") break;
    }
    told_to_quit = true;
    signals.request_quit();
  });
  window->run(signals, true);
  // Ended by the user (Quit): the program quits in order.
  if (!told_to_quit) (void)platform::write_line(kChannelFd, "quit");
  // Whatever the program still says is of no interest now; the reader ends
  // with the stream.
  ::shutdown(kChannelFd, SHUT_RDWR);
  requests.join();
  return 0;
}

}  // namespace brisel::desktop
