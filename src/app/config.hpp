// The user's settings and their file "app.json" in the configuration folder.
//
// File form: one compact JSON object, members in the order "token",
// "consentAt", "stopped", "autoUpdate", then the owner's terms for sharing
// (their members and how they read: terms/terms_json.hpp), and "metrics"
// (the loopback address and port of the metrics endpoint); each left out
// when it holds its default (empty text, false, absent, no terms); an
// all-default record is {}. Strings are written as valid UTF-8 (an invalid
// byte becomes U+FFFD) with "<", ">", "&", U+2028 and U+2029 escaped as
// \u003c, \u003e, \u0026, \u2028 and \u2029.
//
// Reading is lenient: only the first JSON value of the text counts (whatever
// follows it is ignored); member names match without regard to letter case,
// but a member spelt exactly like the field wins over differently cased ones;
// among equally good names the last one wins; members the record does not have
// are ignored at any depth; null stands for a member's empty value; a member
// of another JSON type (a hand-edited "autoUpdate":"no") is skipped like an
// unknown one, so every member that decodes is kept and a bad setting never
// costs the token. A term out of its range reads as its default, a schedule
// window that does not read is dropped (the others stay). The decode fails as
// a whole, filling nothing, only when the text does not start with a
// well-formed JSON object.
//
// Saving never leaves a torn file: the record goes to a fresh 0600 file in the
// same folder, which is synced and renamed over "app.json", then the folder is
// synced. Temporary files of saves that were killed midway are removed by the
// next save.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "terms/terms.hpp"

namespace brisel::app {

struct Config {
  std::string token;                // the device token; empty: the node is not configured
  std::string consent_at;           // when the operator terms were accepted (RFC 3339 text)
  bool stopped = false;             // the user stopped sharing: no agent start at launch
  std::optional<bool> auto_update;  // periodic update checks; absent means on

  terms::Terms terms;  // the owner's terms for sharing

  // "127.0.0.1:9464": serve the metrics there (metrics_server.hpp); empty: off.
  std::string metrics;

  bool operator==(const Config&) const = default;
};

// The settings file's name inside the configuration folder.
inline constexpr std::string_view kConfigFileName = "app.json";
// At most this many bytes of the settings file are read; a first value that
// does not end within them does not decode.
inline constexpr std::size_t kMaxConfigFileSize = 1 << 20;

// The compact JSON text of `cfg`, as written to the settings file.
std::string encode_config(const Config& cfg);

// Decodes the first JSON value of `text` into `out`. On an error `out` is left
// untouched and the error is returned (a syntax error or a json::ReadErrc).
std::error_code decode_config(std::string_view text, Config& out);

// `dir` joined with "app.json".
std::filesystem::path config_path(const std::filesystem::path& dir);

// The record stored in `dir`; all-default when the file is missing, not a
// regular file, unreadable or does not decode. Never fails.
Config load_config(const std::filesystem::path& dir);

// Replaces the settings file in `dir` with `cfg`, creating `dir` and its
// missing parents with mode 0700; the file always ends up with mode 0600. On
// an error before the rename the previous file is untouched; an error from
// syncing the folder means the new file is in place but may not yet survive a
// power loss.
std::error_code save_config(const std::filesystem::path& dir, const Config& cfg);

}  // namespace brisel::app
