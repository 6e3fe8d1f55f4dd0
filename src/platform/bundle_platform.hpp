// This platform's bundle tools and process runner, for the program's
// self-update (one definition per platform: native_bundle_<os>.cpp).
#pragma once

#include <memory>

#include "update/bundle.hpp"
#include "util/timing.hpp"

namespace brisel::platform {

// The bundle tools of the platform the program is built for, running their
// commands through `runner`, which must outlive them.
std::unique_ptr<update::BundlePlatform> native_bundle_platform(update::ProcessRunner& runner,
                                                               const Timing& timing);

}  // namespace brisel::platform
