// Linux: the power daemon's OnBattery and the network manager's Metered
// properties on the system bus (GDBus), read when their service appears and
// followed through its PropertiesChanged signals.
//
// A property is taken only from the unique name that owns the service's
// well-known name at that moment: the bus tells us the owner (and each change
// of it), a read is addressed to that unique name, and a signal or a reply
// from any other sender is dropped, whatever names it claims. When the owner
// goes, the fact falls back to its default (not on battery, not metered).
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "host/power_watch.hpp"
#include "platform/linux/system_bus_linux.hpp"

namespace brisel::host {
namespace {

constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// One boolean fact from one property of one service.
struct Source {
  const char* name;       // the well-known bus name
  const char* path;       // the object
  const char* interface;  // the property's interface
  const char* property;
  bool (*read)(GVariant* value);  // the property's value (its own type) -> the fact
};

bool read_on_battery(GVariant* v) {
  return g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v) != FALSE;
}

bool read_metered(GVariant* v) {
  return g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32) &&
         metered_from_network_manager(g_variant_get_uint32(v));
}

constexpr Source kUPower{"org.freedesktop.UPower", "/org/freedesktop/UPower",
                         "org.freedesktop.UPower", "OnBattery", read_on_battery};
constexpr Source kNetworkManager{"org.freedesktop.NetworkManager",
                                 "/org/freedesktop/NetworkManager",
                                 "org.freedesktop.NetworkManager", "Metered", read_metered};

class LinuxPowerWatch;

// Follows one source; lives on the watch's thread, and every callback runs
// there.
class Follower {
 public:
  Follower(LinuxPowerWatch& watch, const Source& source) : watch_(watch), source_(source) {}
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  void start(GDBusConnection* bus, GCancellable* cancel);
  void stop();
  bool value() const { return value_; }
  // The first answer is in: the name has no owner, or its owner's value
  // was read (or could not be).
  bool settled() const { return settled_; }
  int reads_in_flight() const { return reads_; }

 private:
  struct Read {
    Follower* self;
    std::string owner;  // whom it was asked of
  };

  static void on_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self);
  static void on_vanished(GDBusConnection*, const gchar*, gpointer self);
  static void on_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                         const gchar*, GVariant* params, gpointer self);
  static void on_read(GObject* bus, GAsyncResult* result, gpointer read);

  void read_now();
  void set(bool value);

  LinuxPowerWatch& watch_;
  const Source& source_;
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancel_ = nullptr;
  guint name_watch_ = 0;
  guint subscription_ = 0;
  std::string owner_;  // the unique name owning source_.name; empty: none
  bool value_ = false;
  bool settled_ = false;
  int reads_ = 0;
};

class LinuxPowerWatch final : public PowerWatch {
 public:
  LinuxPowerWatch(std::function<void(PowerFacts)> on_change, Duration first_read)
      : on_change_(std::move(on_change)), cancel_(g_cancellable_new()) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, first_read, [this] { return first_read_done_; });
  }
  ~LinuxPowerWatch() override {
    bus_thread_.stop();
    g_object_unref(cancel_);
  }
  LinuxPowerWatch(const LinuxPowerWatch&) = delete;
  LinuxPowerWatch& operator=(const LinuxPowerWatch&) = delete;

  PowerFacts facts() const override {
    std::lock_guard lock(mu_);
    return reported_;
  }

  // A follower's value or its settling changed: tells what is new.
  void update() {
    const PowerFacts now{battery_.value(), metered_.value()};
    bool changed = false;
    bool first = false;
    {
      std::lock_guard lock(mu_);
      changed = now != reported_;
      reported_ = now;
      if (!first_read_done_ && battery_.settled() && metered_.settled()) {
        first_read_done_ = true;
        first = true;
      }
    }
    // Told before the constructor returns, for the first read.
    if (changed) on_change_(now);
    if (first) cv_.notify_all();
  }

 private:
  // On the bus thread.
  void serve(GDBusConnection* bus) {
    if (bus == nullptr) {
      // No system bus: nothing to wait for, nothing will change.
      {
        std::lock_guard lock(mu_);
        first_read_done_ = true;
      }
      cv_.notify_all();
      return;
    }
    battery_.start(bus, cancel_);
    metered_.start(bus, cancel_);
    bus_thread_.run();
    battery_.stop();
    metered_.stop();
    // Reads still on their way end cancelled; their callbacks run here,
    // where their followers still live.
    g_cancellable_cancel(cancel_);
    while (battery_.reads_in_flight() + metered_.reads_in_flight() > 0) bus_thread_.iterate();
  }

  std::function<void(PowerFacts)> on_change_;
  GCancellable* cancel_;
  Follower battery_{*this, kUPower};
  Follower metered_{*this, kNetworkManager};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  PowerFacts reported_;  // guarded by mu_
  bool first_read_done_ = false;
  // Last: it starts once the rest exists.
  platform::SystemBusThread bus_thread_{[this](GDBusConnection* bus) { serve(bus); }};
};

