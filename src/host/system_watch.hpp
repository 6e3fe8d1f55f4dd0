// Changes of the machine that call for the hub connection to be looked at
// again at once: its network changed (an address or a default route came or
// went), or it woke from sleep.
//
// Declared here, implemented by the platform layer: on Linux the kernel's
// routing messages (rtnetlink) and the login manager's PrepareForSleep signal
// on the system bus (its address from DBUS_SYSTEM_BUS_ADDRESS when set, as
// for every D-Bus client); on macOS the system's reachability and power
// notifications. Only the kernel's messages and the login manager's signals
// are taken: nothing else that speaks on those channels is heard.
//
// Threading: `on_event` runs on the watch's own threads and must not block;
// destroying the watch stops them and waits for them.
#pragma once

#include <functional>
#include <memory>

namespace brisel::host {

enum class SystemEvent {
  kNetworkChanged,
  kWoke,
};

class SystemWatch {
 public:
  virtual ~SystemWatch() = default;
};

// Starts watching. A source that cannot be watched here (no system bus) is
// left out without a word; the watch still serves the others.
std::unique_ptr<SystemWatch> watch_system(std::function<void(SystemEvent)> on_event);

}  // namespace brisel::host
