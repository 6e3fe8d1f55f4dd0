// What the watches that listen on the system bus share (GDBus): a thread
// with a main loop of its own serving a connection of its own.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <thread>

namespace brisel::platform {

// A thread serving a private connection to the system bus (not the
// process's shared one: what it subscribes to and its main context are its
// own). The connection's address is DBUS_SYSTEM_BUS_ADDRESS when set, as for
// every D-Bus client.
//
// `serve` runs on the thread, with the thread's main context as its default,
// and gets the connection, or null when there is no bus to reach. It sets up
// what it listens to, calls run() to serve the bus until stop(), and then
// undoes what it set up; the connection is closed after it returns.
//
// Its owner keeps it as its last member (it starts once the rest exists)
// and calls stop() before tearing down what `serve` uses.
class SystemBusThread {
 public:
  explicit SystemBusThread(std::function<void(GDBusConnection*)> serve);
  ~SystemBusThread();
  SystemBusThread(const SystemBusThread&) = delete;
  SystemBusThread& operator=(const SystemBusThread&) = delete;

  // On the thread, from `serve`: serves the bus until stop().
  void run();
  // On the thread: dispatches one event of its context, waiting for it.
  void iterate();
  // Ends run() (also before it has begun) and waits for the thread. Any
  // thread but this one; once is enough, again does nothing.
  void stop();

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace brisel::platform
