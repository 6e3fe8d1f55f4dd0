/*
 * Gives bus callbacks a thread and main context of their own. The constructor makes the context
 * and loop, then starts the thread, which connects, hands the connection to `serve` and closes it
 * afterwards. stop() posts a quit to that context and joins.
 */
#include "platform/linux/system_bus_linux.hpp"

#include <utility>

namespace brisel::platform {
namespace {

GDBusConnection* connect_system_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  g_clear_error(&error);
  return bus;
}

}  // namespace

SystemBusThread::SystemBusThread(std::function<void(GDBusConnection*)> serve)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([this, serve = std::move(serve)] {
    // Comes before connecting and subscribing: GDBus delivers signals and replies to the context
    // that is the thread's default when they are asked for.
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = connect_system_bus();
    serve(bus);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
  });
}

SystemBusThread::~SystemBusThread() {
  stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void SystemBusThread::run() {
  g_main_loop_run(loop_);
}

void SystemBusThread::iterate() {
  // TRUE blocks until a source is ready, so call it only while something is still pending.
  g_main_context_iteration(context_, TRUE);
}

void SystemBusThread::stop() {
  // After the join the thread is no longer joinable, so the destructor's call returns here if the
  // owner already stopped it.
  if (!thread_.joinable()) return;
  // Asked on the loop's own context: safe from any thread, and a quit that
  // comes before the loop runs is not lost.
  g_main_context_invoke(
      context_,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
}

}  // namespace brisel::platform
