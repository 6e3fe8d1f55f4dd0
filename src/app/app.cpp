/*
 * Builds the application from its units and turns their state into the JSON snapshot and the
 * Observation. The settings and the agent sit in node_, the usage in meter_, the owner's terms in
 * terms_; api_ gets references to units and callbacks into state() and history(). Both state() and
 * observe() ask one unit after another, so their figures are close in time but not taken at one
 * instant.
 */
#include "app/app.hpp"

#include "agent/status.hpp"
#include "app/earnings.hpp"
#include "terms/terms_json.hpp"
#include "util/build_settings.hpp"
#include "util/json.hpp"
#include "util/time_text.hpp"

namespace brisel::app {

// Members are initialised in the order the class declares them, which matters here: deps_ comes
// before shell_ and node_, which read it, and node_ before meter_, which is given its counters.
App::App(std::filesystem::path dir, std::string hub, std::string host, std::string prefix,
         AppDeps deps)
    : hub_(std::move(hub)),
      deps_(std::move(deps)),
      shell_(deps_.shell != nullptr ? deps_.shell : &own_signals_),
      node_(dir, hub_, deps_.make_agent),
      started_(deps_.clock->now()),
      meter_(dir, node_.counters().relays, *deps_.clock, deps_.timing) {
  terms_ = std::make_unique<TermsControl>(node_, meter_, *deps_.clock, deps_.timing);
  update::Hooks hooks = deps_.update_hooks;
  // Replaces whatever the caller put there, so the updater gets the setting as it stands at each
  // call of the hook.
  hooks.auto_update = [this] { return auto_update(); };
  up_ = std::make_unique<update::Updater>(std::move(hooks), deps_.timing, *deps_.clock);
  snapshot_ = [this] { return state(); };
  history_ = [this] { return history(); };
  api_ = std::make_unique<ControlApi>(
      std::move(host), std::move(prefix),
      ApiServices{node_, *terms_, *up_, *shell_, deps_.login_item, deps_.open_browser, snapshot_,
                  *deps_.clock, deps_.timing, deps_.page, deps_.icon, history_, page_memory_});
}

// Members go in reverse order of declaration: api_ first, then up_ and terms_, before the meter_
// and node_ they lead to.
App::~App() = default;

void App::system_changed(bool woke) {
  node_.nudge();
  if (woke) terms_->kick();
}

namespace {

// The snapshot's "limits": the owner's terms as the "limits" action takes
// them, what was relayed in the current period and when it ends, and what
// pauses sharing now and until when.
void write_terms(json::Writer& w, const TermsControl::View& v) {
  w.begin_object();
  terms::write_members(w, v.terms);
  // Both directions count toward the limit: 3 bytes up and 5 down give 8.
  w.key("usedBytes").integer(v.used.up + v.used.down);
  w.key("periodStart").string(format_rfc3339(v.period.starts));
  w.key("resetsAt").string(format_rfc3339(v.period.ends));
  if (v.pause) {
    w.key("pause").begin_object();
    w.key("reason").string(terms::to_string(v.pause->reason));
    if (v.pause->until) w.key("until").string(format_rfc3339(*v.pause->until));
    w.end_object();
  }
  w.end_object();
}

}  // namespace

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
    // The token is passed as a call that may run under the cache's lock; the lock order puts that
    // before the settings' lock, so none of the latter may be held here.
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
  w.key("limits");
  const TermsControl::View terms = terms_->view();
  write_terms(w, terms);
  // What holds the node back, if anything, and the figures behind it.
  const agent::Counts seen = node_.counts();
  // The agent's state is read afresh, so the diagnosis can be slightly newer than the "status"
  // member written above.
  const observe::DiagnosisInput in{v.configured, v.running, terms.pause.has_value(),
                                   v.agent->status().state, seen};
  w.key("diagnosis");
  observe::write_diagnosis(w, observe::diagnose(in), seen);
  w.end_object();
  return w.take();
}

std::string App::history() {
  return meter_.history();
}

observe::Observation App::observe() {
  const NodeControl::View v = node_.view();
  observe::Observation o;
  o.configured = v.configured;
  o.running = v.running;
  o.status = v.agent->status();
  o.seen = node_.counts();
  o.relayed = meter_.total();
  // Uses the status and counts already stored in o, so the diagnosis agrees with the figures
  // reported beside it.
  o.diagnosis = observe::diagnose(
      {v.configured, v.running, node_.pause().has_value(), o.status.state, o.seen});
  // Steady time, so setting the wall clock does not alter the uptime.
  o.uptime = deps_.clock->now() - started_;
  if (const auto pause = node_.pause()) o.pause = pause->reason;
  const TermsControl::View terms = terms_->view();
  o.quota_bytes = terms::quota_bytes(terms.terms);
  o.quota_used_bytes = terms.used.up + terms.used.down;
  o.cap_up_bytes_per_second = terms::cap_bytes_per_second(terms.terms.cap_up_mbps);
  o.cap_down_bytes_per_second = terms::cap_bytes_per_second(terms.terms.cap_down_mbps);
  return o;
}

}  // namespace brisel::app
