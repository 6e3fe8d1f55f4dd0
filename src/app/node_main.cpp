// brisel-node: the application. Shares part of this machine's internet
// connection with the network through the hub, and serves the control page
// on a loopback address under a secret path.
//
//   brisel-node [--background] [--after-update] [--hub=URL] [--metrics=HOST:PORT]
//   brisel-node --version        prints the running version and exits
//   brisel-node --status [--json] reports on the running instance and exits:
//                                0 online, 1 not online, 2 none runs
//   brisel-node --help           prints the options and the exit statuses
//   brisel-node setup|pause|resume|forget   the owner's changes without a
//                                browser (app/owner_command.hpp)
//   --config-dir=PATH            the configuration folder, for any of these
//
// Any other argument is refused with one line naming it and exit status 2
// (macOS's "-psn_..." aside, which is ignored).
//
// "--metrics=" (or the "metrics" setting) serves the metrics endpoint on a
// loopback address (observe/metrics_server.hpp); any other address is refused at
// start with a message on standard error and exit status 2.
//
// Start-up order: command line, configuration folder, hand-over after a
// self-update, single-instance check, loopback listener, secret path, the
// application, the instance file, the control server, the agent, the update
// controller, then the window (or, without a display, a loop that waits for
// "quit"). Shutdown runs the same way back. SIGINT and SIGTERM end the
// program in order at any point, during start-up too. Exit status 0 after an
// orderly shutdown or after handing over to a running instance; 1 when the
// loopback listener cannot be opened; 2 for an unknown option or a refused
// metrics address. Without
// a display the program prints one line, where to find the control page;
// otherwise nothing, but for a refused metrics address.
//
// For tests of the real program, BRISEL_TEST_TIME_SCALE (a number in (0, 1])
// multiplies every time limit and interval, and BRISEL_TEST_TIMING
// ("agent_backoff_initial=5ms,hub_handshake=2s") sets single ones after that.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/earnings.hpp"
#include "app/owner_command.hpp"
#include "app/page.hpp"
#include "app/startup.hpp"
#include "control/http_server.hpp"
#include "desktop/autostart.hpp"
#include "desktop/icon.hpp"
#include "desktop/menu_entry.hpp"
#include "desktop/shell.hpp"
#include "desktop/window.hpp"
#include "host/browser.hpp"
#include "host/config_folder.hpp"
#include "host/power_watch.hpp"
#include "host/single_instance.hpp"
#include "host/system_watch.hpp"
#include "observe/metrics_server.hpp"
#include "observe/status_command.hpp"
#include "platform/bundle_platform.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/process_runner.hpp"
#include "update/update_check.hpp"
#include "util/build_settings.hpp"
#include "util/descriptors.hpp"

