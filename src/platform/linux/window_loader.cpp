// The window on Linux, as the program sees it: the GTK and WebKitGTK window
// lives in a module beside the program (brisel-node-window.so), loaded only
// when there is a display to show it on, once the control server already
// answers, and with "--background" only when the window is first shown. A node that runs without a
// display, or hidden and never opened, thus never maps the toolkit or the web engine: they cost
// several times what the rest of the program does.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "desktop/window.hpp"
#include "host/browser.hpp"
#include "platform/linux/gtk_window_shell.hpp"

namespace brisel::platform {
namespace {

constexpr const char* kModuleName = "brisel-node-window.so";

// The module beside the running program's real file (links resolved, so a
// link in a bin folder still finds it).
std::filesystem::path module_path() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path() / kModuleName;
}

// Loads the module and opens the window shell; null when either fails. The
// module stays loaded for the life of the process.
std::unique_ptr<desktop::WindowShell> load_window() {
  const std::filesystem::path path = module_path();
  if (path.empty()) return nullptr;
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return nullptr;
  using Open = desktop::WindowShell* (*)();
  auto open = reinterpret_cast<Open>(dlsym(module, kOpenGtkWindowShellSymbol));
  if (open == nullptr) return nullptr;
  return std::unique_ptr<desktop::WindowShell>(open());
}

// Loads the window module when it is first needed: at once for a start that
// shows the window, at the first "show" otherwise; until then it holds the
// main thread as the windowless shell does.
class LoadingWindowShell final : public desktop::WindowShell {
 public:
  void set_page_url(std::string url) override { page_url_ = std::move(url); }
  void set_release_hidden(Duration after) override { release_hidden_ = after; }

  bool prepare(bool start_shown) override {
    if (!start_shown) return true;
    window_ = load_window();
    failed_ = window_ == nullptr;
    if (window_ == nullptr) return false;
    pass_settings();
    return window_->prepare(true);
  }

  // Until the module has failed to load, a show is expected to work (a node
  // started hidden learns only at the first show).
  bool can_show() const override { return !failed_; }

  void run(desktop::ShellSignals& signals, bool shown) override {
    if (!window_) {
      while (!shown) {
        switch (signals.wait(std::chrono::hours(1))) {
          case desktop::ShellSignals::Signal::kQuit:
            return;
          case desktop::ShellSignals::Signal::kShow:
            shown = true;
            break;
          case desktop::ShellSignals::Signal::kNone:
            break;
        }
      }
      window_ = load_window();
    }
    if (!window_) {
      // The display has gone since start-up: carry on without a window.
      failed_ = true;
      while (signals.wait(std::chrono::hours(1)) != desktop::ShellSignals::Signal::kQuit) {
      }
      return;
    }
    pass_settings();
    window_->run(signals, shown);
  }

 private:
  void pass_settings() {
    window_->set_page_url(page_url_);
    window_->set_release_hidden(release_hidden_);
  }

  std::string page_url_;
  Duration release_hidden_ = Timing{}.window_release_hidden;
  std::unique_ptr<desktop::WindowShell> window_;
  std::atomic<bool> failed_{false};
};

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
  // The window's texts (GTK's dialog buttons) and its input follow the
  // user's locale; every other category stays "C", so that numbers keep the
  // form the rest of the program writes and reads. Set now, before the
  // threads that format or parse anything start, though the toolkit comes
  // later.
  std::setlocale(LC_MESSAGES, "");  // NOLINT(concurrency-mt-unsafe): only the signal thread runs
  std::setlocale(LC_CTYPE, "");     // NOLINT(concurrency-mt-unsafe)
  // For the toolkit and the web engine, set while no other thread runs (a
  // program the node opens gets the environment without them):
  // - no OpenGL in the toolkit: the window draws nothing with it, and probing
  //   the drivers costs start-up time and memory;
  // - the web engine's watch over the system's free memory wakes every second
  //   for as long as the program runs, also with the window long hidden; its
  //   own limits (page_view.cpp) keep the engine small instead.
  static_assert(host::kWindowVariables.size() == 2);
  setenv("GDK_GL", "disable", 0);                            // NOLINT(concurrency-mt-unsafe)
  setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);  // NOLINT(concurrency-mt-unsafe)
  return std::make_unique<platform::LoadingWindowShell>();
}

}  // namespace brisel::desktop
