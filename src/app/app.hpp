// The application object: one per running instance. It owns the user's
// settings, the current node agent, the update controller and the two signals
// towards the window (bring it forward, quit), and it answers every request of
// the loopback control server (`serve`).
//
// Threading: every method may be called from any thread. `mu_` guards the
// settings and the current agent; it is held while the settings file is
// written and, in "setup" and "forget", while the old agent stops (up to about
// 10 s), but never around an agent's `start`. Lock order: the earnings
// cache's lock and the update controller's lock before `mu_`, `mu_` before
// the agent's own lock. `serve` blocks for as long as its action takes, so the
// server runs it off its network thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/agent.hpp"
#include "app/config.hpp"
#include "control/http_types.hpp"
#include "desktop/autostart.hpp"
#include "update/updater.hpp"
#include "util/timing.hpp"

namespace brisel::app {

class EarningsCache;

// The node agent as the application drives it.
class NodeAgent {
 public:
  virtual ~NodeAgent() = default;
  virtual void start(const std::string& token) = 0;
  virtual void stop() = 0;
  virtual agent::Status status() const = 0;
};

// Makes a new, unstarted agent for the hub URL.
using AgentFactory = std::function<std::shared_ptr<NodeAgent>(const std::string& hub)>;

// Real agents with the given timing and no other options of their own.
AgentFactory real_agents(Timing timing = {});

// What the application takes from the system and the rest of the program.
struct AppDeps {
  AgentFactory make_agent;        // required
  desktop::LoginItem login_item;  // start at login; an empty path makes it fail
  std::function<void(const std::string& url)> open_browser = [](const std::string&) {};
  std::shared_ptr<EarningsCache> earnings;  // none: the snapshot never has earnings
  update::Hooks update_hooks;               // its auto_update is set by the App
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
  Timing timing{};
  std::string page;  // the control page, served byte for byte
  std::string icon;  // the icon's PNG bytes
};

// Whether `token` has the form of a device token: the service's prefix, then
// 20 to 100 ASCII letters, digits, "_" or "-".
bool valid_token(std::string_view token);

// `s` without leading and trailing white space (ASCII and Unicode).
std::string_view trim_space(std::string_view s);

class App {
 public:
  // Loads the settings from `dir` (all-default when they cannot be read) and
  // makes an unstarted agent and the update controller. Starts and writes
  // nothing.
  App(std::filesystem::path dir, std::string hub, std::string host, std::string prefix,
      AppDeps deps);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::filesystem::path cfg_path() const;
  bool auto_update();
  std::shared_ptr<NodeAgent> agent();
  update::Updater& updater() { return *up_; }
  const std::string& hub() const { return hub_; }
  Config config();

  // Starts the agent when a token is stored and sharing is not stopped.
  void resume();

  // Quit: the first call raises it, later ones do nothing. Never blocks.
  void request_quit();
  // Show: leaves one request pending for the window; more are absorbed.
  void request_show();

  enum class Signal { kNone, kShow, kQuit };
  // Waits until quit is raised (kQuit, also on every later call) or a show
  // request is pending (kShow, taking it), at most `timeout` (kNone).
  Signal wait_signal(Duration timeout);
  bool quit_requested();

  // The state snapshot as compact JSON (no line feed).
  std::string state();

  // Answers one request of the control server.
  control::HttpResponse serve(const control::HttpRequest& req);

 private:
  control::HttpResponse post(std::string_view action, std::string_view body);
  control::HttpResponse snapshot_answer();
  void save();                                 // the caller holds mu_
  std::shared_ptr<NodeAgent> replace_agent();  // the caller holds mu_

  const std::filesystem::path dir_;
  const std::string hub_;
  const std::string host_;
  const std::string prefix_;
  AppDeps deps_;

  std::mutex mu_;  // guards cfg_ and ag_
  Config cfg_;
  std::shared_ptr<NodeAgent> ag_;

  std::unique_ptr<update::Updater> up_;

  std::mutex signal_mu_;  // guards the two signals
  std::condition_variable signal_cv_;
  bool quit_ = false;
  bool show_ = false;
  std::jthread quit_timer_;  // the delayed quit after the "quit" action
};

}  // namespace brisel::app
