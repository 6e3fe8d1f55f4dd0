#include "app/config.hpp"

#include "util/json.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <utility>

namespace brisel::app {
namespace {

namespace fs = std::filesystem;


// ---- decoding ----

enum class Field { kNone = -1, kToken, kConsentAt, kStopped, kAutoUpdate };

struct FieldName {
  std::string_view exact;
  std::string_view folded;
};
constexpr std::array<FieldName, 4> kFieldNames{{{"token", "token"},
                                                {"consentAt", "consentat"},
                                                {"stopped", "stopped"},
                                                {"autoUpdate", "autoupdate"}}};

bool is_text(Field f) {
  return f == Field::kToken || f == Field::kConsentAt;
}
bool is_boolean(Field f) {
  return f == Field::kStopped || f == Field::kAutoUpdate;
}
bool any_type(Field) {
  return true;
}
bool no_type(Field) {
  return false;
}

// The record's field that a member of the top-level object sets, and whether
// its name was spelt exactly like the field's.
struct Member {
  Field field = Field::kNone;
  bool exact = false;
};

using JsonError = boost::json::error_code;

// Event handler of the JSON parser: keeps the members of the top-level object
// that the record has, skips everything else.
class ConfigHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Config cfg;
  std::error_code failure;  // why a handler step stopped the parse

  bool on_document_begin(JsonError&) { return true; }
  bool on_document_end(JsonError&) { return true; }

  bool on_object_begin(JsonError& ec) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    Member m;
    if (!start_value(ec, no_type, m)) return false;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, JsonError&) {
    --depth_;
    return true;
  }
  bool on_array_begin(JsonError& ec) {
    Member m;
    if (!start_value(ec, no_type, m)) return false;
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, JsonError&) {
    --depth_;
    return true;
  }

  bool on_key_part(std::string_view s, std::size_t, JsonError&) {
    if (depth_ == 1) key_ += s;
    return true;
  }
  bool on_key(std::string_view s, std::size_t, JsonError&) {
    if (depth_ != 1) return true;
    key_ += s;
    pending_ = {};
    const std::optional<std::string> folded = json::fold_name(key_);
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      if (key_ == kFieldNames[i].exact) {
        pending_ = {static_cast<Field>(i), true};
      } else if (folded && *folded == kFieldNames[i].folded) {
        pending_ = {static_cast<Field>(i), false};
      }
    }
    key_.clear();
    return true;
  }

  bool on_string_part(std::string_view s, std::size_t, JsonError&) {
    if (depth_ == 1 && is_text(pending_.field)) text_ += s;
    return true;
  }
  bool on_string(std::string_view s, std::size_t, JsonError& ec) {
    if (depth_ == 1 && is_text(pending_.field)) text_ += s;
    Member m;
    if (!start_value(ec, is_text, m)) return false;
    if (take(m)) (m.field == Field::kToken ? cfg.token : cfg.consent_at) = json::valid_utf8(text_);
    text_.clear();
    return true;
  }

  bool on_number_part(std::string_view, JsonError& ec) {
    // A long number may come in parts; only its first part starts the value.
    if (in_number_) return true;
    in_number_ = true;
    Member m;
    return start_value(ec, no_type, m);
  }
  bool on_int64(std::int64_t, std::string_view, JsonError& ec) { return end_number(ec); }
  bool on_uint64(std::uint64_t, std::string_view, JsonError& ec) { return end_number(ec); }
  bool on_double(double, std::string_view, JsonError& ec) { return end_number(ec); }

  bool on_bool(bool b, JsonError& ec) {
    Member m;
    if (!start_value(ec, is_boolean, m)) return false;
    if (!take(m)) return true;
    if (m.field == Field::kStopped) {
      cfg.stopped = b;
    } else {
      cfg.auto_update = b;
    }
    return true;
  }

  bool on_null(JsonError& ec) {
    Member m;
    if (!start_value(ec, any_type, m)) return false;
    if (!take(m)) return true;
    switch (m.field) {
      case Field::kToken:
        cfg.token.clear();
        break;
      case Field::kConsentAt:
        cfg.consent_at.clear();
        break;
      case Field::kStopped:
        cfg.stopped = false;
        break;
      case Field::kAutoUpdate:
        cfg.auto_update.reset();
        break;
      case Field::kNone:
        break;
    }
    return true;
  }

  bool on_comment_part(std::string_view, JsonError&) { return true; }
  bool on_comment(std::string_view, JsonError&) { return true; }

 private:
  // Called at the start of every value; `m` receives the member whose value
  // starts here (none below the top-level object). Fails the parse for a
  // top-level value that is not an object and for a known member whose field
  // does not `fit` the value's type.
  bool start_value(JsonError& ec, bool (*fits)(Field), Member& m) {
    if (depth_ == 0) return fail(ec, ConfigErrc::kNotObject);
    if (depth_ != 1) return true;
    m = std::exchange(pending_, {});
    if (m.field != Field::kNone && !fits(m.field)) return fail(ec, ConfigErrc::kWrongType);
    return true;
  }

  bool end_number(JsonError& ec) {
    if (std::exchange(in_number_, false)) return true;
    Member m;
    return start_value(ec, no_type, m);
  }

  // Whether member `m` may set its field: a differently cased name never
  // overrides a value that came under the exact name.
  bool take(const Member& m) {
    if (m.field == Field::kNone) return false;
    bool& exact_seen = exact_seen_[static_cast<std::size_t>(m.field)];
    if (exact_seen && !m.exact) return false;
    exact_seen = exact_seen || m.exact;
    return true;
  }

  bool fail(JsonError& ec, ConfigErrc e) {
    failure = e;
    ec = std::error_code(e);
    return false;
  }

  int depth_ = 0;  // containers open around the current event
  std::string key_;
  std::string text_;
  Member pending_;  // the member whose name was read last and whose value is next
  bool in_number_ = false;
  std::array<bool, 4> exact_seen_{};
};

