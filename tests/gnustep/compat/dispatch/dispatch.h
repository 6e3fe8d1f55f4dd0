// The main dispatch queue, as far as the window layer uses it: jobs queued
// from any thread run in order on the main thread, by its run loop.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct brisel_dispatch_queue* dispatch_queue_t;
typedef void (^dispatch_block_t)(void);

dispatch_queue_t dispatch_get_main_queue(void);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);

#ifdef __cplusplus
}
#endif
