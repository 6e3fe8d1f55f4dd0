/*
 * Checks the login-item code from the text it generates to the files it leaves on disk. The
 * generator tests compare launch_agent_plist and autostart_desktop_entry with exact text and also
 * read the result back by another route, Boost's XML parser for the plist and exec_argv for the
 * desktop entry. The file tests share AutostartFiles, whose SetUp points a LoginItem into a folder
 * of its own; set_autostart then writes or removes the entry there and autostart_enabled reads it
 * back. The umask and XDG_CONFIG_HOME belong to the whole process, so the tests that change them
 * put them back.
 */
#include "desktop/autostart.hpp"
#include "util/executable_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace brisel::desktop {
namespace {

using brisel::absolute_executable_path;

namespace fs = std::filesystem;

// U+FFFD in UTF-8, what the plist holds in place of input XML cannot carry. Broken UTF-8 gets one
// for each byte, so "\xE2\x82" gives two; U+FFFE is well formed but no XML character, so its three
// bytes give one.
const std::string kFffd = "\xEF\xBF\xBD";

// The arguments a desktop session runs for an entry's Exec line: string escapes
// undone first, then "%%", then the quoting. Nullopt for anything a strict
// reader refuses, so a sloppy escape shows up as a failure.
std::optional<std::vector<std::string>> exec_argv(std::string_view entry) {
  // The newline in the pattern ties the match to the start of a line, so that a key such as
  // TryExec is not taken for Exec. The pattern is six characters long, which is what gets cut off
  // below.
  const auto at = entry.find("\nExec=");
  if (at == std::string_view::npos) return std::nullopt;
  entry.remove_prefix(at + 6);
  entry = entry.substr(0, entry.find('\n'));
  std::string value;
  // Undoes the outer of two layers of escaping. The file's /tmp/a\\"b becomes /tmp/a\"b here, and
  // only the quoting pass further down turns that into /tmp/a"b.
  for (std::size_t i = 0; i < entry.size(); ++i) {
    if (entry[i] != '\\') {
      value += entry[i];
      continue;
    }
    // Steps onto the escaped character, so it is not looked at again: \\s is a backslash and an
    // "s", not a backslash and a space. A lone backslash at the end escapes nothing and is
    // refused.
    if (++i == entry.size()) return std::nullopt;
    switch (entry[i]) {
      case '\\':
        value += '\\';
        break;
      case 's':
        value += ' ';
        break;
      case 'n':
        value += '\n';
        break;
      case 't':
        value += '\t';
        break;
      case 'r':
        value += '\r';
        break;
      default:
        return std::nullopt;
    }
  }
  std::string expanded;
  // Takes percent signs in pairs, the second one skipped so that it cannot open a new pair:
  // 100%%/%%u becomes 100%/%u.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      expanded += value[i];
    } else if (i + 1 < value.size() && value[i + 1] == '%') {
      expanded += '%';
      ++i;
    } else {
      return std::nullopt;  // a field code we never write
    }
  }
  std::vector<std::string> argv;
  std::string arg;
  bool quoted = false;
  // Kept apart from arg.empty(), so that "" in quotes counts as an empty argument while a run of
  // spaces adds none.
  bool in_arg = false;
  for (std::size_t i = 0; i < expanded.size(); ++i) {
    const char c = expanded[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\') {
        if (++i == expanded.size()) return std::nullopt;
        // Inside quotes a backslash may stand only before these four characters. Anything else,
        // such as \a, is refused rather than passed on, which catches a writer that escapes too
        // much.
        if (std::string_view("\"`$\\").find(expanded[i]) == std::string_view::npos) {
          return std::nullopt;
        }
        arg += expanded[i];
      } else {
        arg += c;
      }
    } else if (c == ' ') {
      if (in_arg) argv.push_back(std::move(arg));
      // A moved-from string has no specified content, so it is cleared before the next argument is
      // gathered.
      arg.clear();
      in_arg = false;
    } else if (c == '"') {
      // A quote in the middle of a word goes on with the same argument: a"b c" gives the single
      // argument "ab c".
      quoted = in_arg = true;
    } else if (std::string_view("\t\n'><~|&;$*?#()`\\").find(c) != std::string_view::npos) {
      return std::nullopt;  // reserved outside quotes
    } else {
      arg += c;
      in_arg = true;
    }
  }
  // A quote still open here has swallowed the rest of the line. The last argument has no space
  // after it to end it, so it is added after this check.
  if (quoted) return std::nullopt;
  if (in_arg) argv.push_back(std::move(arg));
  return argv;
}