// ---- files ----

std::error_code last_error() {
  return {errno, std::system_category()};
}

constexpr std::string_view kTempPrefix = "app.json.tmp-";

// Creates `dir` and its missing parents with mode 0700.
std::error_code ensure_dir(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code{}
                               : std::make_error_code(std::errc::not_a_directory);
  }
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      // The umask may have narrowed the mode; the owner must keep full access.
      if (::chmod(partial.c_str(), 0700) != 0) return last_error();
    } else if (errno != EEXIST) {
      return last_error();
    }
  }
  return {};
}

// Removes temporary files left by saves whose process no longer exists.
void remove_stale_temps(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(kTempPrefix)) continue;
    const std::string_view rest = name.substr(kTempPrefix.size());
    long pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc{} || pid <= 0 || end == rest.data() + rest.size() || *end != '-') continue;
    if (pid == self) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

int sync_fd(int fd) {
#ifdef F_FULLFSYNC
  // fsync alone does not reach the disk on this platform.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

// Writes `data` into a fresh 0600 file in `dir` and returns its path.
std::error_code write_temp(const fs::path& dir, std::string_view data, fs::path& temp) {
  std::string tmpl = (dir / kTempPrefix).string() + std::to_string(::getpid()) + "-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return last_error();
  temp = tmpl;
  std::error_code ec;
  // mkostemp's mode is subject to the umask; the file must be exactly 0600.
  if (::fchmod(fd, 0600) != 0) ec = last_error();
  if (!ec) ec = write_all(fd, data);
  if (!ec && sync_fd(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (ec) ::unlink(temp.c_str());
  return ec;
}

std::error_code sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  // Some file systems cannot sync a folder and say so with these errors.
  if (sync_fd(fd) != 0 && errno != EINVAL && errno != ENOTSUP) ec = last_error();
  ::close(fd);
  return ec;
}

}  // namespace

const std::error_category& config_category() {
  struct Category : std::error_category {
    const char* name() const noexcept override { return "brisel.config"; }
    std::string message(int c) const override {
      switch (static_cast<ConfigErrc>(c)) {
        case ConfigErrc::kNotObject:
          return "settings are not a JSON object";
        case ConfigErrc::kWrongType:
          return "settings member of the wrong JSON type";
      }
      return "unknown settings error";
    }
  };
  static const Category category;
  return category;
}

std::string encode_config(const Config& cfg) {
  json::Writer w;
  w.begin_object();
  if (!cfg.token.empty()) w.key("token").string(cfg.token);
  if (!cfg.consent_at.empty()) w.key("consentAt").string(cfg.consent_at);
  if (cfg.stopped) w.key("stopped").boolean(true);
  if (cfg.auto_update) w.key("autoUpdate").boolean(*cfg.auto_update);
  w.end_object();
  return w.take();
}

std::error_code decode_config(std::string_view text, Config& out) {
  boost::json::parse_options opts;
  // Invalid UTF-8 is replaced in the values that are kept instead of failing the file.
  opts.allow_invalid_utf8 = true;
  // Depth only matters inside ignored members; the parser keeps its stack on the heap.
  opts.max_depth = 10000;
  boost::json::basic_parser<ConfigHandler> parser(opts);
  std::error_code ec;
  // With no more input to come, the parser stops at the end of the first value.
  parser.write_some(false, text.data(), text.size(), ec);
  if (parser.handler().failure) return parser.handler().failure;
  if (ec) return ec;
  out = parser.handler().cfg;
  return {};
}

fs::path config_path(const fs::path& dir) {
  return dir / kConfigFileName;
}

Config load_config(const fs::path& dir) {
  // Non-blocking, so that a FIFO in place of the file cannot stall the caller.
  const int fd = ::open(config_path(dir).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  while (ok && text.size() < kMaxConfigFileSize) {
    char buf[16384];
    const std::size_t want = std::min(sizeof buf, kMaxConfigFileSize - text.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Config cfg;
  if (ok) decode_config(text, cfg);
  return cfg;
}

std::error_code save_config(const fs::path& dir_in, const Config& cfg) {
  const fs::path dir = dir_in.empty() ? fs::path(".") : dir_in;
  if (std::error_code ec = ensure_dir(dir)) return ec;
  remove_stale_temps(dir);
  fs::path temp;
  if (std::error_code ec = write_temp(dir, encode_config(cfg), temp)) return ec;
  if (::rename(temp.c_str(), config_path(dir).c_str()) != 0) {
    const std::error_code ec = last_error();
    ::unlink(temp.c_str());
    return ec;
  }
  return sync_dir(dir);
}

}  // namespace brisel::app
