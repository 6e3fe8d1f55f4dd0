#include "app/app.hpp"

#include "agent/status.hpp"
#include "app/earnings.hpp"
#include "util/build_settings.hpp"
#include "util/json.hpp"

namespace brisel::app {

App::App(std::filesystem::path dir, std::string hub, std::string host, std::string prefix,
         AppDeps deps)
    : hub_(std::move(hub)),
      deps_(std::move(deps)),
      shell_(deps_.shell != nullptr ? deps_.shell : &own_signals_),
      node_(std::move(dir), hub_, deps_.make_agent) {
  update::Hooks hooks = deps_.update_hooks;
  hooks.auto_update = [this] { return auto_update(); };
  up_ = std::make_unique<update::Updater>(std::move(hooks), deps_.timing, *deps_.clock);
  snapshot_ = [this] { return state(); };
  api_ = std::make_unique<ControlApi>(
      std::move(host), std::move(prefix),
      ApiServices{node_, *up_, *shell_, deps_.login_item, deps_.open_browser, snapshot_,
                  *deps_.clock, deps_.timing, deps_.page, deps_.icon});
}

App::~App() = default;

std::string App::state() {
  const NodeControl::View v = node_.view();
  json::Writer w;
  w.begin_object();
  w.key("version").string(build::kVersion);
  w.key("configured").boolean(v.configured);
  if (!v.token_hint.empty()) w.key("tokenHint").string(v.token_hint);
  w.key("running").boolean(v.running);
  w.key("status").raw(agent::to_json(v.agent->status()));
  if (deps_.earnings) {
    if (const auto earnings = deps_.earnings->get([this] { return node_.token(); })) {
      w.key("earnings");
      write_earnings(w, *earnings);
    }
  }
  w.key("autostart").begin_object();
  w.key("supported").boolean(true);
  w.key("enabled").boolean(desktop::autostart_enabled(deps_.login_item));
  w.end_object();
  w.key("update");
  up_->write_dto(w);
  w.end_object();
  return w.take();
}

}  // namespace brisel::app
