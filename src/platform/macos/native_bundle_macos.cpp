/*
 * Creates the macOS bundle platform for a given runner and provides the path swap behind its
 * exchange step.
 */
#include <stdio.h>

#include <cerrno>

#include "platform/bundle_platform.hpp"
#include "platform/macos/bundle_macos.hpp"

namespace brisel::platform {

std::unique_ptr<update::BundlePlatform> native_bundle_platform(update::ProcessRunner& runner,
                                                               const Timing& /*timing*/) {
  return std::make_unique<MacBundlePlatform>(runner, BRISEL_DARWIN_PLATFORM_KEY);
}

std::error_code exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Both paths must exist, on one volume; otherwise the call fails and errno is returned.
  if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace brisel::platform
