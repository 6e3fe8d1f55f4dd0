#include "platform/linux/page_view.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

#include "platform/linux/g_callback.hpp"
#include "platform/linux/window_environment.hpp"

namespace brisel::platform {
namespace {

constexpr const char* kPageUrlKey = "brisel-page-url";
// The page needs some 40 MB; the engine keeps what it may for speed.
constexpr guint kWebProcessMemoryLimitMb = 96;

std::string_view page_url_of(WebKitWebView* view) {
  const auto* url = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kPageUrlKey));
  return url != nullptr ? url : "";
}

// ---- the page's dialogs ----

// The dialog's answer goes to the page; closing the script dialog lets the
// page's script go on. Runs before the dialog is destroyed.
void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* script = static_cast<WebKitScriptDialog*>(data);
  if (webkit_script_dialog_get_dialog_type(script) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(script, response == GTK_RESPONSE_OK ? TRUE : FALSE);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Also when the dialog goes with its window (the program quits while it is
// open): the page is told "not confirmed".
void on_dialog_destroy(GtkWidget* /*dialog*/, gpointer data) {
  auto* script = static_cast<WebKitScriptDialog*>(data);
  webkit_script_dialog_close(script);
  webkit_script_dialog_unref(script);
}

// confirm() and alert() as modal GTK dialogs over the window, answered
// without a nested main loop, so that "show" and "quit" keep working while
// one is open. prompt() and the leave-page question keep WebKit's own.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* script, gpointer /*data*/) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  if (type != WEBKIT_SCRIPT_DIALOG_CONFIRM && type != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWidget* dialog = gtk_message_dialog_new(
      gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
      confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
      webkit_script_dialog_get_message(script));
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  webkit_script_dialog_ref(script);
  g_signal_connect(dialog, "response", g_callback(on_dialog_response), script);
  g_signal_connect(dialog, "destroy", g_callback(on_dialog_destroy), script);
  gtk_window_present(GTK_WINDOW(dialog));
  return TRUE;
}

// ---- what the view may do ----

// Only the page itself is ever shown: a navigation elsewhere (a dropped link
// or file, say) would leave the window with no way back. External links go
// through the page's "open" action instead.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer /*data*/) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string_view uri =
          webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string_view page = page_url_of(view);
      if (!page.empty() && uri.starts_with(page)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // Nothing is ever downloaded.
      if (webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision)) == FALSE) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

bool editing_action(WebKitContextMenuAction action) {
  static constexpr std::array kEditing{
      WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,  // separators
      WEBKIT_CONTEXT_MENU_ACTION_COPY,
      WEBKIT_CONTEXT_MENU_ACTION_CUT,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
      WEBKIT_CONTEXT_MENU_ACTION_DELETE,
      WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
      WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
      WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
      WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
      WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
      WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
      WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
      WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
      WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR,
      WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
  };
  for (const auto a : kEditing) {
    if (a == action) return true;
  }
  return false;
}

// The context menu keeps its editing actions; going back, reloading (which
// would lose what the page holds) and opening things elsewhere go.
gboolean on_context_menu(WebKitWebView* /*view*/, WebKitContextMenu* menu, GdkEvent* /*event*/,
                         WebKitHitTestResult* /*hit*/, gpointer /*data*/) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool last_was_separator = true;  // no separator at the top
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    const bool separator = webkit_context_menu_item_is_separator(item) != FALSE;
    if (!editing_action(webkit_context_menu_item_get_stock_action(item)) ||
        (separator && last_was_separator)) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    last_was_separator = separator;
  }
  g_list_free(items);
  const guint n = webkit_context_menu_get_n_items(menu);
  if (n > 0 && webkit_context_menu_item_is_separator(
                   webkit_context_menu_get_item_at_position(menu, n - 1)) != FALSE) {
    webkit_context_menu_remove(menu, webkit_context_menu_last(menu));
  }
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// After a crash of the web engine the window would stay blank: load the page
// again (what it held is gone with the engine anyway).
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer /*data*/) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const std::string page(page_url_of(view));
  if (!page.empty()) webkit_web_view_load_uri(view, page.c_str());
}

// One context for the window's one view, made when the view first is.
WebKitWebContext* page_context() {
  // No data of the page's is kept on disk (it keeps none), and the page is
  // on loopback: never through a proxy.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                         nullptr);
  // Limits for the web process: past half of its limit it drops what it can
  // rebuild (caches, the script engine's unused memory), past three quarters
  // more; it is never killed for its size.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMb);
  // (Strict first: the conservative threshold must stay below it.)
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                      "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  // A single local page: no memory or disk cache worth its cost.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

}  // namespace

WebKitWebView* make_page_view(const std::string& page_url) {
  WebKitWebContext* context = page_context();
  // Features the page does not use stay off, so the engine never loads them.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-page-cache", FALSE, "enable-html5-database", FALSE, "enable-html5-local-storage",
      FALSE, "enable-webgl", FALSE, "enable-webaudio", FALSE, "enable-media", FALSE,
      "enable-mediasource", FALSE, "enable-media-stream", FALSE, "enable-webrtc", FALSE,
      "enable-encrypted-media", FALSE, "hardware-acceleration-policy",
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(context);  // the view keeps it

  g_object_set_data_full(G_OBJECT(view), kPageUrlKey, g_strdup(page_url.c_str()), g_free);
  // The page's own background until it paints, so the window never flashes white.
  const GdkRGBA background{7.0 / 255, 11.0 / 255, 20.0 / 255, 1.0};
  webkit_web_view_set_background_color(view, &background);

  g_signal_connect(view, "script-dialog", g_callback(on_script_dialog), nullptr);
  g_signal_connect(view, "decide-policy", g_callback(on_decide_policy), nullptr);
  g_signal_connect(view, "context-menu", g_callback(on_context_menu), nullptr);
  g_signal_connect(view, "web-process-terminated", g_callback(on_web_process_terminated), nullptr);
  // The window's process starts with no EGL driver to find (see
  // window_process.cpp): made, the view and its context have found none, so
  // the engine here draws the page's bitmaps without loading a GL driver
  // (and the compiler it brings) for nothing. The web process the first load
  // starts does need EGL, so it starts with the system's drivers again.
  const char* vendors = std::getenv(kNoEglVendors.data());  // NOLINT(concurrency-mt-unsafe)
  if (vendors != nullptr && std::string_view(vendors) == kNoEglVendorsValue) {
    unsetenv(kNoEglVendors.data());  // NOLINT(concurrency-mt-unsafe): see above
  }
  webkit_web_view_load_uri(view, page_url.c_str());
  return view;
}

}  // namespace brisel::platform
