/*
 * The menus are constant tables: kMenus holds spans over the item arrays, and main_menu() and
 * menu_item_for_key() hand out views into it that stay valid for the whole run. Lookup and
 * gtk_accelerator() both read modifiers through MenuItem::modifiers(), so a zero mask counts as
 * Command in each. A new item therefore needs a mask only when its key takes more than Command.
 */
#include "desktop/menu.hpp"

#include <array>

namespace brisel::desktop {
namespace {

using C = MenuCommand;

constexpr MenuItem kSeparator{};

constexpr std::array kApplicationItems{
    MenuItem{"Hide Brisel Node", C::kHide, "hide:", 'h'},
    kSeparator,
    MenuItem{"Quit Brisel Node", C::kQuit, "terminate:", 'q'},
};

constexpr std::array kEditItems{
    MenuItem{"Undo", C::kUndo, "undo:", 'z'},
    MenuItem{"Redo", C::kRedo, "redo:", 'z', kCommandKeyMask | kShiftKeyMask},
    kSeparator,
    MenuItem{"Cut", C::kCut, "cut:", 'x'},
    MenuItem{"Copy", C::kCopy, "copy:", 'c'},
    MenuItem{"Paste", C::kPaste, "paste:", 'v'},
    MenuItem{"Select All", C::kSelectAll, "selectAll:", 'a'},
};

constexpr std::array kWindowItems{
    MenuItem{"Minimize", C::kMinimize, "performMiniaturize:", 'm'},
    MenuItem{"Close", C::kClose, "performClose:", 'w'},
};

constexpr std::array kMenus{
    Menu{"", kApplicationItems},
    Menu{"Edit", kEditItems},
    Menu{"Window", kWindowItems},
};

}  // namespace

std::span<const Menu> main_menu() {
  return kMenus;
}

const MenuItem* menu_item_for_key(char key, std::uint32_t modifiers) {
  if (key >= 'A' && key <= 'Z') key = static_cast<char>(key - 'A' + 'a');
  for (const Menu& menu : kMenus) {
    for (const MenuItem& item : menu.items) {
      // Modifiers must match exactly, since Undo and Redo share 'z'. Without the separator test,
      // key 0 with Command would match kSeparator.
      if (!item.separator() && item.key == key && item.modifiers() == modifiers) return &item;
    }
  }
  return nullptr;
}

std::string gtk_accelerator(const MenuItem& item) {
  if (item.separator()) return {};
  std::string out;
  if ((item.modifiers() & kCommandKeyMask) != 0) out += "<Control>";
  if ((item.modifiers() & kShiftKeyMask) != 0) out += "<Shift>";
  out += item.key;
  return out;
}

}  // namespace brisel::desktop
