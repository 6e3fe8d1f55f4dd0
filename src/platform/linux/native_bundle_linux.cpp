#include "platform/bundle_platform.hpp"
#include "platform/linux/bundle_linux.hpp"
#include "update/download.hpp"

namespace brisel::platform {

std::unique_ptr<update::BundlePlatform> native_bundle_platform(update::ProcessRunner& runner,
                                                               const Timing& timing) {
  // A package unpacks to at most as many bytes as the largest package a
  // manifest may announce: compressed packages unpack to more than their own
  // size, but no release comes near this bound.
  return std::make_unique<LinuxBundlePlatform>(runner, BRISEL_LINUX_PLATFORM_KEY, timing,
                                               update::kMaxPackageSize);
}

}  // namespace brisel::platform
