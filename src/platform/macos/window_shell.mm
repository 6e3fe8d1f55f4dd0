// The window on macOS: AppKit with the control page in a WebKit view, the
// native layer (native_layer.mm) and the run of the event loop.
//
// WebWindowShell is the small web-view window shell the window is built on:
// it makes the application object with its delegate and one window with a
// web view (no developer tools), sets the title and sizes, navigates,
// dispatches jobs to the main queue, runs the event loop and ends it. The
// page's confirm() and alert() become modal alerts whose answer goes back to
// the page; nothing is bound into the page.
//
// MacWindowShell::run does what the application's window needs: title
// "Brisel Node", the frame 520 x 820 and the content at least 420 x 600
// (centred after each), the page URL, the setup job (brisSetup), a watcher
// thread that turns each show signal into brisShowAsync and quit into a job
// that ends the event loop; then the event loop, until quit.
//
// "Quit Brisel Node" (Command-Q) sends terminate: to the application, whose
// delegate does not intercept it: the process ends at once, without the
// orderly shutdown (the instance file stays behind; the next start finds
// nobody answering at its address).
//
// Manual reference counting throughout (no ARC), no literal syntax: the same
// source builds with Apple's toolchain and against GNUstep.
#import <AppKit/AppKit.h>
#import <WebKit/WebKit.h>
#include <dispatch/dispatch.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/window.hpp"
#include "platform/macos/native_layer.h"

// The application's delegate; registered as kBrisAppDelegateClass, where
// brisSetup adds the reopen handler.
@interface BrisAppDelegate : NSObject
@end
@implementation BrisAppDelegate
@end

// The window's delegate; registered as kBrisWindowDelegateClass, where
// brisSetup adds the close handler.
@interface BrisWindowDelegate : NSObject
@end
@implementation BrisWindowDelegate
@end

// The page's dialogs as modal alerts.
@interface BrisUIDelegate : NSObject <WKUIDelegate>
@end
@implementation BrisUIDelegate
- (void)webView:(WKWebView*)webView
    runJavaScriptConfirmPanelWithMessage:(NSString*)message
                        initiatedByFrame:(WKFrameInfo*)frame
                       completionHandler:(void (^)(BOOL result))completionHandler {
  NSAlert* alert = [[NSAlert alloc] init];
  [alert setMessageText:message];
  [alert addButtonWithTitle:@"OK"];
  [alert addButtonWithTitle:@"Cancel"];
  const BOOL ok = [alert runModal] == NSAlertFirstButtonReturn;
  [alert release];
  completionHandler(ok);
}
- (void)webView:(WKWebView*)webView
    runJavaScriptAlertPanelWithMessage:(NSString*)message
                      initiatedByFrame:(WKFrameInfo*)frame
                     completionHandler:(void (^)(void))completionHandler {
  NSAlert* alert = [[NSAlert alloc] init];
  [alert setMessageText:message];
  [alert addButtonWithTitle:@"OK"];
  [alert runModal];
  [alert release];
  completionHandler();
}
@end

namespace brisel::platform {
namespace {

NSString* ns_string(std::string_view text) {
  return [[[NSString alloc] initWithBytes:text.data()
                                   length:text.size()
                                 encoding:NSUTF8StringEncoding] autorelease];
}

class WebWindowShell {
 public:
  enum class SizeHint { kNone, kMin };

  // Main thread. The application object, its delegate and one window with a
  // web view exist on return; the window is on screen.
  WebWindowShell() {
    [NSApplication sharedApplication];
    app_delegate_ = [[BrisAppDelegate alloc] init];
    [NSApp setDelegate:static_cast<id>(app_delegate_)];

    const NSUInteger style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                             NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable;
    window_ = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, 480, 320)
                                          styleMask:style
                                            backing:NSBackingStoreBuffered
                                              defer:NO];
    [window_ setReleasedWhenClosed:NO];
    window_delegate_ = [[BrisWindowDelegate alloc] init];
    [window_ setDelegate:static_cast<id>(window_delegate_)];

    // Developer tools stay off: the configuration is left as it comes.
    WKWebViewConfiguration* config = [[WKWebViewConfiguration alloc] init];
    view_ = [[WKWebView alloc] initWithFrame:NSZeroRect configuration:config];
    [config release];
    ui_delegate_ = [[BrisUIDelegate alloc] init];
    [view_ setUIDelegate:static_cast<id>(ui_delegate_)];
    [view_ setAutoresizingMask:NSViewWidthSizable | NSViewHeightSizable];
    [window_ setContentView:view_];
    [window_ makeKeyAndOrderFront:nil];
  }

