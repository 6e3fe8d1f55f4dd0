// The application object: one per running instance. It puts together the
// units the program is made of (the settings and their agent, the update
// controller, the earnings cache, the control API) and builds the state
// snapshot the control page reads. Each unit keeps its own state and locks;
// the App itself holds only fixed values.
//
// Threading: every method may be called from any thread. `serve` blocks for
// as long as its action takes, so the server runs it off its network thread.
// Lock order: the earnings cache's lock and the update controller's lock
// before the settings' lock, that before the agent's own lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/control_api.hpp"
#include "app/node_control.hpp"
#include "app/terms_control.hpp"
#include "control/http_types.hpp"
#include "desktop/autostart.hpp"
#include "desktop/shell.hpp"
#include "net/clock.hpp"
#include "observe/observation.hpp"
#include "update/updater.hpp"
#include "usage/meter.hpp"
#include "util/timing.hpp"

namespace brisel::app {

class EarningsCache;

// Real agents with the given timing and the parts they share, and no other
// options of their own.
AgentFactory real_agents(Timing timing = {});

// What the application takes from the system and the rest of the program.
struct AppDeps {
  AgentFactory make_agent;        // required
  desktop::LoginItem login_item;  // start at login; an empty path makes it fail
  std::function<void(const std::string& url)> open_browser = [](const std::string&) {};
  std::shared_ptr<EarningsCache> earnings;  // none: the snapshot never has earnings
  update::Hooks update_hooks;               // its auto_update is set by the App
  desktop::ShellRequests* shell = nullptr;  // none: requests are kept by the App alone
  const Clock* clock = &system_clock();
  Timing timing{};
  std::string page;  // the control page, served byte for byte
  std::string icon;  // the icon's PNG bytes
};

class App {
 public:
  // Loads the settings from `dir` (all-default when they cannot be read) and
  // makes an unstarted agent and the update controller. Starts and writes
  // nothing. `host` is the exact Host value served, `prefix` the secret path
  // prefix.
  App(std::filesystem::path dir, std::string hub, std::string host, std::string prefix,
      AppDeps deps);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::filesystem::path cfg_path() const { return node_.cfg_path(); }
  bool auto_update() { return node_.auto_update(); }
  std::shared_ptr<NodeAgent> agent() { return node_.agent(); }
  Config config() { return node_.config(); }
  update::Updater& updater() { return *up_; }
  const std::string& hub() const { return hub_; }
  desktop::ShellRequests& shell() { return *shell_; }

  // Starts the agent when a token is stored, sharing is not stopped and the
  // owner's terms do not pause it (the machine's conditions as last told
  // included).
  void resume() {
    terms_->recheck();
    node_.resume();
  }

  // The machine's network changed, or (`woke`) it woke from sleep: an agent
  // waiting out a backoff dials now, an online one checks its session now;
  // after sleep the terms look at the clock again.
  void system_changed(bool woke);
  // The machine went on or off battery, or its connection became metered or
  // not: the terms decide again at once. Returns at once.
  void conditions_changed(const terms::Conditions& c) { terms_->set_conditions(c); }

  // The state snapshot as compact JSON (no line feed).
  std::string state();
  // The traffic history as compact JSON ("api/history").
  std::string history();
  observe::Observation observe();

  // Answers one request of the control server.
  control::HttpResponse serve(const control::HttpRequest& req) { return api_->serve(req); }
  // Decides on a request from its line and headers alone, before its body is
  // read: the refusal to send, or nullopt when the request may go on.
  std::optional<control::HttpResponse> admit(const control::HttpRequest& head) const {
    return api_->admit(head);
  }

 private:
  const std::string hub_;
  AppDeps deps_;
  desktop::ShellSignals own_signals_;  // used when no shell is given
  desktop::ShellRequests* shell_;
  NodeControl node_;
  const SteadyTime started_;
  usage::Meter meter_;                   // after node_, whose counters it reads
  std::unique_ptr<TermsControl> terms_;  // after both: it goes first
  std::unique_ptr<update::Updater> up_;
  std::function<std::string()> snapshot_;
  std::function<std::string()> history_;
  PageMemory page_memory_;
  std::unique_ptr<ControlApi> api_;
};

}  // namespace brisel::app
