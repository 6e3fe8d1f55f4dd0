// What the platforms' raw power and network values mean: the network
// manager's metered states, the power source's type (macOS), and a network
// path's expensive and constrained flags (macOS).
#include <gtest/gtest.h>

#include "host/power_watch.hpp"

namespace brisel::host {
namespace {

TEST(PowerFacts, NetworkManagerMeteredStates) {
  struct Case {
    std::uint32_t nm;
    bool metered;
  };
  // unknown, yes, no, guessed yes, guessed no, a value not (yet) defined
  for (const Case c : {Case{0, false}, Case{1, true}, Case{2, false}, Case{3, true}, Case{4, false},
                       Case{5, false}, Case{0xFFFFFFFF, false}}) {
    EXPECT_EQ(metered_from_network_manager(c.nm), c.metered) << c.nm;
  }
}

TEST(PowerFacts, PowerSourceType) {
  EXPECT_TRUE(on_battery_from_power_source("Battery Power"));
  EXPECT_TRUE(on_battery_from_power_source("UPS Power"));
  EXPECT_FALSE(on_battery_from_power_source("AC Power"));
  EXPECT_FALSE(on_battery_from_power_source(""));
  EXPECT_FALSE(on_battery_from_power_source("battery power")) << "the names are exact";
}

TEST(PowerFacts, PathFlags) {
  EXPECT_FALSE(metered_from_path(false, false));
  EXPECT_TRUE(metered_from_path(true, false));
  EXPECT_TRUE(metered_from_path(false, true));
  EXPECT_TRUE(metered_from_path(true, true));
}

}  // namespace
}  // namespace brisel::host
