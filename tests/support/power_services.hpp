// Stand-ins for the power daemon and the network manager on a private
// message bus: a service owning its well-known name, with the one property
// the node reads (OnBattery, Metered), answering Get and telling changes by
// PropertiesChanged; and such a signal sent by any client, as a forger would.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace brisel::test {

struct Service {
  const char* name;
  const char* path;
  const char* interface;
  const char* property;
  const char* type;  // "b" or "u"
};
inline const Service kUPower{"org.freedesktop.UPower", "/org/freedesktop/UPower",
                             "org.freedesktop.UPower", "OnBattery", "b"};
inline const Service kNetworkManager{"org.freedesktop.NetworkManager",
                                     "/org/freedesktop/NetworkManager",
                                     "org.freedesktop.NetworkManager", "Metered", "u"};

inline void emit_changed(GDBusConnection* c, const Service& s, GVariant* value,
                         const char* to = nullptr) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", s.property, value);
  const gchar* none[] = {nullptr};
  g_dbus_connection_emit_signal(c, to, s.path, "org.freedesktop.DBus.Properties",
                                "PropertiesChanged",
                                g_variant_new("(sa{sv}^as)", s.interface, &changed, none), nullptr);
  g_dbus_connection_flush_sync(c, nullptr, nullptr);
}

// A stand-in service: one object with one property, answering Get on a main
// loop of its own, and telling each change by PropertiesChanged once it owns
// its name.
class StandIn {
 public:
  // On the bus at `address`, holding `value`; it takes its name with own().
  StandIn(std::string address, const Service& s, GVariant* value)
      : address_(std::move(address)),
        s_(s),
        value_(g_variant_ref_sink(value)),
        context_(g_main_context_new()) {
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~StandIn() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_variant_unref(value_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  GDBusConnection* connection() const { return c_; }

  void own() { name_call("RequestName", g_variant_new("(su)", s_.name, 4U)); }
  void release() { name_call("ReleaseName", g_variant_new("(s)", s_.name)); }
  // A new value, told to the bus.
  void set(GVariant* value) {
    g_variant_ref_sink(value);
    {
      std::lock_guard lock(mu_);
      g_variant_unref(value_);
      value_ = value;
    }
    emit_changed(c_, s_, value);
  }
  // A new value, told only as "changed, read it again".
  void set_invalidated(GVariant* value) {
    g_variant_ref_sink(value);
    {
      std::lock_guard lock(mu_);
      g_variant_unref(value_);
      value_ = value;
    }
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    const gchar* names[] = {s_.property, nullptr};
    g_dbus_connection_emit_signal(
        c_, nullptr, s_.path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}^as)", s_.interface, &changed, names), nullptr);
    g_dbus_connection_flush_sync(c_, nullptr, nullptr);
  }

 private:
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GError**, gpointer self) {
    auto* s = static_cast<StandIn*>(self);
    std::lock_guard lock(s->mu_);
    return g_variant_ref(s->value_);
  }

  void run() {
    g_main_context_push_thread_default(context_);
    c_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    const std::string xml = std::string("<node><interface name='") + s_.interface +
                            "'><property name='" + s_.property + "' type='" + s_.type +
                            "' access='read'/></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    static const GDBusInterfaceVTable kVTable{nullptr, &StandIn::get_property, nullptr, {}};
    const guint id = g_dbus_connection_register_object(c_, s_.path, info->interfaces[0], &kVTable,
                                                       this, nullptr, nullptr);
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(c_, id);
    g_dbus_node_info_unref(info);
    g_dbus_connection_close_sync(c_, nullptr, nullptr);
    g_object_unref(c_);
    g_main_context_pop_thread_default(context_);
  }

  void name_call(const char* method, GVariant* args) {
    GVariant* r = g_dbus_connection_call_sync(c_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
  }

  const std::string address_;
  const Service& s_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  GVariant* value_;
  GMainContext* context_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* c_ = nullptr;
  std::thread thread_;
};

}  // namespace brisel::test
