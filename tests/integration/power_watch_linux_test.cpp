// The power watch against stand-ins for the power daemon and the network
// manager on a private message bus (DBUS_SYSTEM_BUS_ADDRESS pointed at it):
// their properties read at start and followed both ways, services that
// appear late or go, and signals from anyone but the names' current owners
// ignored.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/power_watch.hpp"
#include "support/eventually.hpp"
#include "support/power_services.hpp"
#include "support/private_bus.hpp"

namespace brisel::host {
namespace {

using namespace std::chrono_literals;
using test::emit_changed;
using test::eventually;
using test::kNetworkManager;
using test::kUPower;
using test::StandIn;

// The private bus stands in for the system bus for this process's clients.
class PrivateSystemBus : public test::PrivateBus {
 public:
  PrivateSystemBus() {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
};

class PowerWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start"; }

  void start_watch() {
    watch_ = watch_power(
        [this](PowerFacts f) {
          std::lock_guard lock(mu_);
          told_.push_back(f);
        },
        2s);
  }
  std::vector<PowerFacts> told() {
    std::lock_guard lock(mu_);
    return told_;
  }
  bool facts_become(PowerFacts want) {
    return eventually([&] {
      const std::vector<PowerFacts> t = told();
      return watch_->facts() == want && !t.empty() && t.back() == want;
    });
  }

  PrivateSystemBus bus_;
  std::mutex mu_;
  std::vector<PowerFacts> told_;
  std::unique_ptr<PowerWatch> watch_;
};

TEST_F(PowerWatchTest, NoServiceMeansNeitherAndNothingTold) {
  const auto t0 = std::chrono::steady_clock::now();
  start_watch();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "waited out the first read";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(watch_->facts(), PowerFacts{});
  EXPECT_TRUE(told().empty());
}

// Read at start (before the watch is returned), then followed both ways,
// by value and by invalidation.
TEST_F(PowerWatchTest, BatteryFollowedBothWays) {
  StandIn upower(bus_.address(), kUPower, g_variant_new_boolean(TRUE));
  upower.own();
  start_watch();
  EXPECT_EQ(watch_->facts(), (PowerFacts{true, false})) << "not read before the watch returned";
  upower.set(g_variant_new_boolean(FALSE));
  EXPECT_TRUE(facts_become({false, false}));
  upower.set(g_variant_new_boolean(TRUE));
  EXPECT_TRUE(facts_become({true, false}));
  upower.set_invalidated(g_variant_new_boolean(FALSE));
  EXPECT_TRUE(facts_become({false, false}));
  EXPECT_EQ(told().size(), 4U);
}

// NMMetered: yes and guessed yes are metered, the rest is not.
TEST_F(PowerWatchTest, MeteredStatesFollowed) {
  StandIn nm(bus_.address(), kNetworkManager, g_variant_new_uint32(2));
  nm.own();
  start_watch();
  EXPECT_EQ(watch_->facts(), PowerFacts{});
  const std::vector<std::pair<std::uint32_t, bool>> steps = {{1, true},  {2, false}, {3, true},
                                                             {4, false}, {1, true},  {0, false}};
  for (const auto& [nm_metered, metered] : steps) {
    SCOPED_TRACE(nm_metered);
    nm.set(g_variant_new_uint32(nm_metered));
    EXPECT_TRUE(facts_become({false, metered}));
  }
}

// A service that appears after the watch started is read; one that goes
// leaves its default; a new owner is read afresh.
TEST_F(PowerWatchTest, ServicesThatAppearLaterOrGo) {
  start_watch();
  StandIn upower(bus_.address(), kUPower, g_variant_new_boolean(TRUE));
  StandIn nm(bus_.address(), kNetworkManager, g_variant_new_uint32(1));
  upower.own();
  EXPECT_TRUE(facts_become({true, false}));
  nm.own();
  EXPECT_TRUE(facts_become({true, true}));
  upower.release();
  EXPECT_TRUE(facts_become({false, true}));
  {
    StandIn other_nm(bus_.address(), kNetworkManager, g_variant_new_uint32(4));
    nm.release();
    other_nm.own();
    EXPECT_TRUE(facts_become({false, false}));
    other_nm.set(g_variant_new_uint32(3));
    EXPECT_TRUE(facts_become({false, true}));
  }
  // Its connection closed: the name has no owner.
  EXPECT_TRUE(facts_become({false, false}));
}

// Only the names' current owners are heard: a connection that owns nothing,
// broadcasting or writing to each client directly, and a former owner, move
// nothing, and the watch still follows the real owner afterwards.
TEST_F(PowerWatchTest, OtherSendersAreIgnored) {
  StandIn upower(bus_.address(), kUPower, g_variant_new_boolean(FALSE));
  StandIn nm(bus_.address(), kNetworkManager, g_variant_new_uint32(2));
  upower.own();
  nm.own();
  start_watch();
  GDBusConnection* forger = bus_.connect();
  ASSERT_NE(forger, nullptr);
  // Every client of the bus, the watch's among them.
  GVariant* names = g_dbus_connection_call_sync(
      forger, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(names, nullptr);
  std::vector<std::string> unique;
  GVariantIter* it = nullptr;
  const gchar* name = nullptr;
  g_variant_get(names, "(as)", &it);
  while (g_variant_iter_loop(it, "&s", &name)) {
    if (name[0] == ':' && g_strcmp0(name, g_dbus_connection_get_unique_name(forger)) != 0)
      unique.emplace_back(name);
  }
  g_variant_iter_free(it);
  g_variant_unref(names);
  ASSERT_GE(unique.size(), 3U);

  emit_changed(forger, kUPower, g_variant_new_boolean(TRUE));
  emit_changed(forger, kNetworkManager, g_variant_new_uint32(1));
  for (const std::string& to : unique) {
    emit_changed(forger, kUPower, g_variant_new_boolean(TRUE), to.c_str());
    emit_changed(forger, kNetworkManager, g_variant_new_uint32(1), to.c_str());
  }
  // A former owner: the power daemon's name passes to another, which says
  // "no"; the one that had it says "yes".
  StandIn new_upower(bus_.address(), kUPower, g_variant_new_boolean(FALSE));
  upower.release();
  new_upower.own();
  std::this_thread::sleep_for(100ms);
  emit_changed(upower.connection(), kUPower, g_variant_new_boolean(TRUE));
  for (const std::string& to : unique)
    emit_changed(upower.connection(), kUPower, g_variant_new_boolean(TRUE), to.c_str());

  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(watch_->facts(), PowerFacts{});
  EXPECT_TRUE(told().empty()) << "told " << told().size() << " changes";
  // The owners are still heard.
  new_upower.set(g_variant_new_boolean(TRUE));
  nm.set(g_variant_new_uint32(3));
  EXPECT_TRUE(facts_become({true, true}));
  g_object_unref(forger);
}

}  // namespace
}  // namespace brisel::host