void Follower::start(GDBusConnection* bus, GCancellable* cancel) {
  bus_ = bus;
  cancel_ = cancel;
  // Every sender's signal is let in and checked on arrival against the owner
  // we know of: a filter by the well-known name would leave the check to
  // the bus library's version (older ones let a signal sent to us directly
  // through from anyone).
  subscription_ = g_dbus_connection_signal_subscribe(
      bus, nullptr, kPropertiesInterface, "PropertiesChanged", source_.path, source_.interface,
      G_DBUS_SIGNAL_FLAGS_NONE, &Follower::on_changed, this, nullptr);
  name_watch_ =
      g_bus_watch_name_on_connection(bus, source_.name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     &Follower::on_appeared, &Follower::on_vanished, this, nullptr);
}

void Follower::stop() {
  if (name_watch_ != 0) g_bus_unwatch_name(name_watch_);
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  name_watch_ = 0;
  subscription_ = 0;
}

void Follower::on_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
  auto* f = static_cast<Follower*>(self);
  f->owner_ = owner != nullptr ? owner : "";
  f->read_now();
}

void Follower::on_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* f = static_cast<Follower*>(self);
  f->owner_.clear();
  f->settled_ = true;
  f->set(false);
}

void Follower::on_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar*, GVariant* params, gpointer self) {
  auto* f = static_cast<Follower*>(self);
  if (f->owner_.empty() || sender == nullptr || f->owner_ != sender) return;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  const gchar* interface = nullptr;
  GVariant* changed = nullptr;
  const gchar** invalidated = nullptr;
  g_variant_get(params, "(&s@a{sv}^a&s)", &interface, &changed, &invalidated);
  if (g_strcmp0(interface, f->source_.interface) == 0) {
    if (GVariant* v = g_variant_lookup_value(changed, f->source_.property, nullptr)) {
      f->set(f->source_.read(v));
      g_variant_unref(v);
    } else if (invalidated != nullptr && g_strv_contains(invalidated, f->source_.property)) {
      f->read_now();  // changed without its value: ask for it
    }
  }
  g_variant_unref(changed);
  g_free(static_cast<gpointer>(invalidated));
}

void Follower::read_now() {
  ++reads_;
  g_dbus_connection_call(bus_, owner_.c_str(), source_.path, kPropertiesInterface, "Get",
                         g_variant_new("(ss)", source_.interface, source_.property),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
                         &Follower::on_read, new Read{this, owner_});
}

void Follower::on_read(GObject* bus, GAsyncResult* result, gpointer read) {
  const std::unique_ptr<Read> r(static_cast<Read*>(read));
  Follower* f = r->self;
  --f->reads_;
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(bus), result, &error);
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_clear_error(&error);
  if (cancelled) {
    if (reply != nullptr) g_variant_unref(reply);
    return;
  }
  // The answer of an owner that has gone since (or one that never owned the
  // name) says nothing of the service now.
  if (r->owner == f->owner_) {
    bool value = false;  // a service that cannot tell counts as the default
    if (reply != nullptr) {
      GVariant* v = nullptr;
      g_variant_get(reply, "(v)", &v);
      value = f->source_.read(v);
      g_variant_unref(v);
    }
    f->settled_ = true;
    f->set(value);
  }
  if (reply != nullptr) g_variant_unref(reply);
}

void Follower::set(bool value) {
  value_ = value;
  watch_.update();
}

}  // namespace

std::unique_ptr<PowerWatch> watch_power(std::function<void(PowerFacts)> on_change,
                                        Duration first_read) {
  return std::make_unique<LinuxPowerWatch>(std::move(on_change), first_read);
}

}  // namespace brisel::host
