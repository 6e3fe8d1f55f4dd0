// Start at login: what both platforms share, and the text of each
// platform's login item (pure, so both are tested everywhere). The menu's
// desktop entry is written here too: it quotes its command the same way.
#include "desktop/autostart.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "desktop/autostart_platform.hpp"
#include "desktop/menu_entry.hpp"
#include "util/executable_path.hpp"
#include "util/files.hpp"

namespace brisel::desktop {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// A path of only slashes becomes empty, so a caller that appends "/.config" to a home of "/" gets
// "/.config" and not "//.config".
std::string_view strip_trailing_slashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

// The code point of the strict UTF-8 sequence at s[i] and its length, or -1 when
// no valid sequence starts there (overlong forms, surrogates and values above
// U+10FFFF are invalid).
std::pair<std::int32_t, std::size_t> next_code_point(std::string_view s, std::size_t i) {
  // Reads without a bounds check: i must be below s.size(), and offsets past 0 are used only after
  // the length test below.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t len = 0;
  std::int32_t cp = 0;
  std::int32_t min = 0;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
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
    // A failure has length 1, not 0, so the callers' loops advance and look at the next byte
    // afresh.
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // The lead byte alone does not rule out bad values: E0 80 AF decodes to 0x2F, below the 0x800
  // minimum for three bytes, and F4 90 80 80 to 0x110000.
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
      // Written raw, a carriage return would be normalised to a line feed by an XML parser, and
      // the path would change.
      case '\r':
        out += "&#xD;";
        break;
      default:
        // The -1 for an invalid byte is also below 0x20, so it is replaced here, one U+FFFD per
        // byte.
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
    // This also rejects invalid UTF-8, since -1 is below 0x20. An empty string passes, so callers
    // test for it themselves.
    if (cp < 0x20 || cp == 0x7F) return false;
    i += len;
  }
  return true;
}

// Going byte by byte cannot split a character, as the bytes of a multi-byte UTF-8 sequence are all
// 0x80 or above and match no case. For example, /a$b is written as "/a\\$b", which string
// unescaping turns into "/a\$b" and unquoting into /a$b.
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
        // Four backslashes are written for one: string unescaping leaves two, unquoting leaves
        // one.
        out += "\\\\\\\\";
        break;
      case '%':
        // In Exec a single % starts a field code; the doubled form stands for a literal one.
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

LoginItem login_item_from_process() {
  return {platform_item_path(), executable_path_from_process()};
}

// The result for a home of "/home/u/" is "/home/u/.config/autostart/brisel-node.desktop". Unlike
// the XDG value, home is not checked for being absolute. The empty result makes set_autostart
// answer "no_config_folder" when turning on.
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
  // Tested before stripping, so that a home of "/" still gives an absolute path.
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
  // The path needs no shell-style quoting, because each string element of the array is one
  // argument.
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

std::optional<std::string> menu_desktop_entry(std::string_view executable) {
  // A bare name such as "brisel-node" is accepted as well as an absolute path, while
  // "bin/brisel-node" is refused. An empty string also counts as name-only, hence the separate
  // test for it below.
  const bool name_only = executable.find('/') == std::string_view::npos;
  if (executable.empty() || (!name_only && executable.front() != '/') ||
      !fits_desktop_entry(executable)) {
    return std::nullopt;
  }
  std::string out =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Brisel Node\n"
      "Exec=";
  out += exec_quoted(executable);
  out += "\nIcon=";
  out += kMenuIconName;
  out +=
      "\n"
      "Terminal=false\n"
      "Categories=Network;\n";
  return out;
}

bool autostart_enabled(const LoginItem& item) {
  if (item.path.empty()) return false;
  return platform_item_enabled(item.path);
}

std::optional<std::string> set_autostart(const LoginItem& item, bool on) {
  if (!on) {
    // Without a path nothing could have been written, so off already holds.
    if (item.path.empty()) return std::nullopt;
    // remove() takes a file, a link, or an empty folder.
    if (std::remove(item.path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) {
      return std::nullopt;
    }
    return "remove_failed";
  }
  // The inputs are checked and the text is built before the disk is touched, so these three
  // failures leave any existing item as it was.
  if (item.executable.empty()) return "no_executable_path";
  if (item.path.empty()) return "no_config_folder";
  const auto text = platform_item_text(item.executable);
  if (!text) return "bad_executable_path";
  const std::filesystem::path path(item.path);
  // A true result from make_dirs, as from replace_file below, means failure. A path without a
  // parent needs no folder made.
  if (path.has_parent_path() && files::make_dirs(path.parent_path(), 0755)) {
    return "mkdir_failed";
  }
  if (files::replace_file(path, *text, 0644)) return "write_failed";
  return std::nullopt;
}

}  // namespace brisel::desktop