  // Closes the window and frees the shell.
  ~WebWindowShell() {
    [window_ setDelegate:nil];
    [window_ close];
    [view_ setUIDelegate:nil];
    [view_ release];
    [window_ release];
    [ui_delegate_ release];
    [window_delegate_ release];
    [NSApp setDelegate:nil];
    [app_delegate_ release];
  }

  WebWindowShell(const WebWindowShell&) = delete;
  WebWindowShell& operator=(const WebWindowShell&) = delete;

  void set_title(std::string_view title) { [window_ setTitle:ns_string(title)]; }

  // kNone: the window's frame; kMin: the smallest content. Centred after each.
  void set_size(int width, int height, SizeHint hint) {
    if (hint == SizeHint::kMin) {
      [window_ setContentMinSize:NSMakeSize(width, height)];
    } else {
      NSRect frame = [window_ frame];
      frame.size = NSMakeSize(width, height);
      [window_ setFrame:frame display:YES];
    }
    [window_ center];
  }

  void navigate(const std::string& url) {
    [view_ loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:ns_string(url)]]];
  }

  // Any thread: `job` runs later on the main thread, in the order of queueing.
  static void dispatch(std::function<void()> job) {
    auto* pending = new std::function<void()>(std::move(job));
    dispatch_async(dispatch_get_main_queue(), ^{
      (*pending)();
      delete pending;
    });
  }

  NSWindow* native_window() const { return window_; }

  // Runs the event loop until terminate().
  static void run() { [NSApp run]; }

  // From a dispatched job: stop: takes effect once the loop has handled one
  // more event, so one is posted.
  static void terminate() {
    [NSApp stop:nil];
    NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                       location:NSMakePoint(0, 0)
                                  modifierFlags:0
                                      timestamp:0
                                   windowNumber:0
                                        context:nil
                                        subtype:0
                                          data1:0
                                          data2:0];
    [NSApp postEvent:wake atStart:NO];
  }

 private:
  BrisAppDelegate* app_delegate_ = nil;
  BrisWindowDelegate* window_delegate_ = nil;
  BrisUIDelegate* ui_delegate_ = nil;
  NSWindow* window_ = nil;
  WKWebView* view_ = nil;
};

class MacWindowShell final : public desktop::WindowShell {
 public:
  void set_page_url(std::string url) override { page_url_ = std::move(url); }
  // The window is made when run() starts; macOS always has its display.
  bool prepare(bool /*start_shown*/) override { return true; }
  bool can_show() const override { return true; }

  // runUI.
  void run(desktop::ShellSignals& signals, bool shown) override {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    {
      WebWindowShell shell;
      shell.set_title(desktop::kWindowTitle);
      shell.set_size(desktop::kWindowWidth, desktop::kWindowHeight,
                     WebWindowShell::SizeHint::kNone);
      shell.set_size(desktop::kPageMinWidth, desktop::kPageMinHeight,
                     WebWindowShell::SizeHint::kMin);
      shell.navigate(page_url_);
      WebWindowShell::dispatch(
          [&shell, shown] { brisSetup(shell.native_window(), shown ? 0 : 1); });
      std::thread watcher([&signals] {
        for (;;) {
          switch (signals.wait(std::chrono::hours(1))) {
            case desktop::ShellSignals::Signal::kShow:
              brisShowAsync();
              break;
            case desktop::ShellSignals::Signal::kQuit:
              WebWindowShell::dispatch([] { WebWindowShell::terminate(); });
              return;
            case desktop::ShellSignals::Signal::kNone:
              break;
          }
        }
      });
      WebWindowShell::run();
      signals.request_quit();
      watcher.join();
    }
    [pool drain];
  }

 private:
  std::string page_url_;
};

}  // namespace
}  // namespace brisel::platform

namespace brisel::desktop {

// macOS always has its display.
std::unique_ptr<WindowShell> open_window_shell() {
  [NSApplication sharedApplication];
  return std::make_unique<platform::MacWindowShell>();
}

// The window runs inside the program here: no process of its own.
int window_process_main(std::string_view /*release_ms*/) {
  return 2;
}

}  // namespace brisel::desktop
