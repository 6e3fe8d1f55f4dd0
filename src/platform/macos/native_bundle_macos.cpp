#include "platform/bundle_platform.hpp"
#include "platform/macos/bundle_macos.hpp"

namespace brisel::platform {

std::unique_ptr<update::BundlePlatform> native_bundle_platform(update::ProcessRunner& runner,
                                                               const Timing& /*timing*/) {
  return std::make_unique<MacBundlePlatform>(runner);
}

}  // namespace brisel::platform