namespace {

const char* env(const char* name) {
  const char* v =
      std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before any thread starts
  return v != nullptr ? v : "";
}

// Takes SIGINT and SIGTERM from the start of the process to its end: the
// first one asks the program to quit, in whatever step of start-up or running
// it is. The handler only writes a byte that a thread of ours waits for:
// blocking the signals instead would not hold, since libraries may start
// threads of their own (the window's toolkit does) that would take them.
class SignalWatch {
 public:
  explicit SignalWatch(brisel::desktop::ShellSignals& signals) {
    if (!brisel::open_pipe_cloexec(pipe_)) return;
    // A handler never waits on a full pipe.
    fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
    write_end_ = pipe_[1];
    struct sigaction stop {};
    stop.sa_handler = on_signal;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    thread_ = std::thread([this, &signals] {
      char byte = 0;
      ssize_t n = 0;
      while ((n = read(pipe_[0], &byte, 1)) < 0 && errno == EINTR) {
      }
      if (n == 1 && byte == 1) {
        stop_.request_stop();
        signals.request_quit();
      }
    });
  }
  ~SignalWatch() {
    if (!thread_.joinable()) return;
    // The thread waits for a byte; a zero lets it end.
    const char done = 0;
    (void)!write(pipe_[1], &done, 1);
    thread_.join();
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Requested once a signal came.
  std::stop_token stop() const { return stop_.get_token(); }
  bool signalled() const { return stop_.stop_requested(); }

 private:
  static void on_signal(int /*sig*/) {
    const int saved = errno;
    const char byte = 1;
    (void)!write(write_end_, &byte, 1);
    errno = saved;
  }

  static inline int write_end_ = -1;
  int pipe_[2] = {-1, -1};
  std::stop_source stop_;
  std::thread thread_;
};

// The production timing, or what the test variables make of it. Entries
// that do not read as "name=NUMBERms" or "name=NUMBERs" are ignored.
brisel::Timing test_timing(std::string_view scale, std::string_view overrides) {
  brisel::Timing t = brisel::Timing{}.scaled(std::atof(std::string(scale).c_str()));
  while (!overrides.empty()) {
    const std::string_view entry = overrides.substr(0, overrides.find(','));
    overrides.remove_prefix(std::min(overrides.size(), entry.size() + 1));
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view value = entry.substr(eq + 1);
    long n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    const std::string_view unit(end, static_cast<std::size_t>(value.data() + value.size() - end));
    if (ec != std::errc{} || n < 0 || (unit != "ms" && unit != "s")) continue;
    t.set(entry.substr(0, eq), unit == "s" ? brisel::Duration(std::chrono::seconds(n))
                                           : brisel::Duration(std::chrono::milliseconds(n)));
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brisel;
  // "--version" answers before anything else happens: a self-update runs the
  // new bundle's executable this way to check it before installing it.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      std::printf("%.*s\n", static_cast<int>(build::kVersion.size()), build::kVersion.data());
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }

  // The window's own process (desktop/window.hpp), started by the program.
  if (argc >= 3 && std::string_view(argv[1]) == desktop::kWindowProcessArgument) {
    return desktop::window_process_main(argv[2]);
  }

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  app::StartOptions opts = app::parse_command_line(args);
  if (opts.help) {
    const std::string_view help = app::help_text();
    std::fwrite(help.data(), 1, help.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (opts.unknown.empty() && !opts.command.empty() && !app::is_owner_command(opts.command)) {
    opts.unknown = opts.command;
  }
  if (!opts.unknown.empty()) {
    std::fprintf(stderr, "brisel-node: unknown %s \"%s\" (brisel-node --help lists them)\n",
                 opts.unknown.starts_with('-') ? "option" : "command", opts.unknown.c_str());
    return 2;
  }
  const Timing timing = test_timing(env("BRISEL_TEST_TIME_SCALE"), env("BRISEL_TEST_TIMING"));
  // An explicit folder (a system service keeps its state in its own) is
  // taken whole, made absolute against the working directory at start.
  const std::filesystem::path dir =
      opts.config_dir.empty() ? host::config_folder() : std::filesystem::absolute(opts.config_dir);

  // The owner's commands change the running instance or the settings file;
  // they start nothing either.
  if (!opts.command.empty()) {
    return app::owner_command(opts.command, dir, opts.accept_terms, timing,
                              app::standard_console());
  }

  // "--status" only asks the running instance; it starts nothing.
  if (opts.status) {
    const observe::StatusReport report =
        observe::status_command(dir, opts.json, timing.instance_probe);
    std::fwrite(report.text.data(), 1, report.text.size(), stdout);
    return std::fflush(stdout) == 0 ? report.exit_status : 2;
  }

  desktop::ShellSignals shell_signals;
  const SignalWatch signal_watch(shell_signals);
  const std::string hub = opts.hub.empty() ? agent::default_hub_url() : opts.hub;
  const desktop::LoginItem login_item = desktop::login_item_from_process();

  app::make_config_dir(dir);
  // The metrics endpoint: the command line's address, else the settings'.
  std::optional<observe::MetricsAddress> metrics_at;
  if (const std::string text = opts.metrics.empty() ? app::load_config(dir).metrics : opts.metrics;
      !text.empty()) {
    std::string why;
    metrics_at = observe::parse_metrics_address(text, why);
    if (!metrics_at) {
      std::fprintf(stderr, "brisel-node: metrics refused: %s\n", why.c_str());
      return 2;
    }
  }
  if (opts.after_update) {
    app::wait_previous(dir, timing.update_wait_polls, timing.update_wait_poll,
                       timing.instance_probe, system_clock(), signal_watch.stop());
  }
  if (signal_watch.signalled()) return 0;
  // Self-update: the bundle this executable belongs to, and what replaces it.
  platform::SystemProcessRunner process_runner;
  const auto bundle_platform = platform::native_bundle_platform(process_runner, timing);
  update::Installer installer(*bundle_platform, login_item.executable, timing);

  if (const std::string running = host::running_instance(dir, timing.instance_probe);
      !running.empty()) {
    if (!opts.background && !host::show_running(running, timing.instance_probe)) {
      host::open_page(dir, running);
    }
    return 0;
  }
  // Only the instance that runs clears what an earlier update left: a start
  // that hands over to a running one must not touch an update under way.
  if (installer.cleanup() == update::Installer::Start::kEnd) return 0;

  if (signal_watch.signalled()) return 0;

  // Run from a bundle, the program keeps its entry in the user's menu.
  if (std::filesystem::path bundle; !installer.app_bundle(bundle)) {
    std::error_code ignored;
    desktop::install_menu_entry_for(
        std::filesystem::canonical(login_item.executable, ignored).string());
  }

  // Whether there is a display for the window. The window itself comes once
  // the page answers.
  std::unique_ptr<desktop::WindowShell> window = desktop::open_window_shell();
  if (window) {
    window->set_release(timing.window_release_hidden, nullptr);
    window->begin(!opts.background);
  }

  std::error_code ec;
  std::unique_ptr<control::HttpServer> server = control::HttpServer::listen(timing, ec);
  if (!server) return 1;
  const std::string port = std::to_string(server->port());
  const std::string secret = app::random_hex(16);
  const std::string page_url = "http://127.0.0.1:" + port + "/" + secret + "/";
  const std::string host = "127.0.0.1:" + port;
  const std::string prefix = "/" + secret + "/";

  const auto open_browser = [](const std::string& url) { host::open_browser(url); };
  platform::HeadlessShell headless;
  if (window) window->set_page_url(page_url);
  // "show" answers whether there is a window to bring forward.
  shell_signals.follow(window ? static_cast<desktop::Shell*>(window.get()) : &headless);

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

  std::unique_ptr<observe::MetricsServer> metrics;
  if (metrics_at) {
    metrics = observe::MetricsServer::start(
        *metrics_at, timing, [&application] { return application.observe(); }, ec);
    if (!metrics) {
      std::fprintf(stderr, "brisel-node: metrics: cannot listen on %s: %s\n",
                   metrics_at->host().c_str(), ec.message().c_str());
      return 2;
    }
  }

  (void)host::write_instance_file(dir, page_url);
  server->serve(
      [&application](const control::HttpRequest& req) { return application.serve(req); },
      [&application](const control::HttpRequest& head) { return application.admit(head); });
  // A freshly installed version proves itself by answering its own ping;
  // only then does the previous copy go. One that cannot, ends.
  if (installer.awaiting_confirmation() &&
      (host::running_instance(dir, timing.instance_probe).empty() || !installer.confirm()))
    shell_signals.request_quit();
  // On battery or on a metered connection the owner's terms may pause
  // sharing; the first facts are in before sharing starts.
  const std::unique_ptr<host::PowerWatch> power_watch = host::watch_power(
      [&application](host::PowerFacts f) {
        application.conditions_changed({f.on_battery, f.metered});
      },
      timing.power_first_read);
  application.resume();
  // A network change or a wake from sleep: reconnect or check at once.
  const std::unique_ptr<host::SystemWatch> system_watch =
      host::watch_system([&application](host::SystemEvent e) {
        application.system_changed(e == host::SystemEvent::kWoke);
      });
  if (window && !window->prepare(!opts.background)) {
    shell_signals.follow(&headless);
    window.reset();
  }
  desktop::Shell& shell = window ? static_cast<desktop::Shell&>(*window) : headless;
  if (!window) {
    const std::string notice =
        platform::headless_notice(host::instance_file(dir), server->port()) + "\n";
    std::fputs(notice.c_str(), stdout);
    std::fflush(stdout);
  }
  std::jthread updates([&application](std::stop_token stop) { application.updater().loop(stop); });

  shell.run(shell_signals, !opts.background);
  shell_signals.request_quit();

  updates.request_stop();
  application.agent()->stop();
  if (metrics) metrics->close();
  server->close();
  (void)host::remove_instance_file(dir);
  updates.join();
  // After an installation: stay until the new version has started, else
  // give the bundle back to this one.
  installer.await_successor();
  return 0;
}
