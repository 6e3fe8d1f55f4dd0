// macOS: the providing power source from the power sources API (notified on
// a run loop of a thread of our own) and the network path's expensive and
// constrained flags from the Network framework's path monitor (on a serial
// queue of our own). This file only gathers the raw values; what they mean
// is decided in host/power_watch.cpp.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/ps/IOPowerSources.h>
#include <Network/Network.h>
#include <dispatch/dispatch.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "host/power_watch.hpp"

namespace brisel::host {
namespace {

// The providing power source's type ("AC Power", "Battery Power", "UPS
// Power"), or an empty string when it cannot be read.
std::string providing_power_source() {
  std::string out;
  CFTypeRef info = IOPSCopyPowerSourcesInfo();
  if (info == nullptr) return out;
  if (CFStringRef type = IOPSGetProvidingPowerSourceType(info)) {
    char buf[64] = {};
    if (CFStringGetCString(type, buf, sizeof buf, kCFStringEncodingUTF8)) out = buf;
  }
  CFRelease(info);
  return out;
}

class MacPowerWatch final : public PowerWatch {
 public:
  MacPowerWatch(std::function<void(PowerFacts)> on_change, Duration first_read)
      : on_change_(std::move(on_change)),
        queue_(dispatch_queue_create("brisel.power-watch", DISPATCH_QUEUE_SERIAL)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return started_; });
    // The path monitor answers on its queue soon after it starts.
    cv_.wait_for(lock, first_read, [this] { return path_known_; });
  }
  ~MacPowerWatch() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (run_loop_ != nullptr) CFRunLoopStop(run_loop_);
    }
    thread_.join();
    if (monitor_ != nullptr) {
      nw_path_monitor_cancel(monitor_);
      // Whatever the queue still holds runs before this returns.
      dispatch_sync(queue_, ^{
                    });
      nw_release(monitor_);
    }
    dispatch_release(queue_);
  }
  MacPowerWatch(const MacPowerWatch&) = delete;
  MacPowerWatch& operator=(const MacPowerWatch&) = delete;

  PowerFacts facts() const override {
    std::lock_guard lock(mu_);
    return reported_;
  }

 private:
  static void on_power_source(void* self) {
    auto* watch = static_cast<MacPowerWatch*>(self);
    watch->set_battery(on_battery_from_power_source(providing_power_source()));
  }

  void set_battery(bool on) {
    PowerFacts now;
    {
      std::lock_guard lock(mu_);
      battery_ = on;
      now = {battery_, metered_};
    }
    report(now);
  }

  void set_path(bool expensive, bool constrained) {
    PowerFacts now;
    {
      std::lock_guard lock(mu_);
      metered_ = metered_from_path(expensive, constrained);
      path_known_ = true;
      now = {battery_, metered_};
    }
    cv_.notify_all();
    report(now);
  }

  // Calls on_change_ with `now` when it differs from what was last told;
  // one caller at a time.
  void report(const PowerFacts& now) {
    std::lock_guard serial(report_mu_);
    {
      std::lock_guard lock(mu_);
      if (now == reported_) return;
      reported_ = now;
    }
    on_change_(now);
  }

  void run() {
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    CFRunLoopSourceRef power = IOPSNotificationCreateRunLoopSource(&on_power_source, this);
    if (power != nullptr) CFRunLoopAddSource(loop, power, kCFRunLoopDefaultMode);
    set_battery(on_battery_from_power_source(providing_power_source()));

    monitor_ = nw_path_monitor_create();
    nw_path_monitor_set_queue(monitor_, queue_);
    nw_path_monitor_set_update_handler(monitor_, ^(nw_path_t path) {
      set_path(nw_path_is_expensive(path), nw_path_is_constrained(path));
    });
    nw_path_monitor_start(monitor_);

    bool stop = false;
    {
      std::lock_guard lock(mu_);
      run_loop_ = loop;
      started_ = true;
      stop = stopping_;
    }
    cv_.notify_all();
    if (!stop) CFRunLoopRun();
    {
      std::lock_guard lock(mu_);
      run_loop_ = nullptr;
    }
    if (power != nullptr) {
      CFRunLoopRemoveSource(loop, power, kCFRunLoopDefaultMode);
      CFRelease(power);
    }
  }

  std::function<void(PowerFacts)> on_change_;
  dispatch_queue_t queue_;
  nw_path_monitor_t monitor_ = nullptr;
  mutable std::mutex mu_;
  std::mutex report_mu_;  // before mu_
  std::condition_variable cv_;
  CFRunLoopRef run_loop_ = nullptr;
  bool started_ = false;
  bool stopping_ = false;
  bool battery_ = false;
  bool metered_ = false;
  bool path_known_ = false;
  PowerFacts reported_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PowerWatch> watch_power(std::function<void(PowerFacts)> on_change,
                                        Duration first_read) {
  return std::make_unique<MacPowerWatch>(std::move(on_change), first_read);
}

}  // namespace brisel::host
