// What the watches that listen on the system bus share (GDBus): a
// connection of their own and the end of the main loop that serves it.
#pragma once

#include <gio/gio.h>

namespace brisel::platform {

// A connection of our own to the system bus (not the process's shared one):
// what it subscribes to and its main context are ours alone. Its address is
// DBUS_SYSTEM_BUS_ADDRESS when set, as for every D-Bus client. Null when
// there is no bus to reach.
GDBusConnection* connect_system_bus();

// Ends `loop`, which runs on `context`. Safe from any thread, also before
// the loop has started: it is asked on its own context.
void quit_loop(GMainContext* context, GMainLoop* loop);

}  // namespace brisel::platform
