// Smoke test of the macOS window layer, built against GNUstep: the window
// shell runs on the main thread as it does in the program while a driver
// thread asks the main thread, through the main queue, what AppKit shows.
//
// It asserts only what macOS and GNUstep share: the main menu (titles,
// actions, keys, masks), the window's title, frame and minimum size, the page
// URL handed to the view, the handlers that brisSetup puts on the delegate
// classes (performClose: hides and keeps the window and its view; the reopen
// handler shows and answers YES, sent here by hand since GNUstep never sends
// it), show requests, starting hidden, and quit ending run().
//
//   macos_layer_smoke                started shown
//   macos_layer_smoke --background   started hidden
// Exit status 0 when every check holds.
#import <AppKit/AppKit.h>
#import <WebKit/WebKit.h>
#include <dispatch/dispatch.h>
#include <objc/runtime.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "desktop/menu.hpp"
#include "desktop/window.hpp"
#include "platform/macos/native_layer.h"

// Counts the windows that really close (hiding posts no such notification).
@interface CloseCounter : NSObject {
 @public
  int closed;
}
- (void)windowWillClose:(NSNotification*)note;
@end
@implementation CloseCounter
- (void)windowWillClose:(NSNotification*)note {
  ++closed;
}
@end

namespace {

using namespace std::chrono_literals;

constexpr const char* kPage = "http://127.0.0.1:4242/0123456789abcdef0123456789abcdef/";

int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

std::string str(NSString* s) {
  return s != nil ? std::string([s UTF8String]) : std::string();
}

// Runs `f` on the main thread (through the main queue) and returns its result.
template <typename F>
auto on_main(F f) -> decltype(f()) {
  auto task = std::make_shared<std::packaged_task<decltype(f())()>>(f);
  auto result = task->get_future();
  dispatch_async(dispatch_get_main_queue(), ^{
    (*task)();
  });
  return result.get();
}

// The one window with the web view.
NSWindow* page_window() {
  for (NSWindow* w in [NSApp windows]) {
    if ([[w contentView] isKindOfClass:[WKWebView class]]) return w;
  }
  return nil;
}

bool visible() {
  return on_main([] { return page_window() != nil && [page_window() isVisible] == YES; });
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

void check_menu() {
  on_main([] {
    NSMenu* bar = [NSApp mainMenu];
    const auto menus = brisel::desktop::main_menu();
    check(bar != nil && static_cast<std::size_t>([bar numberOfItems]) == menus.size(),
          "the main menu has three menus");
    if (bar == nil) return 0;
    for (std::size_t m = 0; m < menus.size() && m < static_cast<std::size_t>([bar numberOfItems]);
         ++m) {
      NSMenuItem* top = [bar itemAtIndex:static_cast<NSInteger>(m)];
      NSMenu* menu = [top submenu];
      const std::string name = menus[m].title.empty() ? "application" : std::string(menus[m].title);
      check(menu != nil, name + " menu is a submenu");
      if (menu == nil) continue;
      // The menus' titles are the submenus' own (AppKit shows them; GNUstep
      // takes the items' instead), so only the items' are the same on both.
      check(str([top title]).empty(), name + ": the top-level item has no title");
      check(static_cast<std::size_t>([menu numberOfItems]) == menus[m].items.size(),
            name + " item count");
      for (std::size_t i = 0;
           i < menus[m].items.size() && i < static_cast<std::size_t>([menu numberOfItems]); ++i) {
        const brisel::desktop::MenuItem& want = menus[m].items[i];
        NSMenuItem* item = [menu itemAtIndex:static_cast<NSInteger>(i)];
        if (want.separator()) {
          check([item isSeparatorItem] == YES, name + " separator");
          continue;
        }
        const std::string what = name + " / " + std::string(want.title);
        check(str([item title]) == want.title, what + ": title");
        check([item action] == NSSelectorFromString([NSString
                                   stringWithUTF8String:std::string(want.action).c_str()]),
              what + ": action " + std::string(want.action));
        check(str([item keyEquivalent]) == std::string(1, want.key), what + ": key");
        check(([item keyEquivalentModifierMask] & 0xffff0000U) == want.modifiers(),
              what + ": modifier mask");
        check([item target] == nil, what + ": no target (responder chain)");
      }
    }
    return 0;
  });
}

void check_window() {
  on_main([] {
    NSWindow* w = page_window();
    check(w != nil, "one window with the web view");
    if (w == nil) return 0;
    check(str([w title]) == "Brisel Node", "title");
    check([w frame].size.width == 520 && [w frame].size.height == 820, "frame 520 x 820");
    check([w contentMinSize].width == 420 && [w contentMinSize].height == 600,
          "content at least 420 x 600");
    const NSUInteger style = [w styleMask];
    check((style & NSWindowStyleMaskTitled) && (style & NSWindowStyleMaskClosable) &&
              (style & NSWindowStyleMaskMiniaturizable) && (style & NSWindowStyleMaskResizable),
          "titled, closable, miniaturisable, resizable");
    WKWebView* view = static_cast<WKWebView*>([w contentView]);
    check(str([[view URL] absoluteString]) == kPage, "the view loads the page URL");
    check([view UIDelegate] != nil, "the page's dialogs have a delegate");
    check([[view UIDelegate]
              respondsToSelector:@selector
              (webView:
                  runJavaScriptConfirmPanelWithMessage:initiatedByFrame:completionHandler:)] == YES,
          "which answers confirm()");
    return 0;
  });
}

// Sends the application delegate's reopen method, as the Dock does on macOS.
BOOL reopen() {
  return on_main([] {
    id delegate = [NSApp delegate];
    SEL sel = @selector(applicationShouldHandleReopen:hasVisibleWindows:);
    using Reopen = BOOL (*)(id, SEL, id, BOOL);
    auto imp =
        reinterpret_cast<Reopen>(class_getMethodImplementation(object_getClass(delegate), sel));
    return imp(delegate, sel, NSApp, NO);
  });
}

// Shown at start: menus, window, close, show, reopen, quit.
void drive_shown(brisel::desktop::ShellSignals& signals) {
  check(eventually([] { return on_main([] { return [NSApp mainMenu] != nil; }); }),
        "the setup job ran");
  check(visible(), "started shown");
  check_menu();
  check_window();

  NSWindow* before = on_main([] { return page_window(); });
  CloseCounter* counter = on_main([] {
    CloseCounter* c = [[CloseCounter alloc] init];
    [[NSNotificationCenter defaultCenter] addObserver:c
                                             selector:@selector(windowWillClose:)
                                                 name:NSWindowWillCloseNotification
                                               object:page_window()];
    [page_window() performClose:nil];
    return c;
  });
  check(!visible(), "performClose: hides");
  check(on_main([counter] { return counter->closed; }) == 0, "and does not close");
  check(on_main([] { return page_window(); }) == before, "the same window lives on");
  check(on_main([] {
          return static_cast<NSUInteger>(
              [static_cast<WKWebView*>([page_window() contentView]) loadCount]);
        }) == 1,
        "the page is not loaded again");

  signals.request_show();
  check(eventually(visible), "a show request brings it back");

  on_main([] {
    [page_window() performClose:nil];
    return 0;
  });
  check(!visible(), "hidden again");
  check(reopen() == YES, "reopen answers YES");
  check(visible(), "reopen shows the window");
  check(reopen() == YES && visible(), "reopen while shown changes nothing");

  signals.request_show();
  signals.request_show();
  check(eventually(visible), "two quick show requests");
  check(on_main([counter] {
          [[NSNotificationCenter defaultCenter] removeObserver:counter];
          const int n = counter->closed;
          [counter release];
          return n;
        }) == 0,
        "the window never closed");
  signals.request_quit();
}

// Started hidden ("--background"): nothing shows until asked.
void drive_hidden(brisel::desktop::ShellSignals& signals) {
  check(eventually([] { return on_main([] { return [NSApp mainMenu] != nil; }); }),
        "the setup job ran (hidden start)");
  check(!visible(), "started hidden");
  signals.request_show();
  check(eventually(visible), "a show request shows it");
  signals.request_quit();
}

void run_shell(bool shown, void (*drive)(brisel::desktop::ShellSignals&)) {
  brisel::desktop::ShellSignals signals;
  auto shell = brisel::desktop::open_window_shell();
  shell->set_page_url(kPage);
  check(shell->prepare(shown), "the window can be set up");
  std::thread driver([&signals, drive] { drive(signals); });
  shell->run(signals, shown);  // returns once quit
  driver.join();
}

}  // namespace

int main(int argc, char** argv) {
  // One run of the window per process, as in the program.
  const bool background = argc > 1 && std::string(argv[1]) == "--background";
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  run_shell(!background, background ? drive_hidden : drive_shown);
  check(page_window() == nil || [page_window() isVisible] == NO,
        "quit ends run(); the window is gone");
  [pool drain];
  std::printf("%s: %d failed\n", failures == 0 ? "PASS" : "FAIL", failures);
  return failures == 0 ? 0 : 1;
}
