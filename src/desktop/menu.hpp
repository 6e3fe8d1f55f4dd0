// The window's main menu, as data both window shells build from: three menus
// (the application's, "Edit" and "Window"), their items in order, each with
// its command, the AppKit action it sends, its key and its modifiers.
//
// On macOS the key is pressed with Command (AppKit's default mask) and
// "Redo" with Command and Shift; on Linux Control stands in for Command. The
// masks are AppKit's modifier flags, so the macOS layer passes them on as
// they are.
//
// Pure data: no toolkit, no state; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brisel::desktop {

// What an item does.
enum class MenuCommand {
  kHide,  // hide the application (on Linux: its window)
  kQuit,  // end the program
  kUndo,  // the editing commands reach the page
  kRedo,
  kCut,
  kCopy,
  kPaste,
  kSelectAll,
  kMinimize,  // minimise the window
  kClose,     // close the window, which hides it
};

// AppKit's modifier flags.
inline constexpr std::uint32_t kShiftKeyMask = 1U << 17;
inline constexpr std::uint32_t kCommandKeyMask = 1U << 20;

struct MenuItem {
  std::string_view title;  // empty: a separator, and nothing else below is set
  MenuCommand command{};
  std::string_view action;  // the AppKit selector the item sends, e.g. "paste:"
  char key = 0;             // the key equivalent, a lower-case letter
  // AppKit modifier flags of the key equivalent; 0 leaves AppKit's default
  // (Command alone) in place.
  std::uint32_t modifier_mask = 0;

  bool separator() const { return title.empty(); }
  // The modifiers in effect: the default mask stands for Command alone.
  std::uint32_t modifiers() const { return modifier_mask != 0 ? modifier_mask : kCommandKeyMask; }
};

struct Menu {
  // The menu's title; the application menu has none (macOS labels it with
  // the application's name).
  std::string_view title;
  std::span<const MenuItem> items;
};

// The three menus, in menu-bar order.
std::span<const Menu> main_menu();

// The item whose key equivalent is `key` (any case) with exactly the
// modifiers `modifiers` (kCommandKeyMask and kShiftKeyMask bits); null when
// none is.
const MenuItem* menu_item_for_key(char key, std::uint32_t modifiers);

// The item's key equivalent as a GTK accelerator, with Control for Command:
// "<Control>v", "<Control><Shift>z". Empty for a separator.
std::string gtk_accelerator(const MenuItem& item);

}  // namespace brisel::desktop
