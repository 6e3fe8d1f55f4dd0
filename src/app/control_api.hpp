// The control API: what the loopback server answers under the secret path.
//
// Every request passes three checks: the exact Host value, the secret path
// prefix, and, for every POST, the header "X-Brisel: 1". One route lies
// outside the prefix, behind the Host check alone: the proof that this is the
// instance its instance file names (host/single_instance.hpp), a keyed
// hash of the caller's nonce that reveals nothing. Then a route table
// decides: the page, the icon, the liveness probe, the state snapshot, and
// the POST actions, each a row naming its body type and its handler. Action
// bodies are small JSON objects read leniently (json::Members); a body that
// is missing or malformed, or has a known member of the wrong type, gets
// "bad_request" before the action's name is looked at; but for "view",
// whose body is the page's own record of its view (app/page_memory.hpp): any
// JSON object of at most sizes::kMaxPageView bytes.
//
// Threading: serve() may run on any number of threads at once; it keeps no
// state of its own between requests, and blocks as long as its action does.
#pragma once

#include <functional>
#include <string>

#include "app/node_control.hpp"
#include "app/page_memory.hpp"
#include "app/terms_control.hpp"
#include "control/http_types.hpp"
#include "desktop/autostart.hpp"
#include "desktop/shell.hpp"
#include "net/clock.hpp"
#include "update/updater.hpp"
#include "util/timing.hpp"

namespace brisel::app {

// Whether `token` has the form of a device token: the service's prefix, then
// 20 to 100 ASCII letters, digits, "_" or "-".
bool valid_token(std::string_view token);

// The units the actions call.
struct ApiServices {
  NodeControl& node;
  TermsControl& terms;
  update::Updater& updater;
  desktop::ShellRequests& shell;
  const desktop::LoginItem& login_item;
  const std::function<void(const std::string& url)>& open_browser;
  const std::function<std::string()>& snapshot;  // the state snapshot's JSON
  const Clock& clock;
  const Timing& timing;
  const std::string& page;  // served byte for byte
  const std::string& icon;
  const std::function<std::string()>& history;  // the traffic history's JSON ("api/history")
  PageMemory& page_memory;  // the page's view of itself, given back with the page
};

class ControlApi {
 public:
  // `host` is the exact Host value served, `prefix` the secret path prefix.
  ControlApi(std::string host, std::string prefix, ApiServices services);

  control::HttpResponse serve(const control::HttpRequest& req) const;
  // The checks of serve() that need no body (Host, path, the POST header):
  // the refusal, or nullopt when the request may go on to serve().
  std::optional<control::HttpResponse> admit(const control::HttpRequest& head) const;

 private:
  control::HttpResponse post(std::string_view action, std::string_view body) const;
  control::HttpResponse prove(std::string_view target) const;
  control::HttpResponse keep_view(std::string_view body) const;

  const std::string host_;
  const std::string prefix_;
  const std::string secret_;  // the prefix without its slashes
  ApiServices s_;
};

}  // namespace brisel::app
