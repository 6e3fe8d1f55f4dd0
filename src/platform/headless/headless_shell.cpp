#include "platform/headless/headless_shell.hpp"

namespace brisel::platform {

void HeadlessShell::run(desktop::ShellSignals& signals, bool /*shown*/) {
  for (;;) {
    switch (signals.wait(std::chrono::hours(1))) {
      case desktop::ShellSignals::Signal::kQuit:
        return;
      case desktop::ShellSignals::Signal::kShow:
        if (on_show_) on_show_();
        break;
      case desktop::ShellSignals::Signal::kNone:
        break;
    }
  }
}

}  // namespace brisel::platform
