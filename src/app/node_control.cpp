#include "app/node_control.hpp"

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

std::error_code NodeControl::commit(const Config& next) {
  if (std::error_code ec = save_config(dir_, next)) return ec;
  cfg_ = next;
  return {};
}

std::shared_ptr<NodeAgent> NodeControl::replace_agent(std::shared_ptr<NodeAgent> old) {
  old->stop();
  std::shared_ptr<NodeAgent> fresh = make_agent_(hub_);
  {
    std::lock_guard lock(mu_);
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
    if (cfg_.token.empty() || cfg_.stopped) return;
    token = cfg_.token;
    ag = ag_;
  }
  ag->start(token);
}

std::error_code NodeControl::setup(const std::string& token, const std::string& consent_at) {
  std::lock_guard ops(ops_mu_);
  std::shared_ptr<NodeAgent> old;
  {
    std::lock_guard lock(mu_);
    Config next;
    next.token = token;
    next.consent_at = consent_at;
    if (std::error_code ec = commit(next)) return ec;
    old = ag_;
  }
  replace_agent(std::move(old))->start(token);
  return {};
}

std::error_code NodeControl::run(bool on) {
  std::lock_guard ops(ops_mu_);
  std::string token;
  std::shared_ptr<NodeAgent> ag;
  {
    std::lock_guard lock(mu_);
    if (cfg_.token.empty()) return Errc::kNotConfigured;
    Config next = cfg_;
    next.stopped = !on;
    if (std::error_code ec = commit(next)) return ec;
    token = cfg_.token;
    ag = ag_;
  }
  if (on) {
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
    if (std::error_code ec = commit(next)) return ec;
    old = ag_;
  }
  replace_agent(std::move(old));
  return {};
}

std::error_code NodeControl::set_auto_update(bool on) {
  std::lock_guard ops(ops_mu_);
  std::lock_guard lock(mu_);
  Config next = cfg_;
  next.auto_update = on;
  return commit(next);
}

}  // namespace brisel::app
