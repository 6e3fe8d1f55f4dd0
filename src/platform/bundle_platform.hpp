// This platform's bundle tools and process runner, for the program's
// self-update (one definition per platform: native_bundle_<os>.cpp).
#pragma once

#include <filesystem>
#include <memory>
#include <system_error>

#include "update/bundle.hpp"
#include "util/timing.hpp"

namespace brisel::platform {

// The bundle tools of the platform the program is built for, running their
// commands through `runner`, which must outlive them.
std::unique_ptr<update::BundlePlatform> native_bundle_platform(update::ProcessRunner& runner,
                                                               const Timing& timing);

// Exchanges the paths `a` and `b` in one atomic rename (both must exist, on
// one file system): Linux renameat2 RENAME_EXCHANGE, macOS renamex_np
// RENAME_SWAP. The system's error when the file system cannot (EINVAL,
// ENOTSUP, ENOSYS): the caller then falls back to plain renames.
std::error_code exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace brisel::platform
