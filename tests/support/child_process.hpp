// A child process for tests and benchmarks: started without a shell, its
// stdout (and stderr, if asked) read line by line on a thread of its own,
// waited for with a bound, killed at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration): not in every unistd.h

namespace brisel::test {

struct ChildOptions {
  // Its stderr goes where its stdout goes, and is read with it.
  bool merge_stderr = false;
  // It is killed when the thread that started it ends (Linux), even when
  // this process dies without cleaning up: for a long run started from main.
  bool die_with_parent = false;
  // Lines for which this is false are dropped as they come (a chatty child
  // in a long run); none: every line is kept.
  std::function<bool(std::string_view line)> keep_line;
};

class ChildProcess {
 public:
  // `env` entries are added to (or replace those of) the test's environment.
  explicit ChildProcess(std::vector<std::string> argv,
                        const std::map<std::string, std::string>& env = {},
                        ChildOptions options = {})
      : keep_line_(std::move(options.keep_line)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) {
      std::string kv = k;
      kv.append("=").append(v);
      envs.push_back(std::move(kv));
    }
    std::vector<char*> envp;
    envp.reserve(envs.size() + 1);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (options.die_with_parent) {
      fork_exec(args, envp, fds[1], options.merge_stderr);
    } else {
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
      if (options.merge_stderr) posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
      if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
      posix_spawn_file_actions_destroy(&fa);
    }
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
  }

  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line (after those already taken) that contains `text`.
  std::optional<std::string> wait_line(const std::string& text,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; next_ < lines_.size(); ++next_) {
        if (lines_[next_].find(text) != std::string::npos) return lines_[next_++];
      }
      if (eof_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        for (; next_ < lines_.size(); ++next_) {
          if (lines_[next_].find(text) != std::string::npos) return lines_[next_++];
        }
        return std::nullopt;
      }
    }
  }

  // How many lines so far contain `text`.
  int count(const std::string& text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  std::string all() { return tail(std::string::npos); }

  // The last `n` lines, each ended by a newline.
  std::string tail(std::size_t n) {
    std::lock_guard lock(mu_);
    std::string out;
    const std::size_t from = lines_.size() > n ? lines_.size() - n : 0;
    for (std::size_t i = from; i < lines_.size(); ++i) out += lines_[i] + "\n";
    return out;
  }

  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  // The exit status (128 + N after signal N); nullopt when still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // What it wrote last is read before its status counts (a child it
        // left behind may hold the pipe open: not for longer than a moment).
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(2), [this] { return eof_; });
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  // SIGTERM, then SIGKILL once `limit` has passed; the exit status as
  // wait_exit gives it (nullopt: it had ended and was waited for already).
  std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (pid_ <= 0) return std::nullopt;
    signal(SIGTERM);
    if (auto status = wait_exit(limit)) return status;
    signal(SIGKILL);
    return wait_exit(limit);
  }

 private:
  // Everything is built before the fork: after it, the child makes only
  // async-signal-safe calls.
  void fork_exec(const std::vector<char*>& args, const std::vector<char*>& envp, int out,
                 bool merge_stderr) {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ != 0) return;  // the parent (pid_ is -1 when the fork failed)
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(out, STDOUT_FILENO);
    if (merge_stderr) dup2(out, STDERR_FILENO);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }

  void read_lines(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        if (!keep_line_ || keep_line_(std::string_view(pending).substr(0, nl))) {
          lines_.push_back(pending.substr(0, nl));
        }
        pending.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    close(fd);
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  const std::function<bool(std::string_view)> keep_line_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
  bool eof_ = false;
};

}  // namespace brisel::test
