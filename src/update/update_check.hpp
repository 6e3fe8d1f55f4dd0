// One whole update check: fetch and verify the manifest, compare versions,
// download the package, install it, and ask the program to quit so that the
// new version, already started, takes over. This is the update controller's
// `check` hook (updater.hpp) in the running program.
//
// Runs on the update controller's thread; blocks it for the network
// exchanges and the installation.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <system_error>

#include "update/installer.hpp"
#include "update/updater.hpp"
#include "util/timing.hpp"

namespace brisel::update {

struct CheckSettings {
  std::string service;                 // the service's base URL, e.g. "https://host"
  std::filesystem::path config_dir;    // the update folder is config_dir / "update"
  std::string running_version;         // also the User-Agent's tail
  std::string public_key;              // the release public key, base64
  Timing timing;                       // update_manifest_deadline, update_download_deadline
  Installer* installer = nullptr;      // required
  std::function<void()> request_quit;  // called after a successful installation
};

// The check, as the controller's hook: reports the fetch and the statuses
// "current", "downloading" and "installing" through `progress`, and returns
// the first error (which the controller turns into "failed").
std::error_code run_check(const CheckSettings& settings, const CheckProgress& progress,
                          const std::stop_token& stop);

// The package URL: service + "/downloads/" + path + "?v=" + version, joined
// as they are.
std::string package_url(std::string_view service, std::string_view path, std::string_view version);

}  // namespace brisel::update
