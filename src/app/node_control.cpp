/*
 * Drives the agent from the stored record `cfg_`, the pause and the caps. A change that starts or
 * stops the agent holds ops_mu_ throughout, updates the state and copies what it needs under mu_,
 * then releases mu_ before it calls the agent. With ops_mu_ still held, no other such change can
 * replace the agent or outdate the copies in between. Settings are saved through commit(), and
 * new_agent() gives each agent the shared parts and the current caps.
 */
#include "app/node_control.hpp"

#include <algorithm>

namespace brisel::app {

const std::error_category& node_control_category() {
  struct Category final : std::error_category {
    const char* name() const noexcept override { return "brisel.node"; }
    std::string message(int) const override { return "no device token is stored"; }
  };
  static const Category kCategory;
  return kCategory;
}

NodeControl::NodeControl(std::filesystem::path dir, std::string hub, AgentFactory make_agent)
    : dir_(std::move(dir)),
      hub_(std::move(hub)),
      make_agent_(std::move(make_agent)),
      parts_{std::make_shared<agent::Counters>(), std::make_shared<relay::ByteBudget>()} {
  cfg_ = load_config(dir_);
  std::lock_guard lock(mu_);
  ag_ = new_agent();
}

std::shared_ptr<NodeAgent> NodeControl::new_agent() {
  std::shared_ptr<NodeAgent> ag = make_agent_(hub_, parts_);
  ag->set_caps(caps_.to_hub, caps_.from_hub);
  return ag;
}

Config NodeControl::config() {
  std::lock_guard lock(mu_);
  return cfg_;
}

std::string NodeControl::token() {
  std::lock_guard lock(mu_);
  return cfg_.token;
}

bool NodeControl::auto_update() {
  std::lock_guard lock(mu_);
  // An unset choice counts as on, which is how setup() turns updates on again: its new record does
  // not carry the old choice over.
  return cfg_.auto_update.value_or(true);
}

std::shared_ptr<NodeAgent> NodeControl::agent() {
  std::lock_guard lock(mu_);
  return ag_;
}

NodeControl::View NodeControl::view() {
  std::lock_guard lock(mu_);
  View v;
  v.configured = !cfg_.token.empty();
  // A nine-character token shows its first seven and an ellipsis; one of eight or fewer gives no
  // hint, so at least two characters stay hidden.
  if (cfg_.token.size() > 8) v.token_hint = cfg_.token.substr(0, 7) + "\xE2\x80\xA6";
  v.running = v.configured && !cfg_.stopped;
  v.agent = ag_;
  return v;
}

std::error_code NodeControl::commit(const Config& next) {
  if (std::error_code ec = save_config(dir_, next)) return ec;
  cfg_ = next;
  return {};
}

std::shared_ptr<NodeAgent> NodeControl::replace_agent(std::shared_ptr<NodeAgent> old) {
  old->stop();
  std::shared_ptr<NodeAgent> fresh;
  {
    std::lock_guard lock(mu_);
    // Made and installed under one hold of mu_, so a set_caps() call either comes before and is in
    // `caps_`, or comes after and reaches the new agent through `ag_`.
    fresh = new_agent();
    ag_ = fresh;
  }
  old.reset();  // its last reference: destroyed here, outside mu_
  return fresh;
}

void NodeControl::resume() {
  std::lock_guard ops(ops_mu_);
  std::string token;
  std::shared_ptr<NodeAgent> ag;
  {
    std::lock_guard lock(mu_);
    if (cfg_.token.empty() || cfg_.stopped || pause_) return;
    token = cfg_.token;
    ag = ag_;
  }
  ag->start(token);
}

std::error_code NodeControl::setup(const std::string& token, const std::string& consent_at) {
  std::lock_guard ops(ops_mu_);
  std::shared_ptr<NodeAgent> old;
  bool paused = false;
  {
    std::lock_guard lock(mu_);
    // A new token starts afresh, but the owner's terms are the machine's: they stay.
    Config next;
    next.token = token;
    next.consent_at = consent_at;
    next.terms = cfg_.terms;
    next.metrics = cfg_.metrics;
    if (std::error_code ec = commit(next)) return ec;
    old = ag_;
    paused = pause_.has_value();
  }
  std::shared_ptr<NodeAgent> fresh = replace_agent(std::move(old));
  // While paused, the new agent stays unstarted; set_pause() starts it with the stored token when
  // the pause ends.
  if (!paused) fresh->start(token);
  return {};
}

std::error_code NodeControl::run(bool on) {
  std::lock_guard ops(ops_mu_);
  std::string token;
  std::shared_ptr<NodeAgent> ag;
  bool paused = false;
  {
    std::lock_guard lock(mu_);
    if (cfg_.token.empty()) return Errc::kNotConfigured;
    Config next = cfg_;
    next.stopped = !on;
    if (std::error_code ec = commit(next)) return ec;
    token = cfg_.token;
    ag = ag_;
    paused = pause_.has_value();
  }
  // Switching on during a pause saves the choice but takes the stop() branch; set_pause() starts
  // the agent later.
  if (on && !paused) {
    ag->start(token);
  } else {
    ag->stop();
  }
  return {};
}

std::error_code NodeControl::forget() {
  std::lock_guard ops(ops_mu_);
  std::shared_ptr<NodeAgent> old;
  {
    std::lock_guard lock(mu_);
    Config next;
    next.auto_update = cfg_.auto_update;
    next.terms = cfg_.terms;
    next.metrics = cfg_.metrics;
    if (std::error_code ec = commit(next)) return ec;
    old = ag_;
  }
  // The replacement is left unstarted, but `ag_` must still point to an agent: counts(), nudge()
  // and set_caps() use it without a null check.
  replace_agent(std::move(old));
  return {};
}

std::error_code NodeControl::set_terms(const terms::Terms& t) {
  std::lock_guard ops(ops_mu_);
  std::lock_guard lock(mu_);
  Config next = cfg_;
  next.terms = t;
  return commit(next);
}

terms::Terms NodeControl::terms() {
  std::lock_guard lock(mu_);
  return cfg_.terms;
}

void NodeControl::set_caps(Caps caps) {
  std::lock_guard lock(mu_);
  caps_ = caps;
  ag_->set_caps(caps.to_hub, caps.from_hub);
}

void NodeControl::set_pause(std::optional<TermsPause> pause) {
  std::lock_guard ops(ops_mu_);
  std::string token;
  std::shared_ptr<NodeAgent> ag;
  bool was = false;
  bool shares = false;
  {
    std::lock_guard lock(mu_);
    // Read before `pause_` is overwritten, since the agent moves only when this changes: a pause
    // until 18:00 replaced by one until 20:00 updates `pause_` and leaves the agent alone.
    was = pause_.has_value();
    pause_ = pause;
    shares = !cfg_.token.empty() && !cfg_.stopped;
    token = cfg_.token;
    ag = ag_;
  }
  // Only a pause that begins or ends moves the agent; the owner's stop wins.
  if (!shares || was == pause.has_value()) return;
  if (pause) {
    ag->stop();
  } else {
    ag->start(token);
  }
}

std::optional<TermsPause> NodeControl::pause() {
  std::lock_guard lock(mu_);
  return pause_;
}

bool NodeControl::sharing() {
  std::lock_guard lock(mu_);
  return !cfg_.token.empty() && !cfg_.stopped && !pause_;
}

agent::Counts NodeControl::counts() {
  agent::Counts c = parts_.counters->snapshot();
  // agent() holds mu_ only to copy the pointer, so the call on the agent runs outside that lock
  // while the copy keeps the agent alive.
  c.keepalive_rtt = agent()->keepalive_rtt();
  return c;
}

void NodeControl::nudge() {
  agent()->nudge();
}

std::error_code NodeControl::set_auto_update(bool on) {
  std::lock_guard ops(ops_mu_);
  std::lock_guard lock(mu_);
  Config next = cfg_;
  next.auto_update = on;
  return commit(next);
}

}  // namespace brisel::app
