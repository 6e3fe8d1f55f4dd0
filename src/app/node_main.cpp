// brisel-node: the application. Shares part of this machine's internet
// connection with the network through the hub, and serves the control page
// on a loopback address under a secret path.
//
//   brisel-node [--background] [--after-update] [--hub=URL]
//   brisel-node --version      prints the running version and exits
//
// Start-up order: command line, configuration folder, hand-over after a
// self-update, single-instance check, loopback listener, secret path, the
// application, the instance file, the control server, the agent, the update
// controller, then the desktop shell (or, without a display, a loop that
// waits for "quit"). Shutdown runs the same way back. Exit status 0 after an
// orderly shutdown or after handing over to a running instance; 1 when the
// loopback listener cannot be opened. Nothing is printed.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/earnings.hpp"
#include "app/page.hpp"
#include "app/startup.hpp"
#include "control/http_server.hpp"
#include "desktop/autostart.hpp"
#include "desktop/icon.hpp"
#include "desktop/menu_entry.hpp"
#include "desktop/shell.hpp"
#include "desktop/single_instance.hpp"
#include "platform/bundle_platform.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/process_runner.hpp"
#include "update/update_check.hpp"
#include "util/build_settings.hpp"

namespace {

const char* env(const char* name) {
  const char* v =
      std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before any thread starts
  return v != nullptr ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brisel;
  const Timing timing;

  // "--version" answers before anything else happens: a self-update runs the
  // new bundle's executable this way to check it before installing it.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      std::printf("%.*s\n", static_cast<int>(build::kVersion.size()), build::kVersion.data());
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }

  // SIGINT and SIGTERM end the program in order (a desktop-less machine stops
  // it that way); they are taken by one thread, so block them everywhere first.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  app::StartOptions opts = app::parse_command_line(args);
  const std::string hub = opts.hub.empty() ? agent::default_hub_url() : opts.hub;
  const desktop::LoginItem login_item = desktop::login_item_from_process();

  const std::filesystem::path dir = app::config_dir(env("XDG_CONFIG_HOME"), env("HOME"));
  app::make_config_dir(dir);
  if (opts.after_update) {
    app::wait_previous(dir, timing.update_wait_polls, timing.update_wait_poll,
                       timing.instance_probe);
  }
  // Self-update: the bundle this executable belongs to, and what replaces it.
  platform::SystemProcessRunner process_runner;
  const auto bundle_platform = platform::native_bundle_platform(process_runner, timing);
  update::Installer installer(*bundle_platform, login_item.executable);
  installer.cleanup();

  if (const std::string running = desktop::running_instance(dir, timing.instance_probe);
      !running.empty()) {
    if (!opts.background && !desktop::show_running(running, timing.instance_probe)) {
      desktop::open_browser(running);
    }
    return 0;
  }

  // Run from a bundle, the program keeps its entry in the user's menu.
  if (std::filesystem::path bundle; !installer.app_bundle(bundle)) {
    std::error_code ignored;
    desktop::install_menu_entry_for(
        std::filesystem::canonical(login_item.executable, ignored).string());
  }

  std::error_code ec;
  std::unique_ptr<control::HttpServer> server = control::HttpServer::listen(timing, ec);
  if (!server) return 1;
  const std::string port = std::to_string(server->port());
  const std::string secret = app::random_hex(16);
  const std::string page_url = "http://127.0.0.1:" + port + "/" + secret + "/";
  const std::string host = "127.0.0.1:" + port;
  const std::string prefix = "/" + secret + "/";

  desktop::ShellSignals shell_signals;
  const auto open_browser = [](const std::string& url) { desktop::open_browser(url); };
  // Without a window, a request to show it opens the page in the default
  // browser instead, so that a second start still brings the page up.
  platform::HeadlessShell shell([&page_url, &open_browser] { open_browser(page_url); });

  app::AppDeps deps;
  deps.make_agent = app::real_agents(timing);
  deps.login_item = login_item;
  deps.open_browser = open_browser;
  deps.earnings = std::make_shared<app::EarningsCache>(hub, timing);
  deps.update_hooks.supported = [&installer] { return installer.supported(); };
  update::CheckSettings update_settings;
  update_settings.service = app::api_base(hub);
  update_settings.config_dir = dir;
  update_settings.running_version = std::string(build::kVersion);
  update_settings.public_key = std::string(build::kReleasePublicKey);
  update_settings.timing = timing;
  update_settings.installer = &installer;
  update_settings.request_quit = [&shell_signals] { shell_signals.request_quit(); };
  deps.update_hooks.check = [&update_settings](const update::CheckProgress& progress,
                                               std::stop_token stop) {
    return update::run_check(update_settings, progress, stop);
  };
  deps.shell = &shell_signals;
  deps.timing = timing;
  deps.page = std::string(page::html());
  const std::vector<std::uint8_t> icon = icon::png(128);
  deps.icon.assign(icon.begin(), icon.end());
  app::App application(dir, hub, host, prefix, std::move(deps));

  (void)desktop::write_instance_file(dir, page_url);
  server->serve([&application](const control::HttpRequest& req) { return application.serve(req); });
  application.resume();
  std::jthread updates([&application](std::stop_token stop) { application.updater().loop(stop); });

  std::jthread signal_watch([&shell_signals, signals] {
    int sig = 0;
    if (sigwait(&signals, &sig) == 0 && sig != 0) shell_signals.request_quit();
  });

  shell.run(shell_signals, !opts.background);
  shell_signals.request_quit();

  updates.request_stop();
  application.agent()->stop();
  server->close();
  (void)desktop::remove_instance_file(dir);
  updates.join();
  // The signal thread waits in sigwait; a signal to ourselves lets it end.
  pthread_kill(signal_watch.native_handle(), SIGTERM);
  return 0;
}
