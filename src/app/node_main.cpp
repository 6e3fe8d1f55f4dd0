// brisel-node: runs the node agent with the device token from the settings
// file until SIGINT or SIGTERM, then stops it in order.
//
//   brisel-node [--hub=URL]
//
// The settings file is app.json in the configuration folder
// ($XDG_CONFIG_HOME, else $HOME/.config, joined with "brisel-node").
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "agent/agent.hpp"
#include "app/config.hpp"

namespace {

std::string config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");  // NOLINT(concurrency-mt-unsafe)
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/brisel-node";
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  if (home != nullptr && *home != '\0') return std::string(home) + "/.config/brisel-node";
  return "brisel-node";
}

}  // namespace

int main(int argc, char** argv) {
  std::string hub;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() > 6 && a.rfind("--hub=", 0) == 0) hub = a.substr(6);
  }

  // Signals are taken synchronously by this thread; block them everywhere first.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::string dir = config_dir();
  const std::string token = brisel::app::load_config(dir).token;
  if (token.empty()) {
    std::cerr << "brisel-node: no device token in " << brisel::app::config_path(dir).string()
              << "\n  write {\"token\": \"<your device token>\"} there and start again\n";
    return 2;
  }

  brisel::agent::Options opts;
  opts.hub = hub;
  opts.on_state = [](brisel::agent::State s) {
    std::fprintf(stderr, "brisel-node: %s\n", std::string(brisel::agent::to_string(s)).c_str());
  };
  brisel::agent::Agent agent(opts);
  std::fprintf(stderr, "brisel-node: hub %s\n",
               (hub.empty() ? brisel::agent::default_hub_url() : hub).c_str());
  agent.start(token);

  int sig = 0;
  sigwait(&signals, &sig);
  agent.stop();
  const auto st = agent.status();
  std::fprintf(stderr, "brisel-node: shared %lld bytes; stopped\n",
               static_cast<long long>(st.shared_bytes));
  return 0;
}