// Binary, so the bytes compare unchanged. A file that cannot be opened reads as empty text.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces a file's text in place and follows a link at `p`. The unnamed stream is closed at the
// end of the statement, so the next line of a test can already read the file.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The permission bits without the file type, of the target when `p` is a link. A failed stat gives
// 0, which matches none of the modes the tests expect.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Tabs and the final newline count too, so a change to the plist's layout has to be made here as
// well. The path's space needs no quoting, because each argument is a string element of its own.
TEST(Autostart, LaunchAgentPlistIsExact) {
  EXPECT_EQ(launch_agent_plist("/Applications/Brisel Node.app/Contents/MacOS/brisel-node"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key><string>com.briselproxy.node</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array><string>/Applications/Brisel Node.app/Contents/MacOS/brisel-node"
            "</string><string>--background</string></array>\n"
            "\t<key>RunAtLoad</key><true/>\n"
            "\t<key>ProcessType</key><string>Background</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(Autostart, LaunchAgentPlistEscapesThePath) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case gives its length, since a plain "\0" literal would become an empty std::string.
  const Case cases[] = {
      {"&", "&amp;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"\"", "&#34;"},
      {"'", "&#39;"},
      {"\t", "&#x9;"},
      {"\n", "&#xA;"},
      {"\r", "&#xD;"},
      {std::string(1, '\0'), kFffd},
      {"\x01", kFffd},
      {"\x1F", kFffd},
      {"\xEF\xBF\xBE", kFffd},  // U+FFFE
      {"\xEF\xBF\xBF", kFffd},  // U+FFFF
      {"\xFF", kFffd},
      {"\xE2\x82", kFffd + kFffd},                          // truncated sequence
      {"\xC0\xAF", kFffd + kFffd},                          // overlong "/"
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // a surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                     // a real U+FFFD stays
      {"\x7F", "\x7F"},
      {"é€😀", "é€😀"},
      {"a b;$%`\\=", "a b;$%`\\="},
  };
  for (const auto& c : cases) {
    // The text on both sides of the input shows that the escape consumed exactly its own bytes:
    // after a truncated sequence the "/" must still be there. The search text also includes the
    // closing tags, so nothing can be added behind the path unnoticed.
    const auto plist = launch_agent_plist("/x/" + c.in + "/y");
    EXPECT_NE(plist.find("\t<array><string>/x/" + c.out +
                         "/y</string><string>--background</string></array>\n"),
              std::string::npos)
        << c.in;
  }
  // A sequence cut short by the end of the path.
  EXPECT_NE(launch_agent_plist("/x/\xE2\x82").find("/x/" + kFffd + kFffd + "</string>"),
            std::string::npos);
}

TEST(Autostart, LaunchAgentPlistReadsBackAsThePath) {
  // An XML reader turns a raw carriage return into a line feed, so this path comes back whole only
  // if such characters were written as references.
  const std::string path = "/Apps/A&B <x> \"q\" 'a'\tb\nc\rd/Zoë/ノード";
  std::istringstream in(launch_agent_plist(path));
  boost::property_tree::ptree tree;
  ASSERT_NO_THROW(boost::property_tree::read_xml(in, tree));
  const auto& array = tree.get_child("plist.dict.array");
  std::vector<std::string> args;
  for (const auto& [name, node] : array) args.push_back(node.data());
  EXPECT_EQ(args, (std::vector<std::string>{path, "--background"}));
  // The dict has several children and the lookup takes its first string, the one that follows
  // Label. Moving another string ahead of it would break this check.
  EXPECT_EQ(tree.get<std::string>("plist.dict.string"), "com.briselproxy.node");
}

TEST(Autostart, DesktopEntryQuotesThePath) {
  EXPECT_EQ(autostart_desktop_entry("/opt/brisel/brisel-node"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Brisel Node\n"
            "Exec=\"/opt/brisel/brisel-node\" --background\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");

  struct Case {
    std::string path;
    std::string exec;  // the Exec line as written
  };
  // The right side shows the file's own bytes. A "$" gets one backslash from the quoting, doubled
  // by the string escape, so two in all; a real backslash becomes two and then four. A "%" is only
  // doubled, and the other characters stand as they are inside the quotes.
  const Case cases[] = {
      {"/opt/Brisel Node/brisel-node", R"("/opt/Brisel Node/brisel-node" --background)"},
      {"/tmp/a\"b", R"("/tmp/a\\"b" --background)"},
      {"/tmp/$HOME/`id`", R"("/tmp/\\$HOME/\\`id\\`" --background)"},
      {"/tmp/100%/%u", R"("/tmp/100%%/%%u" --background)"},
      {"/tmp/back\\slash", R"("/tmp/back\\\\slash" --background)"},
      {"/home/zoë/ノード/brisel", R"("/home/zoë/ノード/brisel" --background)"},
      {"/tmp/it's;#=[x]&|*?~<>", R"("/tmp/it's;#=[x]&|*?~<>" --background)"},
      {"/tmp/\\\"$%`", R"("/tmp/\\\\\\"\\$%%\\`" --background)"},
  };
  for (const auto& c : cases) {
    const auto entry = autostart_desktop_entry(c.path);
    // Fatal, because the checks below dereference the entry.
    ASSERT_TRUE(entry) << c.path;
    EXPECT_NE(entry->find("\nExec=" + c.exec + "\n"), std::string::npos) << *entry;
    EXPECT_EQ(exec_argv(*entry), (std::vector<std::string>{c.path, "--background"})) << c.path;
  }

  // An entry is refused where the plist would substitute: no path, a relative path, a control
  // character including DEL, or broken UTF-8 gives no entry at all.
  for (const std::string bad :
       {"", "brisel-node", "./brisel-node", "/tmp/a\nb", "/tmp/a\tb", "/tmp/a\rb", "/tmp/\x01",
        "/tmp/\x7F", "/tmp/\xFF", "/tmp/\xED\xA0\x80", "/tmp/\xE2\x82"}) {
    EXPECT_FALSE(autostart_desktop_entry(bad)) << bad;
  }
}

TEST(Autostart, Paths) {
  // An absolute configuration folder wins, with or without a slash at its end. A relative one is
  // treated as if it were not set, and the home folder's .config is used instead.
  EXPECT_EQ(autostart_entry_path("/x/conf", "/home/ann"), "/x/conf/autostart/brisel-node.desktop");
  EXPECT_EQ(autostart_entry_path("/x/conf/", ""), "/x/conf/autostart/brisel-node.desktop");
  EXPECT_EQ(autostart_entry_path("rel/conf", "/home/ann"),
            "/home/ann/.config/autostart/brisel-node.desktop");
  EXPECT_EQ(autostart_entry_path("", "/home/ann/"),
            "/home/ann/.config/autostart/brisel-node.desktop");
  // With neither folder usable the path is empty, which set_autostart answers with
  // "no_config_folder".
  EXPECT_EQ(autostart_entry_path("", ""), "");
  EXPECT_EQ(autostart_entry_path("rel", ""), "");

  EXPECT_EQ(launch_agent_path("/Users/ann"),
            "/Users/ann/Library/LaunchAgents/com.briselproxy.node.plist");
  EXPECT_EQ(launch_agent_path("/"), "/Library/LaunchAgents/com.briselproxy.node.plist");
  // An empty home is not refused here: the result is simply a relative path.
  EXPECT_EQ(launch_agent_path(""), "Library/LaunchAgents/com.briselproxy.node.plist");

  // The second argument is the folder a relative path starts from; an absolute path does not need
  // it. The join is textual: "build/.." stays, since collapsing it could name another file when
  // "build" is a link. A relative path without a folder gives an empty result.
  EXPECT_EQ(absolute_executable_path("/usr/bin/brisel-node", "/w"), "/usr/bin/brisel-node");
  EXPECT_EQ(absolute_executable_path("/usr/bin/brisel-node", ""), "/usr/bin/brisel-node");
  EXPECT_EQ(absolute_executable_path("./build/brisel-node", "/w"), "/w/build/brisel-node");
  EXPECT_EQ(absolute_executable_path("build/../brisel-node", "/w"), "/w/build/../brisel-node");
  EXPECT_EQ(absolute_executable_path("./", "/w"), "/w/./");
  EXPECT_EQ(absolute_executable_path("brisel-node", ""), "");
  EXPECT_EQ(absolute_executable_path("", "/w"), "");
}

TEST(Autostart, LoginItemOfThisProcess) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied now, because setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> saved =
      old_xdg ? std::optional<std::string>(old_xdg) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", "/nowhere/conf", 1);
  // The environment is put back right after this call and before the first check, since a failed
  // ASSERT leaves the test at once.
  const auto item = login_item_from_process();
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  EXPECT_EQ(item.path, "/nowhere/conf/autostart/brisel-node.desktop");
  // Fatal, because front() on an empty string is undefined.
  ASSERT_FALSE(item.executable.empty());
  EXPECT_EQ(item.executable.front(), '/');
  // The link's target, not the link: an emulator answers the link's reading
  // with the emulated program, but the link itself is its own executable.
  EXPECT_TRUE(fs::equivalent(item.executable, fs::read_symlink("/proc/self/exe")))
      << item.executable;
}

// SetUp names the configuration folder but does not make it, so the tests can watch set_autostart
// create it. A test that plants something at the entry's path has to make the folders first.
class AutostartFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the modes the tests look for, whatever umask the caller has: under 022, 0777 becomes
    // 0755 and 0666 becomes 0644.
    old_umask_ = ::umask(022);
    // A writable array, since mkdtemp puts the real name in place of the X's.
    char tmpl[] = "/tmp/brisel-autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    config_ = root_ / "config";
    item_.path = autostart_entry_path(config_.string(), "");
    item_.executable = "/opt/Brisel Node/brisel-node";
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have taken away the right to write in this folder, and without that right its
    // contents could not be removed. The error code keeps a missing folder from throwing.
    fs::permissions(config_ / "autostart", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
    ::umask(old_umask_);
  }

  // Lists everything in the folder, so a leftover temporary file shows up beside the entry. The
  // order is unspecified, and a missing folder throws.
  std::vector<std::string> autostart_folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(config_ / "autostart")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  mode_t old_umask_ = 0;
  fs::path root_;
  fs::path config_;
  LoginItem item_;
};

TEST_F(AutostartFiles, OnOffRoundTripIsIdempotent) {
  EXPECT_FALSE(autostart_enabled(item_));
  const auto expected = *autostart_desktop_entry(item_.executable);

  // The second round finds the first one's file in place and must succeed with the same single
  // file.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(set_autostart(item_, true), std::nullopt);
    EXPECT_TRUE(autostart_enabled(item_));
    EXPECT_EQ(read_text(item_.path), expected);
    EXPECT_EQ(mode_of(item_.path), 0644u);
    EXPECT_EQ(autostart_folder(), std::vector<std::string>{"brisel-node.desktop"});
  }
  EXPECT_EQ(mode_of(config_), 0755u);
  EXPECT_EQ(mode_of(config_ / "autostart"), 0755u);

  // Switching off what is already off counts as success.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(set_autostart(item_, false), std::nullopt);
    EXPECT_FALSE(autostart_enabled(item_));
    EXPECT_FALSE(fs::exists(item_.path));
  }
  EXPECT_TRUE(fs::is_directory(config_ / "autostart"));  // folders stay
}

