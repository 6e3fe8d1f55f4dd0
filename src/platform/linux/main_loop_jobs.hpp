// Jobs for a GLib main loop, posted from any thread: each runs inside the
// loop, on the thread that runs it, in the order posted, once the loop runs
// (a job posted before the loop starts waits for it). Never on the poster's
// thread: g_main_context_invoke() runs a job at once on the calling thread
// when the context is that thread's own (the main context is, for every
// thread that pushed no other) and nobody owns it yet, as before the loop
// starts: then the job runs on the wrong thread, and a "quit the loop" that
// runs before the loop is lost.
//
// One source on the context drains the queue; destroying the queue (on the
// loop's thread, once the loop has ended) drops the jobs not run.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace brisel::platform {

class MainLoopJobs {
 public:
  // `context`: null for the default (main) context.
  explicit MainLoopJobs(GMainContext* context = nullptr)
      : context_(g_main_context_ref(context != nullptr ? context : g_main_context_default())) {}
  ~MainLoopJobs() {
    {
      std::lock_guard lock(mu_);
      jobs_.clear();
      if (source_ != nullptr) {
        g_source_destroy(source_);
        g_source_unref(source_);
        source_ = nullptr;
      }
    }
    g_main_context_unref(context_);
  }
  MainLoopJobs(const MainLoopJobs&) = delete;
  MainLoopJobs& operator=(const MainLoopJobs&) = delete;

  void post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (source_ != nullptr) return;
    source_ = g_idle_source_new();
    g_source_set_priority(source_, G_PRIORITY_DEFAULT);
    g_source_set_callback(source_, &MainLoopJobs::drain, this, nullptr);
    // Attaching wakes the context's loop.
    g_source_attach(source_, context_);
  }

 private:
  static gboolean drain(gpointer self) {
    auto& q = *static_cast<MainLoopJobs*>(self);
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(q.mu_);
        if (q.jobs_.empty()) {
          // The next post attaches a new source.
          g_source_unref(q.source_);
          q.source_ = nullptr;
          return G_SOURCE_REMOVE;
        }
        job = std::move(q.jobs_.front());
        q.jobs_.pop_front();
      }
      job();
    }
  }

  GMainContext* context_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  GSource* source_ = nullptr;  // attached while jobs wait
};

}  // namespace brisel::platform
