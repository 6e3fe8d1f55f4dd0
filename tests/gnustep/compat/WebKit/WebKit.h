// A stand-in for WebKit's view (GNUstep has no WebKit): an empty view that
// records the requests it is asked to load and keeps its UI delegate.
#import <AppKit/AppKit.h>

@class WKWebView;

@interface WKFrameInfo : NSObject
@end

@protocol WKUIDelegate <NSObject>
@optional
- (void)webView:(WKWebView*)webView
    runJavaScriptConfirmPanelWithMessage:(NSString*)message
                        initiatedByFrame:(WKFrameInfo*)frame
                       completionHandler:(void (^)(BOOL result))completionHandler;
- (void)webView:(WKWebView*)webView
    runJavaScriptAlertPanelWithMessage:(NSString*)message
                      initiatedByFrame:(WKFrameInfo*)frame
                     completionHandler:(void (^)(void))completionHandler;
@end

@interface WKWebViewConfiguration : NSObject
@end

@interface WKWebView : NSView {
  id uiDelegate_;
  NSURL* url_;
  NSUInteger loads_;
}
- (id)initWithFrame:(NSRect)frame configuration:(WKWebViewConfiguration*)configuration;
- (void)setUIDelegate:(id)delegate;
- (id)UIDelegate;
- (id)loadRequest:(NSURLRequest*)request;
- (NSURL*)URL;
// The stand-in's own: how many loads it was asked for.
- (NSUInteger)loadCount;
@end
