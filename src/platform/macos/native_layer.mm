// Manual reference counting throughout (no ARC): the same source builds with
// Apple's toolchain and against GNUstep.
#import <AppKit/AppKit.h>
#include <dispatch/dispatch.h>
#include <objc/runtime.h>

#include <string>
#include <string_view>

#include "desktop/menu.hpp"
#include "platform/macos/native_layer.h"

namespace {

// The window handle: main thread only.
NSWindow* window_handle = nil;

NSString* ns_string(std::string_view text) {
  return [[[NSString alloc] initWithBytes:text.data()
                                   length:text.size()
                                 encoding:NSUTF8StringEncoding] autorelease];
}

// The show job, and what the reopen handler and brisSetup do to show.
void bring_forward() {
  if (window_handle == nil) return;
  [window_handle makeKeyAndOrderFront:nil];
  [NSApp activateIgnoringOtherApps:YES];
}

// windowShouldClose: of the window's delegate: hide, never close.
BOOL close_handler(id /*self*/, SEL /*cmd*/, id window) {
  [window orderOut:nil];
  return NO;
}

// applicationShouldHandleReopen:hasVisibleWindows: of the application's
// delegate: a Dock click or a new launch shows the window, whatever is visible.
BOOL reopen_handler(id /*self*/, SEL /*cmd*/, id /*app*/, BOOL /*has_visible*/) {
  bring_forward();
  return YES;
}

// Items without a target: each action travels the responder chain (the web
// view, the window, the application).
NSMenu* make_main_menu() {
  NSMenu* bar = [[[NSMenu alloc] init] autorelease];
  for (const brisel::desktop::Menu& m : brisel::desktop::main_menu()) {
    NSMenu* menu = m.title.empty()
                       ? [[[NSMenu alloc] init] autorelease]
                       : [[[NSMenu alloc] initWithTitle:ns_string(m.title)] autorelease];
    for (const brisel::desktop::MenuItem& item : m.items) {
      if (item.separator()) {
        [menu addItem:[NSMenuItem separatorItem]];
        continue;
      }
      NSMenuItem* entry =
          [[[NSMenuItem alloc] initWithTitle:ns_string(item.title)
                                      action:NSSelectorFromString(ns_string(item.action))
                               keyEquivalent:ns_string(std::string(1, item.key))] autorelease];
      if (item.modifier_mask != 0) [entry setKeyEquivalentModifierMask:item.modifier_mask];
      [menu addItem:entry];
    }
    NSMenuItem* top = [[[NSMenuItem alloc] init] autorelease];
    [top setSubmenu:menu];
    [bar addItem:top];
  }
  return bar;
}

}  // namespace

extern "C" void brisSetup(void* window, std::int32_t hidden) {
  // Kept for the life of the process: a job or a Dock click may still come
  // for it after the shell has let go of its window.
  if (window_handle != window) window_handle = [static_cast<NSWindow*>(window) retain];
  [NSApp setMainMenu:make_main_menu()];
  if (Class delegate = objc_lookUpClass(kBrisWindowDelegateClass)) {
    class_replaceMethod(delegate, @selector(windowShouldClose:),
                        reinterpret_cast<IMP>(close_handler), "c@:@");
  }
  if (Class delegate = objc_lookUpClass(kBrisAppDelegateClass)) {
    class_replaceMethod(delegate, @selector(applicationShouldHandleReopen:hasVisibleWindows:),
                        reinterpret_cast<IMP>(reopen_handler), "c@:@c");
  }
  if (hidden != 0) {
    [static_cast<NSWindow*>(window) orderOut:nil];
  } else {
    bring_forward();
  }
}

extern "C" void brisShowAsync(void) {
  dispatch_async(dispatch_get_main_queue(), ^{
    bring_forward();
  });
}
