// Jobs posted to a GLib main loop from another thread, before the loop runs
// and while it runs: each runs inside the loop, on its thread, in order, and
// a quit posted before the loop started ends it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/linux/main_loop_jobs.hpp"

namespace brisel::platform {
namespace {

class MainLoop : public ::testing::Test {
 protected:
  ~MainLoop() override {
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  // Runs the loop on this thread; false when it had to be ended by the
  // watchdog (a quit job that never ended it).
  bool run() {
    bool watchdog = false;
    GSource* limit = g_timeout_source_new_seconds(10);
    struct Stop {
      GMainLoop* loop;
      bool* fired;
    } stop{loop_, &watchdog};
    g_source_set_callback(
        limit,
        [](gpointer p) -> gboolean {
          auto* s = static_cast<Stop*>(p);
          *s->fired = true;
          g_main_loop_quit(s->loop);
          return G_SOURCE_REMOVE;
        },
        &stop, nullptr);
    g_source_attach(limit, context_);
    g_main_loop_run(loop_);
    g_source_destroy(limit);
    g_source_unref(limit);
    return !watchdog;
  }
  // A job that notes its name and the thread it ran on.
  std::function<void()> note(const std::string& name) {
    return [this, name] {
      ran_.push_back(name);
      threads_.push_back(std::this_thread::get_id());
    };
  }

  // The main context, which is every thread's own unless it pushed another:
  // the one the window's loop runs.
  GMainContext* context_ = g_main_context_ref(g_main_context_default());
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  std::vector<std::string> ran_;
  std::vector<std::thread::id> threads_;
};

TEST_F(MainLoop, JobsPostedBeforeTheLoopRunsWaitForItAndQuitEndsIt) {
  MainLoopJobs jobs(context_);
  std::thread([&] {
    jobs.post(note("show"));
    jobs.post(note("second"));
    jobs.post([this] {
      ran_.push_back("quit");
      g_main_loop_quit(loop_);
    });
  }).join();
  EXPECT_TRUE(ran_.empty()) << "nothing runs on the thread that posts";
  EXPECT_TRUE(run()) << "the quit posted before the loop ran was lost";
  EXPECT_EQ(ran_, (std::vector<std::string>{"show", "second", "quit"}));
  for (std::thread::id t : threads_) EXPECT_EQ(t, std::this_thread::get_id());
}

TEST_F(MainLoop, JobsPostedWhileTheLoopRunsAndByJobsKeepTheirOrder) {
  MainLoopJobs jobs(context_);
  std::thread poster;
  jobs.post([&] {
    // From another thread while the loop runs, and from a job itself.
    poster = std::thread([&] {
      for (int i = 0; i < 100; ++i) jobs.post(note(std::to_string(i)));
      jobs.post([&] { jobs.post([this] { g_main_loop_quit(loop_); }); });
    });
  });
  EXPECT_TRUE(run());
  poster.join();
  ASSERT_EQ(ran_.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran_[i], std::to_string(i));
  for (std::thread::id t : threads_) EXPECT_EQ(t, std::this_thread::get_id());
}

TEST_F(MainLoop, JobsNotRunAreDroppedWithTheQueue) {
  {
    MainLoopJobs jobs(context_);
    jobs.post(note("never"));
  }
  while (g_main_context_iteration(context_, FALSE) != FALSE) {
  }
  EXPECT_TRUE(ran_.empty());
}

}  // namespace
}  // namespace brisel::platform
