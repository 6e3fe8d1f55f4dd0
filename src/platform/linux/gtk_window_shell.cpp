#include "platform/linux/gtk_window_shell.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "desktop/menu.hpp"
#include "platform/linux/g_callback.hpp"
#include "platform/linux/main_loop_jobs.hpp"
#include "platform/linux/page_view.hpp"

namespace brisel::platform {
namespace {

using desktop::MenuCommand;

// The name of each command's action in the window's "win" action group.
const char* action_name(MenuCommand command) {
  switch (command) {
    case MenuCommand::kHide:
      return "hide";
    case MenuCommand::kQuit:
      return "quit";
    case MenuCommand::kUndo:
      return "undo";
    case MenuCommand::kRedo:
      return "redo";
    case MenuCommand::kCut:
      return "cut";
    case MenuCommand::kCopy:
      return "copy";
    case MenuCommand::kPaste:
      return "paste";
    case MenuCommand::kSelectAll:
      return "select-all";
    case MenuCommand::kMinimize:
      return "minimize";
    case MenuCommand::kClose:
      return "close";
  }
  return "";
}

// WebKit's editing command for each editing item; null for the others.
const char* editing_command(MenuCommand command) {
  switch (command) {
    case MenuCommand::kUndo:
      return WEBKIT_EDITING_COMMAND_UNDO;
    case MenuCommand::kRedo:
      return WEBKIT_EDITING_COMMAND_REDO;
    case MenuCommand::kCut:
      return WEBKIT_EDITING_COMMAND_CUT;
    case MenuCommand::kCopy:
      return WEBKIT_EDITING_COMMAND_COPY;
    case MenuCommand::kPaste:
      return WEBKIT_EDITING_COMMAND_PASTE;
    case MenuCommand::kSelectAll:
      return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default:
      return nullptr;
  }
}

}  // namespace

class GtkWindowShell final : public desktop::WindowShell {
 public:
  GtkWindowShell() = default;
  ~GtkWindowShell() override { destroy_window(); }
  GtkWindowShell(const GtkWindowShell&) = delete;
  GtkWindowShell& operator=(const GtkWindowShell&) = delete;

  void set_page_url(std::string url) override { page_url_ = std::move(url); }
  void set_release(Duration after, std::function<void()> release) override {
    release_hidden_ = after;
    release_ = std::move(release);
  }
  // GTK is set up when the shell is made; the window, when first shown. A
  // start that shows the window starts loading the page at once: the web
  // engine's processes start while the window is being built.
  bool prepare(bool start_shown) override {
    if (start_shown && view_ == nullptr) view_ = make_page_view(page_url_);
    return true;
  }
  bool can_show() const override { return true; }

  void run(desktop::ShellSignals& signals, bool shown) override {
    signals_ = &signals;
    quit_ = false;
    {
      // Jobs run inside the main loop, on this thread, in order; those the
      // watcher posts before the loop runs (a quit while the window is being
      // built) wait for it.
      MainLoopJobs jobs;
      // The watcher: every show signal becomes one show job, quit one quit job.
      std::jthread watcher([this, &signals, &jobs] {
        for (;;) {
          switch (signals.wait(std::chrono::hours(1))) {
            case desktop::ShellSignals::Signal::kShow:
              jobs.post([this] { show(); });
              break;
            case desktop::ShellSignals::Signal::kQuit:
              jobs.post([this] {
                quit_ = true;
                if (gtk_main_level() > 0) gtk_main_quit();
              });
              return;
            case desktop::ShellSignals::Signal::kNone:
              break;
          }
        }
      });
      if (shown) show();
      // A quit job run before the loop (something iterated it while the
      // window was being built) has nothing to end: then there is no loop.
      if (!quit_) gtk_main();
      watcher.join();
    }
    destroy_window();
    signals_ = nullptr;
  }

 private:
  // Presents and activates the window, making it (and the page) the first time.
  void show() {
    cancel_release();
    const bool first = window_ == nullptr;
    if (first) make_window();
    gtk_widget_show_all(window_);
    if (first) gtk_widget_grab_focus(GTK_WIDGET(view_));
    gtk_window_present_with_time(GTK_WINDOW(window_), user_time());
  }

  void hide() {
    if (window_ == nullptr || gtk_widget_get_visible(window_) == FALSE) return;
    gtk_widget_hide(window_);
    schedule_release();
  }

  // ---- giving the memory back while hidden ----

  // Once the window has stayed hidden for release_hidden_, release_ says so
  // (the window's process then ends, and the web engine with it).
  void schedule_release() {
    cancel_release();
    if (!release_) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(release_hidden_);
    release_timer_ = g_timeout_add(static_cast<guint>(std::clamp<std::int64_t>(
                                       ms.count(), 0, std::numeric_limits<guint>::max())),
                                   &GtkWindowShell::on_release, this);
  }

  void cancel_release() {
    if (release_timer_ != 0) g_source_remove(release_timer_);
    release_timer_ = 0;
  }

