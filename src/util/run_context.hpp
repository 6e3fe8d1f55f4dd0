// Cancellation of one run of a long-lived task (the agent's reconnect loop and
// everything it started), with hooks that cancelling calls: close a session,
// abort a connection attempt, end a wait.
//
// Single-threaded: created, cancelled and hooked on one executor. Others ask
// for cancellation by posting `cancel()` to it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace brisel {

class RunContext {
 public:
  class Hook {
   public:
    Hook() = default;
    Hook(RunContext* ctx, std::uint64_t id) : ctx_(ctx), id_(id) {}
    Hook(Hook&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)), id_(o.id_) {}
    Hook& operator=(Hook&& o) noexcept {
      if (this != &o) {
        reset();
        ctx_ = std::exchange(o.ctx_, nullptr);
        id_ = o.id_;
      }
      return *this;
    }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook() { reset(); }
    void reset() {
      if (ctx_ != nullptr) ctx_->hooks_.erase(id_);
      ctx_ = nullptr;
    }

   private:
    RunContext* ctx_ = nullptr;
    std::uint64_t id_ = 0;
  };

  bool cancelled() const { return cancelled_; }

  // Marks the run cancelled and calls every hook once. Idempotent.
  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    auto hooks = std::move(hooks_);
    hooks_.clear();
    for (auto& [id, fn] : hooks) fn();
  }

  // Calls `fn` on cancellation while the returned hook lives; at once when
  // already cancelled.
  [[nodiscard]] Hook on_cancel(std::function<void()> fn) {
    if (cancelled_) {
      fn();
      return {};
    }
    const std::uint64_t id = next_++;
    hooks_.emplace(id, std::move(fn));
    return {this, id};
  }

 private:
  bool cancelled_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> hooks_;
};

}  // namespace brisel
