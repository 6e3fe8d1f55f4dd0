// A fixture with the real programs for end-to-end tests: brisel-devhub and
// brisel-node as child processes (support/node_programs.hpp), the node in a
// temporary home of its own and without a display. The test binary defines
// BRISEL_NODE_EXE and BRISEL_DEVHUB_EXE and links brisel_util.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/node_programs.hpp"
#include "support/per_test_dir.hpp"
#include "support/raw_http.hpp"
#include "support/test_files.hpp"

namespace brisel::test {

// A fixture with both programs: a temporary home "brisel-<what>-..." for the
// node (settings in config()), the hub, the node, and its page.
template <typename Base = ::testing::Test>
class NodeHubTest : public Base {
 protected:
  explicit NodeHubTest(std::string_view what) : dir_(per_test_dir(what)) {
    std::filesystem::create_directories(config());
  }
  void TearDown() override {
    node_.reset();
    hub_.reset();
  }

  std::filesystem::path config() const { return dir_ / "config" / "brisel-node"; }
  std::filesystem::path instance() const { return config() / "instance.json"; }

  // The hub on 127.0.0.1:`port` (0: any) with a proxy, in `mode`; `extra`
  // arguments follow.
  void start_hub(std::uint16_t port = 0, const std::string& mode = "ok",
                 const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--listen=127.0.0.1:" + std::to_string(port),
                                  "--proxy=127.0.0.1:0", "--mode=" + mode};
    args.insert(args.end(), extra.begin(), extra.end());
    DevHub hub = start_devhub(BRISEL_DEVHUB_EXE, args);
    ASSERT_TRUE(hub.process) << hub.error;
    hub_ = std::move(hub.process);
    hub_url_ = hub.url;
    hub_port_ = hub.port;
    proxy_port_ = hub.proxy_port;
  }

  // The node's environment: its home in the temporary folder, no display,
  // and no system bus (the machine's power and network services would
  // pause sharing on a laptop on battery or a metered connection).
  std::map<std::string, std::string> node_env() const {
    return {{"HOME", dir_.string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-system-bus").string()}};
  }

  // brisel-node with `args` (the hub's address first), not waited for.
  std::unique_ptr<ChildProcess> node_process(std::vector<std::string> args,
                                             const std::map<std::string, std::string>& env) const {
    args.insert(args.begin(), {BRISEL_NODE_EXE, "--hub=" + hub_url_});
    return std::make_unique<ChildProcess>(args, env);
  }

  // The page the instance file names, once it answers "api/ping".
  std::optional<PageUrl> read_url() const {
    auto u = page_url_in(read_file(instance()));
    if (!u || !page_answers(*u)) return std::nullopt;
    return u;
  }

  // Waits until the node (node_) serves its page, then keeps its address.
  void await_page(std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    ASSERT_TRUE(eventually([&] { return read_url().has_value(); }, limit))
        << (node_ ? node_->all() : std::string());
    url_ = *read_url();
  }

  static RawResponse get(const PageUrl& u, const std::string& route) { return page_get(u, route); }
  static RawResponse post(const PageUrl& u, const std::string& action, const std::string& body) {
    return page_post(u, action, body);
  }
  RawResponse post(const std::string& action, const std::string& body) const {
    return page_post(url_, action, body);
  }

  // "api/state" as text, and whether it says `word` is the state.
  std::string state() const { return page_get(url_, "api/state").body; }
  bool in_state(const std::string& word) const {
    return state().find("\"state\":\"" + word + "\"") != std::string::npos;
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> hub_;
  std::unique_ptr<ChildProcess> node_;
  std::string hub_url_;
  std::uint16_t hub_port_ = 0;
  std::uint16_t proxy_port_ = 0;
  PageUrl url_;
};

}  // namespace brisel::test
