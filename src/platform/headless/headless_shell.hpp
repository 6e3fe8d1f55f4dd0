// The shell where no window can be opened (a server, an SSH session): it
// holds the main thread until quit and shows nothing; a show request opens
// nothing either (there is no display to open it on).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "desktop/shell.hpp"

namespace brisel::platform {

class HeadlessShell final : public desktop::Shell {
 public:
  void run(desktop::ShellSignals& signals, bool shown) override;
  bool can_show() const override { return false; }
};

// The one line the program prints when it runs without a display: where the
// control page's address is (the instance file) and how to reach the page
// from another machine, over an SSH local forward to the same port number,
// since the page answers only under its exact Host "127.0.0.1:<port>". The
// address itself is never in it: standard output is often logged, and the
// address's secret path is what guards the page.
std::string headless_notice(const std::filesystem::path& instance_file, std::uint16_t port);

}  // namespace brisel::platform
