/*
 * Keeps the program running without a window and words the notice that tells the owner how to
 * reach the control page.
 */
#include "platform/headless/headless_shell.hpp"

namespace brisel::platform {

// Show signals are taken and dropped: there is nothing to show.
void HeadlessShell::run(desktop::ShellSignals& signals, bool /*shown*/) {
  // Any result but kQuit, such as a show signal, starts another wait of up to an hour, so only
  // quit ends the loop.
  while (signals.wait(std::chrono::hours(1)) != desktop::ShellSignals::Signal::kQuit) {
  }
}

std::string headless_notice(const std::filesystem::path& instance_file, std::uint16_t port) {
  const std::string p = std::to_string(port);
  return "brisel-node: no display, so no window. The control page's address is in " +
         instance_file.string() +
         " (readable by you only). To open the page from another machine, forward the same "
         "port: ssh -N -L " +
         p + ":127.0.0.1:" + p +
         " <this machine>, then open that address there (the port must stay " + p + ").";
}

}  // namespace brisel::platform
