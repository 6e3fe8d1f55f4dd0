// brisel-node: the application. Shares part of this machine's internet
// connection with the network through the hub, and serves the control page
// on a loopback address under a secret path.
//
//   brisel-node [--background] [--after-update] [--hub=URL]
//
// Start-up order: command line, configuration folder, hand-over after a
// self-update, single-instance check, loopback listener, secret path, the
// application, the instance file, the control server, the agent, the update
// controller, then the window (or, without a display, a loop that waits for
// "quit"). Shutdown runs the same way back. Exit status 0 after an orderly
// shutdown or after handing over to a running instance; 1 when the loopback
// listener cannot be opened. Without a display the program prints one line,
// where to find the control page; otherwise nothing.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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
#include "desktop/shell.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/window.hpp"
#include "platform/headless/headless_shell.hpp"

namespace {

// SIGINT and SIGTERM end the program in order (a desktop-less machine stops
// it that way). The handler only writes a byte that a thread of ours waits
// for: blocking the signals instead would not hold, since the web engine's
// libraries start threads of their own before main() runs.
int stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int /*sig*/) {
  const int saved = errno;
  const char byte = 1;
  (void)!write(stop_pipe[1], &byte, 1);
  errno = saved;
}

const char* env(const char* name) {
  const char* v =
      std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before any thread starts
  return v != nullptr ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brisel;
  const Timing timing;

  if (pipe2(stop_pipe, O_CLOEXEC) == 0) {
    // A handler never waits on a full pipe.
    fcntl(stop_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
  }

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

  if (const std::string running = desktop::running_instance(dir, timing.instance_probe);
      !running.empty()) {
    if (!opts.background && !desktop::show_running(running, timing.instance_probe)) {
      desktop::open_browser(running);
    }
    return 0;
  }

  // Whether there is a display for the window; sets process-wide state, so
  // before any thread starts. The window itself comes once the page answers.
  std::unique_ptr<desktop::WindowShell> window = desktop::open_window_shell();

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
  platform::HeadlessShell headless;
  if (window) window->set_page_url(page_url);

  app::AppDeps deps;
  deps.make_agent = app::real_agents(timing);
  deps.login_item = login_item;
  deps.open_browser = open_browser;
  deps.earnings = std::make_shared<app::EarningsCache>(hub, timing);
  deps.update_hooks.supported = update::update_supported;
  deps.shell = &shell_signals;
  deps.timing = timing;
  deps.page = std::string(page::html());
  const std::vector<std::uint8_t> icon = icon::png(128);
  deps.icon.assign(icon.begin(), icon.end());
  app::App application(dir, hub, host, prefix, std::move(deps));

  (void)desktop::write_instance_file(dir, page_url);
  server->serve([&application](const control::HttpRequest& req) { return application.serve(req); });
  application.resume();
  if (window && !window->prepare(!opts.background)) window.reset();
  desktop::Shell& shell = window ? static_cast<desktop::Shell&>(*window) : headless;
  if (!window) {
    const std::string notice =
        platform::headless_notice(desktop::instance_file(dir), server->port()) + "\n";
    std::fputs(notice.c_str(), stdout);
    std::fflush(stdout);
  }
  std::jthread updates([&application](std::stop_token stop) { application.updater().loop(stop); });

  std::jthread signal_watch([&shell_signals] {
    char byte = 0;
    ssize_t n = 0;
    while ((n = read(stop_pipe[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1 && byte == 1) shell_signals.request_quit();
  });

  shell.run(shell_signals, !opts.background);
  shell_signals.request_quit();

  updates.request_stop();
  application.agent()->stop();
  server->close();
  (void)desktop::remove_instance_file(dir);
  updates.join();
  // The signal thread waits for a byte; a zero lets it end.
  const char done = 0;
  (void)!write(stop_pipe[1], &done, 1);
  return 0;
}
