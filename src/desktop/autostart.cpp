#include "desktop/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#else
#include <sys/auxv.h>
#endif

namespace brisel::desktop {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

std::string_view env_or_empty(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return v != nullptr ? v : "";
}

std::string_view strip_trailing_slashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

// The code point of the strict UTF-8 sequence at s[i] and its length, or -1 when
// no valid sequence starts there (overlong forms, surrogates and values above
// U+10FFFF are invalid).
std::pair<std::int32_t, std::size_t> next_code_point(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t len = 0;
  std::int32_t cp = 0;
  std::int32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

std::string xml_escape_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = next_code_point(s, i);
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF) {
          out += kReplacement;
        } else {
          out += s.substr(i, len);
        }
    }
    i += len;
  }
  return out;
}

// Desktop entry values may hold no control character and must be UTF-8.
bool fits_desktop_entry(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = next_code_point(s, i);
    if (cp < 0x20 || cp == 0x7F) return false;
    i += len;
  }
  return true;
}

std::string exec_quoted(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      // Quoting escapes these with one backslash; the string-level unescaping
      // that runs first turns "\\" into that one backslash.
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> item_text(std::string_view executable) {
#if defined(__APPLE__)
  return launch_agent_plist(executable);
#else
  return autostart_desktop_entry(executable);
#endif
}

// Makes `dir` and any missing folder above it with mode 0755.
bool make_folders(const std::string& dir) {
  std::vector<std::string> missing;
  std::string cur = dir;
  // Each round drops one trailing component, so this ends.
  while (!cur.empty()) {
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      break;
    }
    if (errno != ENOENT) return false;
    missing.push_back(cur);
    const auto slash = cur.find_last_of('/');
    if (slash == std::string::npos) break;
    cur.resize(slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_all(int fd, std::string_view text) {
  // Every round writes at least one byte or fails; EINTR retries are bounded.
  for (int interrupted = 0; !text.empty() && interrupted < 100;) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno != EINTR) return false;
      ++interrupted;
      continue;
    }
    if (n == 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return text.empty();
}

// Writes `text` to a fresh file beside `path` and renames it over `path`, so a
// reader never sees a half-written item and a crash leaves the old one.
bool write_atomically(const std::string& path, std::string_view text) {
  static std::atomic<std::uint64_t> counter{0};
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // A leading dot and a foreign suffix keep the session manager from reading it.
    tmp = dir + "." + base + "." + std::to_string(::getpid()) + "." +
          std::to_string(counter.fetch_add(1)) + "." + std::to_string(stamp) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

#if !defined(__APPLE__)
// Entries larger than this are judged by their beginning.
constexpr std::size_t kMaxEntryRead = 64 * 1024;

std::optional<std::string> read_bounded(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(kMaxEntryRead, '\0');
  std::size_t got = 0;
  bool ok = true;
  // Every round reads at least one byte, stops at the end, or fails.
  for (int interrupted = 0; got < out.size() && interrupted < 100;) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) {
      ++interrupted;
      continue;
    }
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  out.resize(got);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Whether the entry's main group hides it or switches its autostart off.
bool entry_switched_off(std::string_view text) {
  bool in_main_group = false;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = trim(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!in_main_group || eq == std::string_view::npos) continue;
    const auto key = trim(line.substr(0, eq));
    const auto value = trim(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
  }
  return false;
}
#endif

}  // namespace

LoginItem login_item_from_process() {
  LoginItem item;
  std::string reported;
#if defined(__APPLE__)
  item.path = launch_agent_path(env_or_empty("HOME"));
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (size > 0 && _NSGetExecutablePath(buf.data(), &size) == 0) reported = buf.c_str();
#else
  item.path = autostart_entry_path(env_or_empty("XDG_CONFIG_HOME"), env_or_empty("HOME"));
  // The file name that was passed to execve, before any link is resolved.
  if (const auto execfn = ::getauxval(AT_EXECFN); execfn != 0) {
    reported = reinterpret_cast<const char*>(execfn);
  }
#endif
  std::string cwd;
  if (!reported.empty() && reported.front() != '/') {
    // Doubling up to 1 MiB covers any real path.
    for (std::size_t size = 4096; size <= (std::size_t{1} << 20); size *= 2) {
      std::vector<char> buf(size);
      if (::getcwd(buf.data(), buf.size()) != nullptr) {
        cwd = buf.data();
        break;
      }
      if (errno != ERANGE) break;
    }
  }
  item.executable = absolute_executable_path(reported, cwd);
  return item;
}

std::string absolute_executable_path(std::string_view reported, std::string_view cwd) {
  if (reported.empty()) return {};
  if (reported.front() == '/') return std::string(reported);
  if (cwd.empty()) return {};
  if (reported.size() > 2 && reported.starts_with("./")) reported.remove_prefix(2);
  std::string out(cwd);
  out += '/';
  out += reported;
  return out;
}

std::string autostart_entry_path(std::string_view xdg_config_home, std::string_view home) {
  std::string base;
  if (!xdg_config_home.empty() && xdg_config_home.front() == '/') {
    base = strip_trailing_slashes(xdg_config_home);
  } else if (!home.empty()) {
    base = strip_trailing_slashes(home);
    base += "/.config";
  } else {
    return {};
  }
  base += "/autostart/";
  base += kAutostartEntryName;
  return base;
}

std::string launch_agent_path(std::string_view home) {
  std::string out;
  if (!home.empty()) {
    out = strip_trailing_slashes(home);
    out += '/';
  }
  out += "Library/LaunchAgents/";
  out += kLaunchAgentLabel;
  out += ".plist";
  return out;
}

std::string launch_agent_plist(std::string_view executable) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key><string>";
  out += kLaunchAgentLabel;
  out +=
      "</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array><string>";
  out += xml_escape_text(executable);
  out +=
      "</string><string>--background</string></array>\n"
      "\t<key>RunAtLoad</key><true/>\n"
      "\t<key>ProcessType</key><string>Background</string>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

std::optional<std::string> autostart_desktop_entry(std::string_view executable) {
  if (executable.empty() || executable.front() != '/' || !fits_desktop_entry(executable)) {
    return std::nullopt;
  }
  std::string out =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Brisel Node\n"
      "Exec=";
  out += exec_quoted(executable);
  out +=
      " --background\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return out;
}

bool autostart_enabled(const LoginItem& item) {
  if (item.path.empty()) return false;
#if defined(__APPLE__)
  struct stat st {};
  return ::stat(item.path.c_str(), &st) == 0;
#else
  // A folder or an unreadable file fails here: the session could not use it either.
  const auto text = read_bounded(item.path);
  return text && !entry_switched_off(*text);
#endif
}

std::optional<std::string> set_autostart(const LoginItem& item, bool on) {
  if (!on) {
    if (item.path.empty()) return std::nullopt;
    // remove() takes a file, a link, or an empty folder.
    if (std::remove(item.path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) {
      return std::nullopt;
    }
    return "remove_failed";
  }
  if (item.executable.empty()) return "no_executable_path";
  if (item.path.empty()) return "no_config_folder";
  const auto text = item_text(item.executable);
  if (!text) return "bad_executable_path";
  const auto slash = item.path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !make_folders(item.path.substr(0, slash))) {
    return "mkdir_failed";
  }
  if (!write_atomically(item.path, *text)) return "write_failed";
  return std::nullopt;
}

}  // namespace brisel::desktop
