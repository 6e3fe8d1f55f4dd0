#include "app/control_api.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "control/answers.hpp"
#include "host/single_instance.hpp"
#include "terms/terms_json.hpp"
#include "util/build_settings.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time_text.hpp"

namespace brisel::app {
namespace {

using control::HttpRequest;
using control::HttpResponse;

// ---- action bodies ----

// Every member any action reads: a body must fit this record, whatever the
// action, before the action is looked up.
struct AnyBody {
  std::string token;
  bool accept = false;
  bool run = false;
  bool enabled = false;
  std::string url;
  terms::Change terms;
};
const json::Members<AnyBody>& any_body() {
  static const auto kMembers = json::Members<AnyBody>()
                                   .text("token", &AnyBody::token)
                                   .flag("accept", &AnyBody::accept)
                                   .flag("run", &AnyBody::run)
                                   .flag("enabled", &AnyBody::enabled)
                                   .text("url", &AnyBody::url)
                                   .part(&AnyBody::terms, terms::change_members());
  return kMembers;
}

struct NoBody {};
const json::Members<NoBody>& no_body() {
  static const json::Members<NoBody> kMembers;
  return kMembers;
}

struct SetupBody {
  std::string token;
  bool accept = false;
};
const json::Members<SetupBody>& setup_body() {
  static const auto kMembers = json::Members<SetupBody>()
                                   .text("token", &SetupBody::token)
                                   .flag("accept", &SetupBody::accept);
  return kMembers;
}

struct RunBody {
  bool run = false;
};
const json::Members<RunBody>& run_body() {
  static const auto kMembers = json::Members<RunBody>().flag("run", &RunBody::run);
  return kMembers;
}

struct SwitchBody {
  bool enabled = false;
};
const json::Members<SwitchBody>& switch_body() {
  static const auto kMembers = json::Members<SwitchBody>().flag("enabled", &SwitchBody::enabled);
  return kMembers;
}

struct OpenBody {
  std::string url;
};
const json::Members<OpenBody>& open_body() {
  static const auto kMembers = json::Members<OpenBody>().text("url", &OpenBody::url);
  return kMembers;
}

// ---- actions ----

HttpResponse snapshot(const ApiServices& s) {
  return control::json_answer(s.snapshot());
}

// A change that could not be saved changed nothing; the page says so.
HttpResponse saved(const ApiServices& s, std::error_code ec) {
  if (ec == NodeControl::Errc::kNotConfigured) return control::error_answer("not_configured");
  if (ec) return control::error_answer("save_failed");
  return snapshot(s);
}

HttpResponse setup(const ApiServices& s, const SetupBody& b) {
  const std::string token(text::trim_space(b.token));
  // The token's form is checked before the consent.
  if (!valid_token(token)) return control::error_answer("bad_token");
  if (!b.accept) return control::error_answer("consent_required");
  return saved(s, s.node.setup(token, format_utc_seconds(s.clock.wall_now())));
}

HttpResponse run(const ApiServices& s, const RunBody& b) {
  return saved(s, s.node.run(b.run));
}

HttpResponse forget(const ApiServices& s, const NoBody&) {
  if (std::error_code ec = s.node.forget()) return saved(s, ec);
  (void)desktop::set_autostart(s.login_item, false);
  return snapshot(s);
}

HttpResponse update(const ApiServices& s, const SwitchBody& b) {
  if (std::error_code ec = s.node.set_auto_update(b.enabled)) return saved(s, ec);
  if (b.enabled) s.updater.check_now();
  return snapshot(s);
}

HttpResponse autostart(const ApiServices& s, const SwitchBody& b) {
  if (desktop::set_autostart(s.login_item, b.enabled)) {
    return control::error_answer("autostart_failed");
  }
  return snapshot(s);
}

HttpResponse update_check(const ApiServices& s, const NoBody&) {
  s.updater.check_now();
  return snapshot(s);
}

// A change of the owner's terms: what the body leaves out stays as it is.
// Every value is checked before anything is saved; a refused change changes
// nothing.
HttpResponse change_terms(const ApiServices& s, const terms::Change& c) {
  const std::error_code ec = s.terms.change(c);
  if (ec.category() == terms::category()) return control::error_answer(ec.message());
  return saved(s, ec);
}

HttpResponse open(const ApiServices& s, const OpenBody& b) {
  const std::string origin = "https://" + std::string(build::kServiceHost) + "/";
  if (!b.url.starts_with(origin)) return control::error_answer("bad_url");
  s.open_browser(b.url);
  return control::ok_answer();
}

HttpResponse quit(const ApiServices& s, const NoBody&) {
  // The answer goes out first; the program quits a moment later.
  s.shell.request_quit_after(s.timing.quit_delay, s.clock);
  return control::ok_answer();
}

HttpResponse show(const ApiServices& s, const NoBody&) {
  // With no window to bring forward (no display, or the window could not be
  // made), say so: a second start then opens the page in a browser instead.
  if (!s.shell.can_show()) return control::json_answer(R"({"error":"no_window"})", 503);
  s.shell.request_show();
  return control::ok_answer();
}

// The value of `name` in the query of a request target; nullopt when absent.
std::optional<std::string_view> query_value(std::string_view target, std::string_view name) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
  }
  return std::nullopt;
}

