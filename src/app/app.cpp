#include "app/app.hpp"

#include <array>
#include <boost/json/value.hpp>

#include "app/earnings.hpp"
#include "util/build_settings.hpp"
#include "util/json.hpp"
#include "util/time_text.hpp"

namespace brisel::app {

namespace {

using control::HttpRequest;
using control::HttpResponse;

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Refusals carry their text and the headers a plain-text error always has.
HttpResponse refusal(unsigned status, std::vector<std::pair<std::string, std::string>> headers) {
  HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = status == 403 ? "forbidden\n" : "404 page not found\n";
  return r;
}

std::vector<std::pair<std::string, std::string>> security_headers() {
  return {{"Cache-Control", "no-store"},
          {"X-Frame-Options", "DENY"},
          {"X-Content-Type-Options", "nosniff"},
          {"Referrer-Policy", "no-referrer"},
          {"Content-Security-Policy", std::string(kContentSecurityPolicy)}};
}

HttpResponse answer(std::vector<std::pair<std::string, std::string>> headers,
                    std::string_view content_type, std::string body, unsigned status = 200) {
  HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

HttpResponse json_answer(std::string json, unsigned status = 200) {
  json += '\n';
  return answer(security_headers(), "application/json", std::move(json), status);
}

HttpResponse fail(std::string_view code) {
  json::Writer w;
  w.begin_object().key("error").string(code).end_object();
  return json_answer(w.take(), 400);
}

HttpResponse ok() {
  return json_answer(R"({"ok":true})");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The percent-decoded path of a request target (origin or absolute form),
// without its query; nullopt when the target has no path or a "%" is not
// followed by two hexadecimal digits.
std::optional<std::string> decoded_path(std::string_view target) {
  if (!target.starts_with('/')) {
    // Absolute form: scheme "://" authority path.
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::size_t path = target.find('/', scheme_end + 3);
    if (path == std::string_view::npos) return std::nullopt;
    target.remove_prefix(path);
  }
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out += target[i];
      continue;
    }
    if (i + 2 >= target.size()) return std::nullopt;
    const int hi = hex_value(target[i + 1]);
    const int lo = hex_value(target[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The one record decoded from every action's body.
struct ActionBody {
  std::string token;
  bool accept = false;
  bool run = false;
  bool enabled = false;
  std::string url;
};

bool decode_action_body(std::string_view body, ActionBody& out) {
  boost::json::value v;
  // A body of at most 4096 bytes nests at most 2048 deep.
  if (json::parse_first(body, v, control::kMaxBodyBytes)) return false;
  if (v.is_null()) return true;  // null decodes into an empty record
  if (!v.is_object()) return false;
  const auto& o = v.get_object();
  return json::read_string(o, "token", out.token) && json::read_bool(o, "accept", out.accept) &&
         json::read_bool(o, "run", out.run) && json::read_bool(o, "enabled", out.enabled) &&
         json::read_string(o, "url", out.url);
}

// Length of the Unicode white space character that begins `s`, or 0.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::array<std::string_view, 17> kWide = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF"};
  for (const std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  if (s.starts_with("\xE2\x81\x9F") || s.starts_with("\xE3\x80\x80")) return 3;
  return 0;
}

// Length of the Unicode white space character that ends `s`, or 0.
std::size_t space_before_end(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (space_at(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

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

std::string_view trim_space(std::string_view s) {
  while (const std::size_t n = space_at(s)) s.remove_prefix(n);
  while (const std::size_t n = space_before_end(s)) s.remove_suffix(n);
  return s;
}

App::App(std::filesystem::path dir, std::string hub, std::string host, std::string prefix,
         AppDeps deps)
    : dir_(std::move(dir)),
      hub_(std::move(hub)),
      host_(std::move(host)),
      prefix_(std::move(prefix)),
      deps_(std::move(deps)) {
  ag_ = deps_.make_agent(hub_);
  cfg_ = load_config(dir_);
  update::Hooks hooks = deps_.update_hooks;
  hooks.auto_update = [this] { return auto_update(); };
  up_ = std::make_unique<update::Updater>(std::move(hooks), deps_.timing);
}

App::~App() = default;

std::filesystem::path App::cfg_path() const {
  return config_path(dir_);
}

bool App::auto_update() {
  std::lock_guard lock(mu_);
  return cfg_.auto_update.value_or(true);
}

std::shared_ptr<NodeAgent> App::agent() {
  std::lock_guard lock(mu_);
  return ag_;
}

Config App::config() {
  std::lock_guard lock(mu_);
  return cfg_;
}

void App::save() {
  // A failed write is not reported: the record in memory holds until the end
  // of the process.
  (void)save_config(dir_, cfg_);
}

std::shared_ptr<NodeAgent> App::replace_agent() {
  ag_->stop();
  ag_ = deps_.make_agent(hub_);
  return ag_;
}

void App::resume() {
  std::string token;
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
    token = cfg_.token;
    stopped = cfg_.stopped;
  }
  if (!token.empty() && !stopped) agent()->start(token);
}

void App::request_quit() {
  {
    std::lock_guard lock(signal_mu_);
    if (quit_) return;
    quit_ = true;
  }
  signal_cv_.notify_all();
}

void App::request_show() {
  {
    std::lock_guard lock(signal_mu_);
    show_ = true;
  }
  signal_cv_.notify_all();
}

App::Signal App::wait_signal(Duration timeout) {
  std::unique_lock lock(signal_mu_);
  signal_cv_.wait_for(lock, timeout, [this] { return quit_ || show_; });
  if (quit_) return Signal::kQuit;
  if (std::exchange(show_, false)) return Signal::kShow;
  return Signal::kNone;
}

bool App::quit_requested() {
  std::lock_guard lock(signal_mu_);
  return quit_;
}

std::string App::state() {
  bool configured = false;
  bool running = false;
  std::string hint;
  std::shared_ptr<NodeAgent> ag;
  {
    std::lock_guard lock(mu_);
    configured = !cfg_.token.empty();
    if (cfg_.token.size() > 8) hint = cfg_.token.substr(0, 7) + "\xE2\x80\xA6";
    running = configured && !cfg_.stopped;
    ag = ag_;
  }
  json::Writer w;
  w.begin_object();
  w.key("version").string(build::kVersion);
  w.key("configured").boolean(configured);
  if (!hint.empty()) w.key("tokenHint").string(hint);
  w.key("running").boolean(running);
  w.key("status").raw(agent::to_json(ag->status()));
  if (deps_.earnings) {
    const auto earnings = deps_.earnings->get([this] {
      std::lock_guard lock(mu_);
      return cfg_.token;
    });
    if (earnings) {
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

HttpResponse App::snapshot_answer() {
  return json_answer(state());
}

HttpResponse App::serve(const HttpRequest& req) {
  // DNS rebinding: a page that names us under its own host name sends that
  // name here; only our exact address and port are served.
  if (!req.host || *req.host != host_) return refusal(404, {});
  const std::optional<std::string> path = decoded_path(req.target);
  if (!path || !path->starts_with(prefix_)) return refusal(404, {});
  const std::string_view route = std::string_view(*path).substr(prefix_.size());

  if (req.method == "POST" && req.x_brisel != "1") return refusal(403, security_headers());
  if (route.empty() && req.method == "GET") {
    return answer(security_headers(), "text/html; charset=utf-8", deps_.page);
  }
  if (route == "icon.png") return answer(security_headers(), "image/png", deps_.icon);
  if (route == "api/ping") return answer(security_headers(), "text/plain; charset=utf-8", "ok");
  if (route == "api/state" && req.method == "GET") return snapshot_answer();
  if (req.method == "POST" && route.starts_with("api/")) return post(route.substr(4), req.body);
  return refusal(404, security_headers());
}

HttpResponse App::post(std::string_view action, std::string_view body) {
  ActionBody in;
  if (!decode_action_body(body.substr(0, control::kMaxBodyBytes), in)) return fail("bad_request");

  if (action == "setup") {
    const std::string token(trim_space(in.token));
    // The token's form is checked before the consent.
    if (!valid_token(token)) return fail("bad_token");
    if (!in.accept) return fail("consent_required");
    std::shared_ptr<NodeAgent> ag;
    {
      std::lock_guard lock(mu_);
      Config cfg;
      cfg.token = token;
      cfg.consent_at = format_utc_seconds(deps_.clock());
      cfg_ = cfg;
      save();
      ag = replace_agent();
    }
    ag->start(token);
    return snapshot_answer();
  }

  if (action == "run") {
    std::string token;
    std::shared_ptr<NodeAgent> ag;
    {
      std::lock_guard lock(mu_);
      if (cfg_.token.empty()) return fail("not_configured");
      cfg_.stopped = !in.run;
      save();
      token = cfg_.token;
      ag = ag_;
    }
    if (in.run) {
      ag->start(token);
    } else {
      ag->stop();
    }
    return snapshot_answer();
  }

  if (action == "forget") {
    {
      std::lock_guard lock(mu_);
      replace_agent();
      Config cfg;
      cfg.auto_update = cfg_.auto_update;
      cfg_ = cfg;
      save();
    }
    (void)desktop::set_autostart(deps_.login_item, false);
    return snapshot_answer();
  }

  if (action == "update") {
    {
      std::lock_guard lock(mu_);
      cfg_.auto_update = in.enabled;
      save();
    }
    if (in.enabled) up_->check_now();
    return snapshot_answer();
  }

  if (action == "autostart") {
    if (desktop::set_autostart(deps_.login_item, in.enabled)) return fail("autostart_failed");
    return snapshot_answer();
  }

  if (action == "updateCheck") {
    up_->check_now();
    return snapshot_answer();
  }

  if (action == "open") {
    const std::string origin = "https://" + std::string(build::kServiceHost) + "/";
    if (!in.url.starts_with(origin)) return fail("bad_url");
    deps_.open_browser(in.url);
    return ok();
  }

  if (action == "quit") {
    std::lock_guard lock(signal_mu_);
    // Only the first "quit" arms the timer; requestQuit acts once anyway.
    if (!quit_timer_.joinable()) {
      quit_timer_ =
          std::jthread([this, delay = deps_.timing.quit_delay](const std::stop_token& stop) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested()) {
              request_quit();
            }
          });
    }
    return ok();
  }

  if (action == "show") {
    request_show();
    return ok();
  }

  return refusal(404, security_headers());
}

}  // namespace brisel::app
