// A private message bus (dbus-daemon) standing in for the system bus in
// tests: its address for DBUS_SYSTEM_BUS_ADDRESS, and connections to it.
#pragma once

#include <gio/gio.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace brisel::test {

class PrivateBus {
 public:
  // Empty address(): dbus-daemon did not start.
  PrivateBus() {
    FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    char line[512] = {};
    if (p == nullptr) return;
    if (std::fgets(line, sizeof line, p) != nullptr) address_ = line;
    if (std::fgets(line, sizeof line, p) != nullptr) pid_ = std::atoi(line);
    ::pclose(p);
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

  // A new client connection; null when it cannot be made.
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace brisel::test