  static gboolean on_release(gpointer self) {
    auto* shell = static_cast<GtkWindowShell*>(self);
    shell->release_timer_ = 0;
    shell->release_();
    return G_SOURCE_REMOVE;
  }

  // A request from another program (a second start) carries no user event;
  // on X11 the server's current time stands for one, so that the window
  // manager lets the window come forward instead of just flagging it.
  guint32 user_time() const {
    GdkWindow* w = gtk_widget_get_window(window_);
    if (w != nullptr && GDK_IS_X11_WINDOW(w)) return gdk_x11_get_server_time(w);
    return GDK_CURRENT_TIME;
  }

  void run_command(MenuCommand command) {
    if (const char* editing = editing_command(command)) {
      if (view_ != nullptr) webkit_web_view_execute_editing_command(view_, editing);
      return;
    }
    switch (command) {
      case MenuCommand::kHide:
      case MenuCommand::kClose:
        hide();
        break;
      case MenuCommand::kMinimize:
        if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
        break;
      case MenuCommand::kQuit:
        // The window goes at once; the orderly shutdown follows.
        hide();
        if (signals_ != nullptr) signals_->request_quit();
        break;
      default:
        break;
    }
  }

  void make_window() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const std::string title(desktop::kWindowTitle);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    GtkWidget* bar = make_header_bar(title, &menu_button_);
    gtk_window_set_titlebar(GTK_WINDOW(window_), bar);
    // GTK sizes what is below the header bar; the frame is what is given.
    gtk_widget_show_all(bar);
    int bar_height = 0;
    gtk_widget_get_preferred_height(bar, nullptr, &bar_height);
    gtk_window_set_default_size(GTK_WINDOW(window_), desktop::kWindowWidth,
                                desktop::kWindowHeight - bar_height);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_widget_insert_action_group(window_, "win", G_ACTION_GROUP(make_actions()));
    add_view();

    g_signal_connect(window_, "delete-event", g_callback(&GtkWindowShell::on_delete), this);
    g_signal_connect(window_, "key-press-event", g_callback(&GtkWindowShell::on_key), this);
  }

  // Puts the page's view in the window, made now unless prepare() made it.
  void add_view() {
    if (view_ == nullptr) view_ = make_page_view(page_url_);
    gtk_widget_set_size_request(GTK_WIDGET(view_), desktop::kPageMinWidth, desktop::kPageMinHeight);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  }

  void destroy_window() {
    cancel_release();
    if (window_ == nullptr && view_ != nullptr) {
      // Made by prepare(), never shown: still floating.
      g_object_ref_sink(view_);
      g_object_unref(view_);
      view_ = nullptr;
    }
    if (window_ == nullptr) return;
    gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
    menu_button_ = nullptr;
  }

