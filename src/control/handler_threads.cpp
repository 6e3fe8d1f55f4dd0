#include "control/handler_threads.hpp"

#include <chrono>
#include <system_error>
#include <utility>

namespace brisel::control {

namespace {

constexpr std::size_t kMaxThreads = 64;
// A thread that found no work for this long ends.
constexpr auto kIdle = std::chrono::seconds(30);

}  // namespace

HandlerThreads::HandlerThreads()
    : HandlerThreads([](std::function<void()> run) { return std::thread(std::move(run)); }) {}

HandlerThreads::HandlerThreads(Starter start) : start_(std::move(start)) {
  threads_.reserve(kMaxThreads);
}

HandlerThreads::~HandlerThreads() {
  join();
}

bool HandlerThreads::submit(std::function<void()> job) {
  std::vector<std::thread> ended;
  bool taken = true;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // Every thread inside the wait takes one queued job; a notified thread
    // stays counted there until it runs, so the jobs beyond their number get
    // threads of their own.
    if (jobs_.size() > waiting_ && live_ < kMaxThreads) {
      try {
        threads_.push_back(start_([this] { work(); }));
        ++live_;
      } catch (const std::system_error&) {
        // No thread to give: a running thread takes the job later, or
        // nobody does.
        if (live_ == 0) {
          jobs_.pop_back();
          taken = false;
        }
      }
    }
    cv_.notify_one();
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
  return taken;
}

void HandlerThreads::join() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    cv_.notify_all();
    // Threads that end meanwhile move themselves to ended_.
    cv_.wait(lock, [this] { return live_ == 0; });
    threads.swap(threads_);
    for (auto& t : ended_) threads.push_back(std::move(t));
    ended_.clear();
  }
  for (auto& t : threads) t.join();
}

std::size_t HandlerThreads::threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

void HandlerThreads::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_;
    const bool woken = cv_.wait_for(lock, kIdle, [this] { return !jobs_.empty() || closing_; });
    --waiting_;
    if (jobs_.empty() && (closing_ || !woken)) break;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the thread waits again
    lock.lock();
  }
  // Hand this thread's handle to whoever submits or joins next.
  const auto self = std::this_thread::get_id();
  for (auto it = threads_.begin(); it != threads_.end(); ++it) {
    if (it->get_id() == self) {
      ended_.push_back(std::move(*it));
      threads_.erase(it);
      break;
    }
  }
  --live_;
  cv_.notify_all();
}

}  // namespace brisel::control
