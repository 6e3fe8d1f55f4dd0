// The threads the loopback server runs its handlers on.
//
// A job goes to a thread that waits for work; when every thread that waits
// already has a job coming to it, a new thread starts (up to 64), so a job
// never waits behind a slow one while another thread could take it. Beyond
// 64 jobs queue. A thread that found no work for 30 s ends.
//
// Threading: `submit` and `join` may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brisel::control {

class HandlerThreads {
 public:
  // Starts a thread running its argument; throws std::system_error when the
  // system has no thread to give.
  using Starter = std::function<std::thread(std::function<void()>)>;

  HandlerThreads();
  // With `start` instead of a plain std::thread (tests make it fail).
  explicit HandlerThreads(Starter start);
  ~HandlerThreads();
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // Hands `job` to a thread. False when no thread runs and none could be
  // started: the job is dropped, never run. With threads running, a job no
  // new thread could be started for waits for one of them.
  bool submit(std::function<void()> job);

  // Runs every job already submitted, then ends every thread.
  void join();

  // Threads running now (tests).
  std::size_t threads() const;

 private:
  void work();

  Starter start_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> ended_;  // threads that ended, to be joined
  std::size_t live_ = 0;
  std::size_t waiting_ = 0;  // threads inside the wait for work
  bool closing_ = false;
};

}  // namespace brisel::control
