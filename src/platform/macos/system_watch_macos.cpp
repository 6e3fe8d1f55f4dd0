// macOS: network changes from the system's reachability notifications for
// the default route, waking from the power management's notifications. Both
// are delivered on a run loop of a thread of our own.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOMessage.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#include <SystemConfiguration/SystemConfiguration.h>
#include <netinet/in.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "host/system_watch.hpp"

namespace brisel::host {
namespace {

// One thread owns everything here: run() registers both sources on that thread's run loop, serves
// them, and takes them down again, so the two static callbacks run on it and never at the same
// time. The constructor and destructor only start, stop and join it.
class MacSystemWatch final : public SystemWatch {
 public:
  explicit MacSystemWatch(std::function<void(SystemEvent)> on_event)
      : on_event_(std::move(on_event)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    // Returns only once run() has tried both registrations and published its loop, so the
    // destructor finds run_loop_ set unless the loop has already ended.
    cv_.wait(lock, [this] { return started_; });
  }
  ~MacSystemWatch() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (run_loop_ != nullptr) CFRunLoopStop(run_loop_);
    }
    // Joining before the members go away keeps a callback from using a dead watch. So on_event_
    // must not destroy the watch: the thread would be joining itself.
    thread_.join();
  }
  MacSystemWatch(const MacSystemWatch&) = delete;
  MacSystemWatch& operator=(const MacSystemWatch&) = delete;

 private:
  // Reachability of the default route (0.0.0.0) changes whenever addresses,
  // interfaces or the route itself do.
  static void on_reachability(SCNetworkReachabilityRef, SCNetworkReachabilityFlags, void* self) {
    static_cast<MacSystemWatch*>(self)->on_event_(SystemEvent::kNetworkChanged);
  }

  static void on_power(void* self, io_service_t, natural_t message, void* argument) {
    auto* watch = static_cast<MacSystemWatch*>(self);
    switch (message) {
      case kIOMessageCanSystemSleep:
      case kIOMessageSystemWillSleep:
        // Sleep is not ours to hold up.
        IOAllowPowerChange(watch->root_port_, reinterpret_cast<intptr_t>(argument));
        break;
      case kIOMessageSystemHasPoweredOn:
        // Unlike the two sleep messages, this one needs no answer.
        watch->on_event_(SystemEvent::kWoke);
        break;
      default:
        break;
    }
  }

  void run() {
    CFRunLoopRef loop = CFRunLoopGetCurrent();

    sockaddr_in any{};
    any.sin_len = sizeof any;
    any.sin_family = AF_INET;
    SCNetworkReachabilityRef reach = SCNetworkReachabilityCreateWithAddress(
        kCFAllocatorDefault, reinterpret_cast<sockaddr*>(&any));
    if (reach != nullptr) {
      // The null retain and release leave `this` unowned by the reachability object; the teardown
      // below and the join cover its lifetime.
      SCNetworkReachabilityContext ctx{0, this, nullptr, nullptr, nullptr};
      if (SCNetworkReachabilitySetCallback(reach, &MacSystemWatch::on_reachability, &ctx)) {
        SCNetworkReachabilityScheduleWithRunLoop(reach, loop, kCFRunLoopDefaultMode);
      }
    }

    IONotificationPortRef power_port = nullptr;
    io_object_t power_notifier = 0;
    root_port_ =
        IORegisterForSystemPower(this, &power_port, &MacSystemWatch::on_power, &power_notifier);
    // A failed registration is not fatal: that kind of event is simply not reported, and the other
    // still is.
    if (root_port_ != 0) {
      CFRunLoopAddSource(loop, IONotificationPortGetRunLoopSource(power_port),
                         kCFRunLoopDefaultMode);
    }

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
      // The loop belongs to this thread, so the pointer must not outlive it; null tells the
      // destructor there is nothing to stop.
      run_loop_ = nullptr;
    }

    if (root_port_ != 0) {
      // The source belongs to the port, so it leaves the loop first and the port is destroyed
      // last.
      CFRunLoopRemoveSource(loop, IONotificationPortGetRunLoopSource(power_port),
                            kCFRunLoopDefaultMode);
      IODeregisterForSystemPower(&power_notifier);
      IOServiceClose(root_port_);
      IONotificationPortDestroy(power_port);
    }
    if (reach != nullptr) {
      SCNetworkReachabilityUnscheduleFromRunLoop(reach, loop, kCFRunLoopDefaultMode);
      SCNetworkReachabilitySetCallback(reach, nullptr, nullptr);
      CFRelease(reach);
    }
  }

  std::function<void(SystemEvent)> on_event_;
  // Written by run() before the loop starts and read on the same thread, so it needs no lock.
  io_connect_t root_port_ = 0;
  // Guards run_loop_, started_ and stopping_.
  std::mutex mu_;
  std::condition_variable cv_;
  CFRunLoopRef run_loop_ = nullptr;
  bool started_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SystemWatch> watch_system(std::function<void(SystemEvent)> on_event) {
  return std::make_unique<MacSystemWatch>(std::move(on_event));
}

}  // namespace brisel::host
