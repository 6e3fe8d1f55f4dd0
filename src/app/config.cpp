#include "app/config.hpp"

#include "util/files.hpp"
#include "util/json.hpp"

namespace brisel::app {
namespace {

std::vector<terms::Window> read_schedule(const json::MemberValue& v) {
  std::vector<terms::Window> out;
  const auto* j = std::get_if<boost::json::value>(&v);
  if (j == nullptr || !j->is_array()) return out;
  // Each window that reads is kept; a hand-edited bad one costs only itself.
  for (const auto& e : j->get_array()) {
    if (out.size() == terms::kMaxWindows) break;
    if (auto w = terms::read_window(e)) out.push_back(*w);
  }
  return out;
}

bool write_schedule(json::Writer& w, const std::vector<terms::Window>& windows) {
  if (windows.empty()) return false;
  w.begin_array();
  for (const auto& win : windows) terms::write_window(w, win);
  w.end_array();
  return true;
}

// The settings file's members, in the order they are written.
const json::Members<Config>& members() {
  static const json::Members<Config> kMembers =
      json::Members<Config>()
          .text("token", &Config::token)
          .text("consentAt", &Config::consent_at)
          .flag("stopped", &Config::stopped)
          .optional_flag("autoUpdate", &Config::auto_update)
          .number("capUpMbps", &Config::cap_up_mbps)
          .number("capDownMbps", &Config::cap_down_mbps)
          .number("quotaGB", &Config::quota_gb)
          .text("quotaPeriod", &Config::quota_period)
          .integer("quotaStartDay", &Config::quota_start_day, 1)
          .integer("quotaDays", &Config::quota_days, 30)
          .text("quotaFrom", &Config::quota_from)
          .flag("scheduleOn", &Config::schedule_on)
          .converted<std::vector<terms::Window>>("schedule", json::MemberType::kArray,
                                                 &Config::schedule, read_schedule, write_schedule)
          .text("metrics", &Config::metrics);
  return kMembers;
}

// Terms out of their range, as a hand-edited file may hold them, read as
// their defaults.
void settle_terms(Config& c) {
  const auto in = [](double v, double max) { return v >= 0 && v <= max; };
  if (!in(c.cap_up_mbps, terms::kMaxCapMbps)) c.cap_up_mbps = 0;
  if (!in(c.cap_down_mbps, terms::kMaxCapMbps)) c.cap_down_mbps = 0;
  if (!in(c.quota_gb, terms::kMaxQuotaGB)) c.quota_gb = 0;
  if (c.quota_period != "days") c.quota_period.clear();
  if (c.quota_start_day < 1 || c.quota_start_day > 31) c.quota_start_day = 1;
  if (c.quota_days < 1 || c.quota_days > terms::kMaxEveryDays) c.quota_days = 30;
  if (!local_time::parse_date(c.quota_from)) c.quota_from.clear();
}

}  // namespace

terms::Terms terms_of(const Config& c) {
  terms::Terms t;
  t.cap_up_mbps = c.cap_up_mbps;
  t.cap_down_mbps = c.cap_down_mbps;
  t.quota_gb = c.quota_gb;
  t.period = c.quota_period == "days" ? terms::PeriodKind::kDays : terms::PeriodKind::kMonth;
  t.start_day = static_cast<int>(c.quota_start_day);
  t.every_days = static_cast<int>(c.quota_days);
  if (const auto d = local_time::parse_date(c.quota_from)) t.from = *d;
  t.schedule_on = c.schedule_on;
  t.windows = c.schedule;
  return t;
}

void set_terms(Config& c, const terms::Terms& t) {
  c.cap_up_mbps = t.cap_up_mbps;
  c.cap_down_mbps = t.cap_down_mbps;
  c.quota_gb = t.quota_gb;
  c.quota_period = t.period == terms::PeriodKind::kDays ? "days" : "";
  c.quota_start_day = t.start_day;
  c.quota_days = t.every_days;
  c.quota_from = t.from.ok() ? local_time::format_date(t.from) : "";
  c.schedule_on = t.schedule_on;
  c.schedule = t.windows;
}

std::string encode_config(const Config& cfg) {
  json::Writer w;
  members().encode(w, cfg);
  return w.take();
}

std::error_code decode_config(std::string_view text, Config& out) {
  Config c;
  if (std::error_code ec = members().decode(text, c, json::kStoredFile)) return ec;
  settle_terms(c);
  out = std::move(c);
  return {};
}

std::filesystem::path config_path(const std::filesystem::path& dir) {
  return dir / kConfigFileName;
}

Config load_config(const std::filesystem::path& dir) {
  Config cfg;
  if (const auto text = files::read_file(config_path(dir), kMaxConfigFileSize)) {
    (void)decode_config(*text, cfg);
  }
  return cfg;
}

std::error_code save_config(const std::filesystem::path& dir_in, const Config& cfg) {
  const std::filesystem::path dir = dir_in.empty() ? std::filesystem::path(".") : dir_in;
  if (std::error_code ec = files::make_dirs(dir, 0700)) return ec;
  return files::replace_file(config_path(dir), encode_config(cfg), 0600);
}

}  // namespace brisel::app
