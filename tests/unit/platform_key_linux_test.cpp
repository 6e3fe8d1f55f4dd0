// The program installs the package of the machine it was built for: its
// platform key comes from the build's target, so the same tests run under an
// emulator (a cross build) see the emulated machine, and the key must match it.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

#include "platform/bundle_platform.hpp"
#include "platform/process_runner.hpp"

namespace brisel::platform {
namespace {

TEST(PlatformKey, IsTheKeyOfTheMachineItRunsOn) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  const std::string machine = u.machine;
  std::string want;
  if (machine == "x86_64") want = "linux-amd64";
  if (machine == "aarch64") want = "linux-arm64";
  if (want.empty()) GTEST_SKIP() << "no release for " << machine;
  SystemProcessRunner runner;
  const auto bundles = native_bundle_platform(runner, Timing::production());
  EXPECT_EQ(bundles->platform_key(), want);
}

}  // namespace
}  // namespace brisel::platform
