// What the window tests see of the X display, through the tools a person
// would use: xdotool (find windows, keys, focus), xprop (size hints) and
// ImageMagick's import (a window's pixels).
#pragma once

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brisel::test {

struct CommandResult {
  int status = -1;  // -1: did not start or did not end in time (then killed)
  std::string out;  // everything it wrote to stdout
};

// Runs `argv` (found on PATH) without a shell and collects its output.
inline CommandResult run_command(std::vector<std::string> argv,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  CommandResult r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (spawned != 0) return r;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Visible (mapped) windows whose name is exactly `name`.
inline std::vector<std::string> visible_windows_named(const std::string& name) {
  return words(run_command({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}).out);
}

// Visible windows of the process `pid` and the processes it started (the
// window has a process of its own).
inline std::vector<std::string> visible_windows_of(pid_t pid) {
  std::vector<std::string> pids{std::to_string(pid)};
  for (std::size_t i = 0; i < pids.size(); ++i) {
    for (std::string& child : words(run_command({"pgrep", "-P", pids[i]}).out)) {
      pids.push_back(std::move(child));
    }
  }
  std::vector<std::string> out;
  for (const std::string& p : pids) {
    for (std::string& w :
         words(run_command({"xdotool", "search", "--onlyvisible", "--pid", p}).out)) {
      out.push_back(std::move(w));
    }
  }
  return out;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

inline Geometry geometry(const std::string& window) {
  const std::string out = run_command({"xdotool", "getwindowgeometry", "--shell", window}).out;
  Geometry g;
  auto value = [&out](const char* key) {
    std::smatch m;
    return std::regex_search(out, m, std::regex(std::string("\\b") + key + "=(-?\\d+)"))
               ? std::stoi(m[1])
               : -1;
  };
  g.x = value("X");
  g.y = value("Y");
  g.width = value("WIDTH");
  g.height = value("HEIGHT");
  return g;
}

inline std::pair<int, int> screen_size() {
  const auto w = words(run_command({"xdotool", "getdisplaygeometry"}).out);
  return w.size() == 2 ? std::pair{std::stoi(w[0]), std::stoi(w[1])} : std::pair{0, 0};
}

// The minimum size the window asks of the window manager (WM_NORMAL_HINTS).
inline std::optional<std::pair<int, int>> minimum_size(const std::string& window) {
  const std::string out = run_command({"xprop", "-id", window, "WM_NORMAL_HINTS"}).out;
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(minimum size: (\d+) by (\d+))")))
    return std::nullopt;
  return std::pair{std::stoi(m[1]), std::stoi(m[2])};
}

inline std::string focused_window() {
  const auto w = words(run_command({"xdotool", "getwindowfocus"}).out);
  return w.empty() ? "" : w[0];
}

// Gives `window` the keyboard focus (there is no window manager to do it),
// then types the keys, e.g. "ctrl+v", "shift+Tab", "Return".
inline void press(const std::string& window, const std::vector<std::string>& keys) {
  run_command({"xdotool", "windowfocus", "--sync", window});
  std::vector<std::string> argv{"xdotool", "key", "--clearmodifiers"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  run_command(argv);
}

// Asks the window to close, as a window manager does for its close button or
// Alt+F4 (WM_DELETE_WINDOW).
inline bool request_close(const std::string& window) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = std::stoul(window);
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
  XCloseDisplay(d);
  return sent != 0;
}

struct Rgb {
  std::uint8_t r, g, b;
};

// A window's pixels.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;

  int count(Rgb c) const {
    int n = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
      n += rgb[i] == c.r && rgb[i + 1] == c.g && rgb[i + 2] == c.b ? 1 : 0;
    }
    return n;
  }
  // The smallest rectangle holding every pixel of colour `c` (x, y, width, height).
  Geometry bounds(Rgb c) const {
    int x0 = width, y0 = height, x1 = -1, y1 = -1;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        if (rgb[i] == c.r && rgb[i + 1] == c.g && rgb[i + 2] == c.b) {
          x0 = std::min(x0, x);
          y0 = std::min(y0, y);
          x1 = std::max(x1, x);
          y1 = std::max(y1, y);
        }
      }
    }
    return x1 < 0 ? Geometry{} : Geometry{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  }
};

// The window's pixels; empty when it cannot be read (not mapped, gone).
// `keep`, when given, also gets the picture (any format import knows).
inline Image capture(const std::string& window, const std::filesystem::path& scratch,
                     const std::filesystem::path& keep = {}) {
  const std::filesystem::path file = scratch / ("capture-" + window + ".ppm");
  Image img;
  if (run_command({"import", "-window", window, "-depth", "8", file.string()}).status != 0) {
    return img;
  }
  if (!keep.empty()) run_command({"convert", file.string(), keep.string()});
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int max = 0;
  in >> magic >> img.width >> img.height >> max;
  in.get();
  if (magic != "P6" || max != 255 || img.width <= 0 || img.height <= 0) return {};
  img.rgb.resize(static_cast<std::size_t>(img.width) * img.height * 3);
  in.read(reinterpret_cast<char*>(img.rgb.data()), static_cast<std::streamsize>(img.rgb.size()));
  if (!in) return {};
  std::filesystem::remove(file);
  return img;
}

}  // namespace brisel::test
