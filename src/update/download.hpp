// The package download: streamed into the package file and a SHA-256 digest
// in one pass, never held whole in memory, and proved by its length and
// digest against the verified manifest's entry.
//
// Blocks the calling thread for one HTTP exchange; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <system_error>

#include "update/manifest.hpp"
#include "util/timing.hpp"

namespace brisel::update {

// The largest package a manifest may announce: 200 MiB.
inline constexpr std::int64_t kMaxPackageSize = 209'715'200;

struct DownloadOptions {
  std::string url;             // <service>/downloads/<path>?v=<version>
  std::string user_agent;      // "brisel-node/<running version>"
  std::filesystem::path file;  // the package file, in the update folder
  Duration deadline{};         // the request and the whole transfer
  std::stop_token stop;
};

// Downloads `entry`'s package:
// - "size" outside 1..kMaxPackageSize or a "sha256" that is not 64 bytes
//   long: UpdateErrc::kBadManifestEntry, and nothing is requested;
// - a transport failure (the deadline included): the HTTP client's error;
// - an answer other than 200: download_status_error(status), and no file;
// - otherwise the file is created (mode 0700) or truncated, and at most
//   size + 1 bytes of the body go into it and the digest. A failure to open,
//   write or close the file is that error, and a partly written file stays;
// - a length other than "size", or a digest other than "sha256" (either
//   letter case): kChecksumMismatch, and the file is removed.
std::error_code download(const DownloadOptions& options, const UpdateFile& entry);

}  // namespace brisel::update
