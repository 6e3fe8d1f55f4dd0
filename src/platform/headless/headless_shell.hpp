// The shell where no window can be opened (a server, an SSH session): it
// holds the main thread until quit and brings nothing forward by itself; what
// a show request does instead is its owner's choice.
#pragma once

#include <functional>

#include "desktop/shell.hpp"

namespace brisel::platform {

class HeadlessShell final : public desktop::Shell {
 public:
  // `on_show` runs (on the main thread) for every show signal taken.
  explicit HeadlessShell(std::function<void()> on_show = {}) : on_show_(std::move(on_show)) {}
  void run(desktop::ShellSignals& signals, bool shown) override;

 private:
  std::function<void()> on_show_;
};

}  // namespace brisel::platform