TEST_F(AutostartFiles, OnReplacesWhateverStandsAtThePath) {
  fs::create_directories(config_ / "autostart");
  write_text(item_.path, "[Desktop Entry]\nHidden=true\n");
  // Starts from 0600, so the 0644 expected below shows that the old file's mode is not carried
  // over.
  fs::permissions(item_.path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(autostart_enabled(item_));
  EXPECT_EQ(set_autostart(item_, true), std::nullopt);
  EXPECT_TRUE(autostart_enabled(item_));
  EXPECT_EQ(read_text(item_.path), *autostart_desktop_entry(item_.executable));
  EXPECT_EQ(mode_of(item_.path), 0644u);

  // A link at the path is replaced, not written through.
  const auto elsewhere = root_ / "elsewhere";
  write_text(elsewhere, "keep");
  fs::remove(item_.path);
  fs::create_symlink(elsewhere, item_.path);
  EXPECT_EQ(set_autostart(item_, true), std::nullopt);
  // is_symlink looks at the path itself, where exists would follow the link.
  EXPECT_FALSE(fs::is_symlink(item_.path));
  EXPECT_EQ(read_text(elsewhere), "keep");
}

TEST_F(AutostartFiles, EnabledReadsTheEntryBack) {
  fs::create_directories(config_ / "autostart");
  struct Case {
    const char* text;
    bool enabled;
  };
  // Being there is what counts: an empty file or another program's Exec still reads as on. Only
  // Hidden=true or X-GNOME-Autostart-enabled=false inside [Desktop Entry] switches it off, with
  // blanks around key and value and a carriage return tolerated. The same line in a comment or in
  // another group has no effect.
  const Case cases[] = {
      {"placed by hand, not ours", true},
      {"", true},
      {"[Desktop Entry]\nExec=/moved/elsewhere --background\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\r\n  Hidden = true \r\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\n# Hidden=true\n", true},
      {"[Desktop Action x]\nHidden=true\n", true},
  };
  for (const auto& c : cases) {
    write_text(item_.path, c.text);
    EXPECT_EQ(autostart_enabled(item_), c.enabled) << c.text;
  }

  fs::remove(item_.path);
  // The target does not exist yet, so the same link is checked first dangling and then, once the
  // target is written, as a working entry.
  fs::create_symlink(root_ / "target", item_.path);
  EXPECT_FALSE(autostart_enabled(item_));  // dangling
  write_text(root_ / "target", "x");
  EXPECT_TRUE(autostart_enabled(item_));
  // Removes the link and not its target, which frees the name for a folder.
  fs::remove(item_.path);
  fs::create_directory(item_.path);
  EXPECT_FALSE(autostart_enabled(item_));
  EXPECT_FALSE(autostart_enabled(LoginItem{}));
  EXPECT_FALSE(autostart_enabled(LoginItem{"/nonexistent/dir/brisel-node.desktop", "/x"}));

  if (::geteuid() != 0) {  // root reads anything
    fs::remove(item_.path);
    write_text(item_.path, "x");
    fs::permissions(item_.path, fs::perms::none);
    EXPECT_FALSE(autostart_enabled(item_));
  }
}

TEST_F(AutostartFiles, FailuresAreReturned) {
  // Nothing usable to write: refused before anything is made.
  EXPECT_EQ(set_autostart({item_.path, ""}, true), "no_executable_path");
  EXPECT_EQ(set_autostart({"", item_.executable}, true), "no_config_folder");
  EXPECT_EQ(set_autostart({item_.path, "relative/brisel-node"}, true), "bad_executable_path");
  // Unrefused, the line feed would start a second Exec line in the entry.
  EXPECT_EQ(set_autostart({item_.path, "/tmp/a\nExec=/bin/evil"}, true), "bad_executable_path");
  // SetUp did not make this folder, so its absence shows that the refusals came before any folder
  // was created.
  EXPECT_FALSE(fs::exists(config_));
  // Without a path there is nothing to remove, and switching off does not ask for an executable.
  EXPECT_EQ(set_autostart({"", ""}, false), std::nullopt);

  // The configuration folder is a file.
  write_text(config_, "not a folder");
  EXPECT_EQ(set_autostart(item_, true), "mkdir_failed");
  EXPECT_EQ(set_autostart(item_, false), std::nullopt);  // nothing can stand there
  EXPECT_FALSE(autostart_enabled(item_));
  fs::remove(config_);

  // A folder that is not empty stands at the path.
  fs::create_directories(fs::path(item_.path) / "inner");
  EXPECT_EQ(set_autostart(item_, true), "write_failed");
  EXPECT_EQ(set_autostart(item_, false), "remove_failed");
  EXPECT_EQ(autostart_folder(), std::vector<std::string>{"brisel-node.desktop"});  // no temp left
  // An empty folder goes like a file.
  fs::remove(fs::path(item_.path) / "inner");
  EXPECT_EQ(set_autostart(item_, false), std::nullopt);
  EXPECT_FALSE(fs::exists(item_.path));

  if (::geteuid() != 0) {  // root writes anywhere
    // Without write permission the folder can still be searched, but no file can be created in it.
    // TearDown gives the permission back.
    fs::permissions(config_ / "autostart", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(set_autostart(item_, true), "write_failed");
    EXPECT_FALSE(autostart_enabled(item_));
  }
}

}  // namespace
}  // namespace brisel::desktop
