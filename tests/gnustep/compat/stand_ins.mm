// The stand-ins' code: the main queue on GNUstep's run loop, and the view.
#import <AppKit/AppKit.h>
#include <Block.h>
#import <WebKit/WebKit.h>
#include <dispatch/dispatch.h>

#include <deque>
#include <mutex>

namespace {

std::mutex queue_mu;
std::deque<dispatch_block_t> queue;  // copied blocks, oldest first

}  // namespace

// Each queued job asks the main thread for one run of the oldest job, so jobs
// run in the order they were queued whichever way GNUstep delivers the asks.
@interface BriselMainQueue : NSObject
+ (void)runOne;
@end
@implementation BriselMainQueue
+ (void)runOne {
  dispatch_block_t job = nullptr;
  {
    std::lock_guard<std::mutex> lock(queue_mu);
    if (queue.empty()) return;
    job = queue.front();
    queue.pop_front();
  }
  job();
  Block_release(job);
}
@end

extern "C" dispatch_queue_t dispatch_get_main_queue(void) {
  static int main_queue;
  return reinterpret_cast<dispatch_queue_t>(&main_queue);
}

extern "C" void dispatch_async(dispatch_queue_t /*queue*/, dispatch_block_t block) {
  {
    std::lock_guard<std::mutex> lock(queue_mu);
    queue.push_back(Block_copy(block));
  }
  [BriselMainQueue performSelectorOnMainThread:@selector(runOne) withObject:nil waitUntilDone:NO];
}

@implementation WKFrameInfo
@end

@implementation WKWebViewConfiguration
@end

@implementation WKWebView
- (id)initWithFrame:(NSRect)frame configuration:(WKWebViewConfiguration*)configuration {
  return [super initWithFrame:frame];
}
- (void)dealloc {
  [url_ release];
  [super dealloc];
}
- (void)setUIDelegate:(id)delegate {
  uiDelegate_ = delegate;
}
- (id)UIDelegate {
  return uiDelegate_;
}
- (id)loadRequest:(NSURLRequest*)request {
  [url_ release];
  url_ = [[request URL] retain];
  ++loads_;
  return nil;
}
- (NSURL*)URL {
  return url_;
}
- (NSUInteger)loadCount {
  return loads_;
}
@end