  // The header bar: the title, the menu button and the close button.
  static GtkWidget* make_header_bar(const std::string& title, GtkWidget** menu_button) {
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), title.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    GtkWidget* button = gtk_menu_button_new();
    gtk_button_set_image(GTK_BUTTON(button),
                         gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    GMenuModel* model = make_menu_model();
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), model);
    // A drop-down menu rather than GTK 3's popover, which would not show the
    // items' keys; it opens under the button, its right edge on the button's.
    gtk_menu_button_set_use_popover(GTK_MENU_BUTTON(button), FALSE);
    gtk_widget_set_halign(GTK_WIDGET(gtk_menu_button_get_popup(GTK_MENU_BUTTON(button))),
                          GTK_ALIGN_END);
    g_object_unref(model);
    // A click on it leaves the keyboard focus in the page.
    gtk_widget_set_focus_on_click(button, FALSE);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
    *menu_button = button;
    return bar;
  }

  // The main menu's items, in sections where the menus have separators. The
  // application's items (Hide, Quit) come last, where GNOME's menus put Quit.
  static GMenuModel* make_menu_model() {
    GMenu* menu = g_menu_new();
    const auto menus = desktop::main_menu();
    auto add_menu = [menu](const desktop::Menu& m) {
      GMenu* section = g_menu_new();
      auto flush = [&] {
        if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
          g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
        }
        g_object_unref(section);
        section = g_menu_new();
      };
      for (const desktop::MenuItem& item : m.items) {
        if (item.separator()) {
          flush();
          continue;
        }
        const std::string title(item.title);
        const std::string action = std::string("win.") + action_name(item.command);
        GMenuItem* entry = g_menu_item_new(title.c_str(), action.c_str());
        g_menu_item_set_attribute(entry, "accel", "s", desktop::gtk_accelerator(item).c_str());
        g_menu_append_item(section, entry);
        g_object_unref(entry);
      }
      flush();
      g_object_unref(section);
    };
    for (std::size_t i = 1; i < menus.size(); ++i) add_menu(menus[i]);
    add_menu(menus[0]);
    return G_MENU_MODEL(menu);
  }

  GSimpleActionGroup* make_actions() {
    GSimpleActionGroup* group = g_simple_action_group_new();
    for (const desktop::Menu& m : desktop::main_menu()) {
      for (const desktop::MenuItem& item : m.items) {
        if (item.separator()) continue;
        GSimpleAction* action = g_simple_action_new(action_name(item.command), nullptr);
        g_object_set_data(G_OBJECT(action), "brisel-item", const_cast<desktop::MenuItem*>(&item));
        g_signal_connect(action, "activate", g_callback(&GtkWindowShell::on_action), this);
        g_action_map_add_action(G_ACTION_MAP(group), G_ACTION(action));
        g_object_unref(action);
      }
    }
    return group;
  }

  static void on_action(GSimpleAction* action, GVariant* /*parameter*/, gpointer self) {
    const auto* item =
        static_cast<const desktop::MenuItem*>(g_object_get_data(G_OBJECT(action), "brisel-item"));
    if (item != nullptr) static_cast<GtkWindowShell*>(self)->run_command(item->command);
  }

  // Closing hides: the window and its page live on.
  static gboolean on_delete(GtkWidget* /*window*/, GdkEvent* /*event*/, gpointer self) {
    static_cast<GtkWindowShell*>(self)->hide();
    return TRUE;
  }

  // The menu's key equivalents, taken before the page sees the key (the
  // editing ones are then sent to the page as commands). A layout without
  // Latin letters finds them on the first layout's keys, as GTK's own
  // accelerators do.
  static gboolean on_key(GtkWidget* /*window*/, GdkEventKey* event, gpointer self) {
    const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    // F10 opens the menu with its first item chosen, as it opens a menu bar;
    // the arrows, Return and Escape do the rest.
    if (event->keyval == GDK_KEY_F10 && mods == 0) {
      static_cast<GtkWindowShell*>(self)->open_menu();
      return TRUE;
    }
    if ((mods & GDK_CONTROL_MASK) == 0 || (mods & ~(GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0) {
      return FALSE;
    }
    guint key = gdk_keyval_to_lower(event->keyval);
    if (key < 'a' || key > 'z') {
      guint latin = 0;
      if (gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(gdk_display_get_default()),
                                              event->hardware_keycode,
                                              static_cast<GdkModifierType>(event->state), 0, &latin,
                                              nullptr, nullptr, nullptr) == FALSE) {
        return FALSE;
      }
      key = gdk_keyval_to_lower(latin);
      if (key < 'a' || key > 'z') return FALSE;
    }
    std::uint32_t modifiers = desktop::kCommandKeyMask;
    if ((mods & GDK_SHIFT_MASK) != 0) modifiers |= desktop::kShiftKeyMask;
    const desktop::MenuItem* item = desktop::menu_item_for_key(static_cast<char>(key), modifiers);
    if (item == nullptr) return FALSE;
    auto* shell = static_cast<GtkWindowShell*>(self);
    if (editing_command(item->command) != nullptr && !shell->page_declined(event)) return FALSE;
    shell->run_command(item->command);
    return TRUE;
  }

  void open_menu() {
    if (menu_button_ == nullptr) return;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(menu_button_), TRUE);
    GtkMenu* menu = gtk_menu_button_get_popup(GTK_MENU_BUTTON(menu_button_));
    if (menu != nullptr) gtk_menu_shell_select_first(GTK_MENU_SHELL(menu), TRUE);
  }

  // The editing keys reach the page as keys, in order with the keys typed
  // before them (a command sent at once would overtake those still on their
  // way to the page, and paste before a Tab has moved the focus). The page's
  // engine acts on the clipboard keys itself; a key it leaves alone (Control-Z
  // and Control-Shift-Z) comes back here a second time, and then the command
  // is sent. True for that second time, and when the page has no focus.
  bool page_declined(const GdkEventKey* event) {
    if (view_ == nullptr || gtk_window_get_focus(GTK_WINDOW(window_)) != GTK_WIDGET(view_)) {
      return true;
    }
    const PassedKey key{event->keyval, event->state, event->time};
    if (passed_ == key) {
      passed_ = {};
      return true;
    }
    passed_ = key;
    return false;
  }

  struct PassedKey {
    guint keyval = 0;
    guint state = 0;
    guint32 time = 0;
    bool operator==(const PassedKey&) const = default;
  };
  PassedKey passed_;  // the editing key last passed to the page

  desktop::ShellSignals* signals_ = nullptr;
  bool quit_ = false;  // the quit job has run (on the main thread)
  std::string page_url_;
  Duration release_hidden_ = Timing{}.window_release_hidden;
  std::function<void()> release_;
  guint release_timer_ = 0;  // the GLib source that calls release_
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;     // owned by window_; null once released
  GtkWidget* menu_button_ = nullptr;  // owned by window_
};

}  // namespace brisel::platform

extern "C" __attribute__((visibility("default"))) brisel::desktop::WindowShell*
brisel_open_gtk_window_shell() {
  using brisel::platform::GtkWindowShell;
  gtk_disable_setlocale();
  g_set_prgname("brisel-node");
  g_set_application_name("Brisel Node");
  if (gtk_init_check(nullptr, nullptr) == FALSE) return nullptr;
  // The page is dark; so is the window around it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  return new GtkWindowShell();  // NOLINT(cppcoreguidelines-owning-memory): the caller owns it
}
