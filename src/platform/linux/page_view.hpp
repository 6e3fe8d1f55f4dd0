// The web view that shows the control page in the window (WebKitGTK).
//
// It shows the page URL and nothing else: no web inspector, no script or
// function of the program's own in the page, navigation away from the page
// refused, no new windows, no downloads, a context menu with editing actions
// only. The page's confirm() and alert() dialogs become modal GTK dialogs
// whose answer goes back to the page. The engine is set up for one small
// local page: no cache to speak of, no data kept on disk, no proxy, no GPU
// compositing (for this page it doubles the engine's CPU time and adds some
// 70 MB to its memory), none of the features the page does not use.
//
// Threading: GTK's main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace brisel::platform {

// A new web view, floating (its container takes it), loading `page_url`.
WebKitWebView* make_page_view(const std::string& page_url);

}  // namespace brisel::platform
