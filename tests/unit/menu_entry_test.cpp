// The user's menu entry: its text, and files rewritten only when they differ.
#include "desktop/menu_entry.hpp"
#include "support/test_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace brisel::desktop {
namespace {

namespace fs = std::filesystem;

// The program path is quoted in Exec, so a space in it is harmless. A bare name is accepted too,
// but a relative path with a slash is not, nor a line break, which would start a new line in the
// entry.
TEST(MenuEntry, Text) {
  EXPECT_EQ(menu_desktop_entry("/home/u/Apps/brisel node/brisel-node").value_or(""),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Brisel Node\n"
            "Exec=\"/home/u/Apps/brisel node/brisel-node\"\nIcon=brisel-node\n"
            "Terminal=false\nCategories=Network;\n");
  EXPECT_NE(menu_desktop_entry("brisel-node").value_or("").find("\nExec=\"brisel-node\"\n"),
            std::string::npos);
  EXPECT_FALSE(menu_desktop_entry("bin/brisel-node"));
  EXPECT_FALSE(menu_desktop_entry("/a\nb"));
  EXPECT_FALSE(menu_desktop_entry(""));
  EXPECT_EQ(data_home("/x/data", "/home/u"), "/x/data");
  // A relative data directory is ignored in favour of the default under the home directory.
  EXPECT_EQ(data_home("rel", "/home/u"), "/home/u/.local/share");
  EXPECT_EQ(data_home("", ""), "");
}

TEST(MenuEntry, WrittenOnlyWhenDifferent) {
  const test::TempDir dir("menu");
  const fs::path entry = dir / "applications" / "brisel-node.desktop";
  const fs::path icon = dir / "icons" / "hicolor" / "256x256" / "apps" / "brisel-node.png";
  ASSERT_FALSE(install_menu_entry(dir.string(), "/opt/b/brisel-node"));
  EXPECT_EQ(fs::status(entry).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dir / "applications").permissions(), fs::perms(0755));
  ASSERT_GT(fs::file_size(icon), 1000U);

  // The inode tells whether a file was replaced: an untouched file keeps its number, and the entry
  // gets a new one when its text changes.
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  };
  const auto entry_ino = inode(entry);
  const auto icon_ino = inode(icon);
  ASSERT_FALSE(install_menu_entry(dir.string(), "/opt/b/brisel-node"));
  EXPECT_EQ(inode(entry), entry_ino) << "an equal entry is left alone";
  EXPECT_EQ(inode(icon), icon_ino);

  ASSERT_FALSE(install_menu_entry(dir.string(), "/opt/moved/brisel-node"));
  EXPECT_NE(inode(entry), entry_ino);
  // The program's path appears in the entry but not in the icon, so moving the program rewrites
  // just the entry.
  EXPECT_EQ(inode(icon), icon_ino);
  std::ifstream in(entry);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(text.find("Exec=\"/opt/moved/brisel-node\""), std::string::npos);
}

}  // namespace
}  // namespace brisel::desktop