// One row of the action table: decodes the action's own body type, then runs it.
struct Action {
  std::string_view name;
  HttpResponse (*run)(const ApiServices&, std::string_view body);
};

template <class Body, const json::Members<Body>& (*Fields)(),
          HttpResponse (*Handler)(const ApiServices&, const Body&)>
HttpResponse decoded(const ApiServices& s, std::string_view body) {
  Body b;
  if (Fields().decode(body, b, json::kRequestBody)) return control::error_answer("bad_request");
  return Handler(s, b);
}

constexpr std::array<Action, 10> kActions{{
    {"setup", &decoded<SetupBody, setup_body, setup>},
    {"run", &decoded<RunBody, run_body, run>},
    {"forget", &decoded<NoBody, no_body, forget>},
    {"update", &decoded<SwitchBody, switch_body, update>},
    {"autostart", &decoded<SwitchBody, switch_body, autostart>},
    {"updateCheck", &decoded<NoBody, no_body, update_check>},
    {"limits", &decoded<terms::Change, terms::change_members, change_terms>},
    {"open", &decoded<OpenBody, open_body, open>},
    {"quit", &decoded<NoBody, no_body, quit>},
    {"show", &decoded<NoBody, no_body, show>},
}};

}  // namespace

bool valid_token(std::string_view token) {
  if (!token.starts_with(build::kTokenPrefix)) return false;
  const std::string_view rest = token.substr(build::kTokenPrefix.size());
  if (rest.size() < 20 || rest.size() > 100) return false;
  for (const char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

ControlApi::ControlApi(std::string host, std::string prefix, ApiServices services)
    : host_(std::move(host)),
      prefix_(std::move(prefix)),
      secret_(prefix_.size() > 2 ? prefix_.substr(1, prefix_.size() - 2) : std::string()),
      s_(services) {}

std::optional<HttpResponse> ControlApi::admit(const HttpRequest& head) const {
  // A start that finds this instance's file asks it to prove that it knows
  // the secret before it sends anything under the secret path.
  if (head.host && *head.host == host_ && head.method == "GET" &&
      control::decoded_path(head.target) == host::kInstanceProofPath) {
    return std::nullopt;
  }
  return control::page_refusal(host_, prefix_, head);
}

HttpResponse ControlApi::serve(const HttpRequest& req) const {
  if (std::optional<HttpResponse> refused = admit(req)) return std::move(*refused);
  const std::string path = control::decoded_path(req.target).value_or(std::string());
  if (path == host::kInstanceProofPath) return prove(req.target);
  const std::string_view route = std::string_view(path).substr(prefix_.size());

  if (route.empty() && req.method == "GET") {
    // The window's page asks for its view back ("?view=1"); any other load
    // of the page starts afresh.
    if (query_value(req.target, "view") == std::optional<std::string_view>("1")) {
      return control::content("text/html; charset=utf-8", s_.page_memory.page_with_view(s_.page));
    }
    return control::content("text/html; charset=utf-8", s_.page);
  }
  if (route == "icon.png") return control::content("image/png", s_.icon);
  if (route == "api/ping") return control::content("text/plain; charset=utf-8", "ok");
  if (route == "api/state" && req.method == "GET") return control::json_answer(s_.snapshot());
  if (route == "api/history" && req.method == "GET") return control::json_answer(s_.history());
  if (req.method == "POST" && route.starts_with("api/")) return post(route.substr(4), req.body);
  return control::refusal(404, true);
}

HttpResponse ControlApi::keep_view(std::string_view body) const {
  const auto nothing = [](std::size_t, const json::MemberValue&) {};
  if (json::read_members(body, {}, nothing) || !s_.page_memory.keep(body)) {
    return control::error_answer("bad_request");
  }
  return control::ok_answer();
}

HttpResponse ControlApi::prove(std::string_view target) const {
  const std::optional<std::string_view> nonce = query_value(target, "nonce");
  if (!nonce || !host::valid_nonce(*nonce) || secret_.empty()) {
    return control::error_answer("bad_request");
  }
  return control::content("text/plain; charset=utf-8", host::instance_proof(secret_, *nonce));
}

HttpResponse ControlApi::post(std::string_view action, std::string_view body) const {
  body = body.substr(0, control::kMaxBodyBytes);
  // The page's view of itself is the page's own record, whatever its members.
  if (action == "view") return keep_view(body);
  AnyBody any;
  if (any_body().decode(body, any, json::kRequestBody)) {
    return control::error_answer("bad_request");
  }
  for (const Action& a : kActions) {
    if (a.name == action) return a.run(s_, body);
  }
  return control::refusal(404, true);
}

}  // namespace brisel::app
