// The window module's shell, loaded as the program loads it and run on this
// (the main) thread under Xvfb: a quit or a show requested before run()
// starts (a SIGTERM while the window is being built, a second start at that
// moment) is carried out by the main loop, on the main thread, once it runs.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string_view>
#include <thread>

#include "desktop/window.hpp"
#include "platform/linux/gtk_window_shell.hpp"

namespace brisel {
namespace {

using desktop::ShellSignals;
using desktop::WindowShell;

class WindowShellRun : public ::testing::Test {
 protected:
  // One shell for the whole run, as the program has (GTK is set up once).
  static void SetUpTestSuite() {
    const char* display = std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe)
    if (display == nullptr || *display == '\0') return;
    ::setenv("NO_AT_BRIDGE", "1", 1);  // NOLINT(concurrency-mt-unsafe): one thread yet
    void* module = dlopen(BRISEL_WINDOW_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return;
    auto open = reinterpret_cast<WindowShell* (*)()>(dlsym(module, kOpenGtkWindowShellSymbol));
    if (open == nullptr) return;
    shell = open();
    if (shell != nullptr) shell->set_page_url("about:blank");
  }
  static void TearDownTestSuite() {
    delete shell;  // NOLINT(cppcoreguidelines-owning-memory): made by the module for us
    shell = nullptr;
  }
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe)
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs an X display (xvfb-run)";
    ASSERT_NE(shell, nullptr) << "the window module did not load or open the display";
  }

  // run(); false when it had to be ended from outside (its quit was lost).
  bool run(ShellSignals& signals, bool shown) {
    bool ended_from_outside = false;
    const guint watchdog = g_timeout_add_seconds(
        20,
        [](gpointer fired) -> gboolean {
          *static_cast<bool*>(fired) = true;
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        &ended_from_outside);
    shell->run(signals, shown);
    if (!ended_from_outside) g_source_remove(watchdog);
    return !ended_from_outside;
  }

  static inline WindowShell* shell = nullptr;
};

TEST_F(WindowShellRun, QuitRequestedBeforeRunEndsIt) {
  // Hidden, the loop starts at once: the watcher's quit races it. Many times.
  for (int i = 0; i < 50; ++i) {
    ShellSignals signals;
    signals.request_quit();
    ASSERT_TRUE(run(signals, false)) << "run " << i << " lost its quit";
  }
  // Shown: the quit comes while the window is being built.
  ShellSignals signals;
  signals.request_quit();
  EXPECT_TRUE(run(signals, true));
}

// The window's "show" signal, seen wherever it is emitted: on which thread,
// and how often; the shell is then asked to quit.
struct ShowSeen {
  ShellSignals* signals = nullptr;
  int times = 0;
  std::thread::id thread;
  static gboolean hook(GSignalInvocationHint* /*hint*/, guint n, const GValue* params,
                       gpointer self) {
    auto* seen = static_cast<ShowSeen*>(self);
    GObject* widget = n > 0 ? static_cast<GObject*>(g_value_get_object(&params[0])) : nullptr;
    if (widget == nullptr || !GTK_IS_WINDOW(widget)) return TRUE;
    const char* title = gtk_window_get_title(GTK_WINDOW(widget));
    if (title == nullptr || std::string_view(title) != desktop::kWindowTitle) return TRUE;
    ++seen->times;
    seen->thread = std::this_thread::get_id();
    seen->signals->request_quit();
    return TRUE;
  }
};

TEST_F(WindowShellRun, ShowRequestedBeforeRunRunsOnTheMainThread) {
  for (int i = 0; i < 5; ++i) {
    ShellSignals signals;
    ShowSeen seen;
    seen.signals = &signals;
    const guint show = g_signal_lookup("show", GTK_TYPE_WIDGET);
    const gulong hook = g_signal_add_emission_hook(show, 0, &ShowSeen::hook, &seen, nullptr);
    signals.request_show();
    const bool ended = run(signals, false);
    g_signal_remove_emission_hook(show, hook);
    ASSERT_TRUE(ended) << "run " << i;
    EXPECT_EQ(seen.times, 1) << "run " << i;
    EXPECT_EQ(seen.thread, std::this_thread::get_id())
        << "run " << i << ": shown off the main thread";
  }
}

}  // namespace
}  // namespace brisel
