#include "app/node_control.hpp"

namespace brisel::app {

NodeControl::NodeControl(std::filesystem::path dir, std::string hub, AgentFactory make_agent)
    : dir_(std::move(dir)), hub_(std::move(hub)), make_agent_(std::move(make_agent)) {
  ag_ = make_agent_(hub_);
  cfg_ = load_config(dir_);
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
  if (cfg_.token.size() > 8) v.token_hint = cfg_.token.substr(0, 7) + "\xE2\x80\xA6";
  v.running = v.configured && !cfg_.stopped;
  v.agent = ag_;
  return v;
}

void NodeControl::save() {
  (void)save_config(dir_, cfg_);
}

std::shared_ptr<NodeAgent> NodeControl::replace_agent() {
  ag_->stop();
  ag_ = make_agent_(hub_);
  return ag_;
}

void NodeControl::resume() {
  std::string token;
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
    token = cfg_.token;
    stopped = cfg_.stopped;
  }
  if (!token.empty() && !stopped) agent()->start(token);
}

void NodeControl::setup(const std::string& token, const std::string& consent_at) {
  std::shared_ptr<NodeAgent> ag;
  {
    std::lock_guard lock(mu_);
    Config cfg;
    cfg.token = token;
    cfg.consent_at = consent_at;
    cfg_ = cfg;
    save();
    ag = replace_agent();
  }
  ag->start(token);
}

bool NodeControl::run(bool on) {
  std::string token;
  std::shared_ptr<NodeAgent> ag;
  {
    std::lock_guard lock(mu_);
    if (cfg_.token.empty()) return false;
    cfg_.stopped = !on;
    save();
    token = cfg_.token;
    ag = ag_;
  }
  if (on) {
    ag->start(token);
  } else {
    ag->stop();
  }
  return true;
}

void NodeControl::forget() {
  std::lock_guard lock(mu_);
  replace_agent();
  Config cfg;
  cfg.auto_update = cfg_.auto_update;
  cfg_ = cfg;
  save();
}

void NodeControl::set_auto_update(bool on) {
  std::lock_guard lock(mu_);
  cfg_.auto_update = on;
  save();
}

}  // namespace brisel::app
