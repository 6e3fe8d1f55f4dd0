// Linux: network changes from rtnetlink, waking from the login manager's
// PrepareForSleep signal on the system bus (GDBus).
#include <gio/gio.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>

#include "host/system_watch.hpp"
#include "platform/linux/routing_changes_linux.hpp"
#include "platform/linux/system_bus_linux.hpp"

namespace brisel::host {
namespace {

// The kernel's routing messages, read on a thread of its own until stopped.
class RoutingWatch {
 public:
  explicit RoutingWatch(std::function<void(SystemEvent)> on_event)
      : on_event_(std::move(on_event)) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0 || stop_ < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups =
        RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    thread_ = std::thread([this] { run(); });
  }
  ~RoutingWatch() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    if (stop_ >= 0) ::close(stop_);
  }
  RoutingWatch(const RoutingWatch&) = delete;
  RoutingWatch& operator=(const RoutingWatch&) = delete;

 private:
  void run() {
    alignas(nlmsghdr) std::array<char, 16384> buf{};
    for (;;) {
      std::array<pollfd, 2> p{{{fd_, POLLIN, 0}, {stop_, POLLIN, 0}}};
      if (::poll(p.data(), p.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      bool changed = false;
      // Everything queued now; one event for the lot.
      for (;;) {
        sockaddr_nl from{};
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(fd_, &msg, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) {
          // Messages were lost while we were slow: something changed, and
          // what we know of the addresses may be stale.
          changes_.forget();
          changed = true;
          continue;
        }
        if (n <= 0) break;
        // Only the kernel speaks for the routing tables.
        if (from.nl_pid != 0 || (msg.msg_flags & MSG_TRUNC) != 0) continue;
        auto len = static_cast<unsigned>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
             h = NLMSG_NEXT(h, len)) {
          if (changes_.changed(*h)) changed = true;  // every message, to keep track
        }
      }
      if (changed) on_event_(SystemEvent::kNetworkChanged);
    }
  }

  std::function<void(SystemEvent)> on_event_;
  platform::RoutingChanges changes_;  // on the watch's thread
  int fd_ = -1;
  int stop_ = -1;
  std::thread thread_;
};

// The login manager's PrepareForSleep(false), sent as the machine resumes,
// on a private connection to the system bus served by a main loop of its own.
class SleepWatch {
 public:
  explicit SleepWatch(std::function<void(SystemEvent)> on_event) : on_event_(std::move(on_event)) {}

 private:
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* params, gpointer self) {
    gboolean going_to_sleep = TRUE;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    g_variant_get(params, "(b)", &going_to_sleep);
    if (!going_to_sleep) static_cast<SleepWatch*>(self)->on_event_(SystemEvent::kWoke);
  }

  // On the bus thread.
  void serve(GDBusConnection* bus) {
    if (bus == nullptr) return;
    // Named by its well-known name, the sender is checked by the bus
    // connection against whoever owns that name.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &SleepWatch::on_signal, this,
        nullptr);
    bus_thread_.run();
    g_dbus_connection_signal_unsubscribe(bus, subscription);
  }

  std::function<void(SystemEvent)> on_event_;
  // Last: it starts once the rest exists, and ends first.
  platform::SystemBusThread bus_thread_{[this](GDBusConnection* bus) { serve(bus); }};
};

class LinuxSystemWatch final : public SystemWatch {
 public:
  explicit LinuxSystemWatch(const std::function<void(SystemEvent)>& on_event)
      : routing_(on_event), sleep_(on_event) {}

 private:
  RoutingWatch routing_;
  SleepWatch sleep_;
};

}  // namespace

std::unique_ptr<SystemWatch> watch_system(std::function<void(SystemEvent)> on_event) {
  return std::make_unique<LinuxSystemWatch>(on_event);
}

}  // namespace brisel::host
