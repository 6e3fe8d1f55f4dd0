/*
 * Checks the menu table that main_menu() returns, the look-up of an item by key and modifiers, and
 * the accelerator text made for GTK. The first test flattens the menus into rows and compares them
 * in order with a written-out list. The others look at the masks, at keys with and without an
 * item, and at the change from Command to Control.
 */
#include "desktop/menu.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace brisel::desktop {
namespace {

// The menus as the user finds them: menu, item, AppKit action, key, mask;
// "-" is a separator.
struct Row {
  std::string menu, title, action;
  char key;
  std::uint32_t modifiers;
};

constexpr std::uint32_t kCmd = 0x100000;
// Command is bit 0x100000 and Shift is bit 0x20000 in AppKit's modifier flags; together they give
// 0x120000.
constexpr std::uint32_t kCmdShift = 0x120000;

TEST(MainMenu, HasTheItemsKeysAndMasksBothShellsBuild) {
  const std::vector<Row> expected{
      {"", "Hide Brisel Node", "hide:", 'h', kCmd},
      {"", "-", "", 0, 0},
      {"", "Quit Brisel Node", "terminate:", 'q', kCmd},
      {"Edit", "Undo", "undo:", 'z', kCmd},
      {"Edit", "Redo", "redo:", 'z', kCmdShift},
      {"Edit", "-", "", 0, 0},
      {"Edit", "Cut", "cut:", 'x', kCmd},
      {"Edit", "Copy", "copy:", 'c', kCmd},
      {"Edit", "Paste", "paste:", 'v', kCmd},
      {"Edit", "Select All", "selectAll:", 'a', kCmd},
      {"Window", "Minimize", "performMiniaturize:", 'm', kCmd},
      {"Window", "Close", "performClose:", 'w', kCmd},
  };
  std::vector<Row> actual;
  for (const Menu& m : main_menu()) {
    for (const MenuItem& i : m.items) {
      if (i.separator()) {
        actual.push_back({std::string(m.title), "-", "", 0, 0});
      } else {
        actual.push_back({std::string(m.title), std::string(i.title), std::string(i.action), i.key,
                          i.modifiers()});
      }
    }
  }
  // Ends the test on a different count, since the loop below indexes both lists by the same
  // number.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t n = 0; n < expected.size(); ++n) {
    SCOPED_TRACE(expected[n].title);
    EXPECT_EQ(actual[n].menu, expected[n].menu);
    EXPECT_EQ(actual[n].title, expected[n].title);
    EXPECT_EQ(actual[n].action, expected[n].action);
    EXPECT_EQ(actual[n].key, expected[n].key);
    EXPECT_EQ(actual[n].modifiers, expected[n].modifiers);
  }
}

TEST(MainMenu, OnlyRedoSetsAMaskOfItsOwn) {
  // AppKit's default mask is Command alone; every other item keeps it.
  for (const Menu& m : main_menu()) {
    for (const MenuItem& i : m.items) {
      // A mask of 0 stands for the default, and modifiers() then reports Command, as the rows of
      // the first test show.
      EXPECT_EQ(i.modifier_mask, i.command == MenuCommand::kRedo ? 0x120000U : 0U) << i.title;
    }
  }
}

TEST(MainMenu, EachKeyReachesExactlyOneItem) {
  struct Case {
    char key;
    std::uint32_t modifiers;
    const char* title;  // null: no item
  };
  // The letter's case is ignored and the modifiers decide: 'V' with Command alone is Paste, while
  // 'v' with Command and Shift finds nothing.
  const Case cases[] = {
      {'z', kCmd, "Undo"},
      {'z', kCmdShift, "Redo"},
      {'Z', kCmdShift, "Redo"},
      {'v', kCmd, "Paste"},
      {'V', kCmd, "Paste"},
      {'v', kCmdShift, nullptr},
      {'q', kCmd, "Quit Brisel Node"},
      {'h', kCmd, "Hide Brisel Node"},
      {'m', kCmd, "Minimize"},
      {'w', kCmd, "Close"},
      {'a', kCmd, "Select All"},
      {'b', kCmd, nullptr},
      {'v', 0, nullptr},
      {'w', kShiftKeyMask, nullptr},
  };
  for (const Case& c : cases) {
    const MenuItem* item = menu_item_for_key(c.key, c.modifiers);
    SCOPED_TRACE(std::string(1, c.key) + " " + std::to_string(c.modifiers));
    if (c.title == nullptr) {
      EXPECT_EQ(item, nullptr);
    } else {
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->title, c.title);
    }
  }
  std::set<std::pair<char, std::uint32_t>> seen;
  for (const Menu& m : main_menu()) {
    for (const MenuItem& i : m.items) {
      if (!i.separator()) {
        // insert reports false for a pair already present. Undo and Redo share the z but differ in
        // mask. Separators are left out because they all carry key 0.
        EXPECT_TRUE(seen.insert({i.key, i.modifiers()}).second) << i.title;
      }
    }
  }
}

TEST(MainMenu, GtkAcceleratorsUseControlForCommand) {
  const MenuItem* paste = menu_item_for_key('v', kCmd);
  const MenuItem* redo = menu_item_for_key('z', kCmdShift);
  ASSERT_NE(paste, nullptr);
  ASSERT_NE(redo, nullptr);
  EXPECT_EQ(gtk_accelerator(*paste), "<Control>v");
  EXPECT_EQ(gtk_accelerator(*redo), "<Control><Shift>z");
  // An item without a key has no accelerator, so the text is empty.
  EXPECT_EQ(gtk_accelerator(MenuItem{}), "");
}

}  // namespace
}  // namespace brisel::desktop
