/*
 * Maps the settings to and from the JSON of their file through one member table, which
 * encode_config and decode_config share, so the two cannot disagree on names. load_config and
 * save_config add the file access around them.
 */
#include "app/config.hpp"

#include "terms/terms_json.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace brisel::app {
namespace {

// The settings file's members, in the order they are written.
const json::Members<Config>& members() {
  static const json::Members<Config> kMembers =
      json::Members<Config>()
          .text("token", &Config::token)
          .text("consentAt", &Config::consent_at)
          .flag("stopped", &Config::stopped)
          .optional_flag("autoUpdate", &Config::auto_update)
          .part(&Config::terms, terms::stored_members())
          .text("metrics", &Config::metrics);
  return kMembers;
}

}  // namespace

std::string encode_config(const Config& cfg) {
  json::Writer w;
  members().encode(w, cfg);
  return w.take();
}

std::error_code decode_config(std::string_view text, Config& out) {
  Config c;
  // Decoded into a local first, so a text that fails halfway never leaves out half filled.
  if (std::error_code ec = members().decode(text, c, json::kStoredFile)) return ec;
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
  // An empty path stands for the current folder.
  const std::filesystem::path dir = dir_in.empty() ? std::filesystem::path(".") : dir_in;
  // The folder has to exist before the replacement file can be written inside it.
  if (std::error_code ec = files::make_dirs(dir, 0700)) return ec;
  return files::replace_file(config_path(dir), encode_config(cfg), 0600);
}

}  // namespace brisel::app
