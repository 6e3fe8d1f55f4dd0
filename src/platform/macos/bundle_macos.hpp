// The application bundle on macOS: the ".app" folder three levels above the
// executable (Name.app/Contents/MacOS/executable), unpacked, verified,
// copied and relaunched by the system's own commands:
//
//   /usr/bin/ditto -x -k PACKAGE EXTRACTION      unpack the zip archive
//   /usr/bin/codesign --verify --deep --strict NEW   check its code signature
//   /usr/bin/ditto NEW STAGED                    copy it beside the installed one
//   /usr/bin/open -n BUNDLE --args --background --after-update
//                                                start it as a new instance
//
// The command lines are pure functions, tested on every platform.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "update/bundle.hpp"

namespace brisel::platform {

using Command = std::vector<std::string>;

Command ditto_unpack_command(const std::filesystem::path& package,
                             const std::filesystem::path& extraction);
Command codesign_verify_command(const std::filesystem::path& bundle);
Command ditto_copy_command(const std::filesystem::path& from, const std::filesystem::path& to);
Command open_relaunch_command(const std::filesystem::path& bundle);

class MacBundlePlatform final : public update::BundlePlatform {
 public:
  // `key`: this build's package in a manifest ("darwin-amd64", "darwin-arm64").
  MacBundlePlatform(update::ProcessRunner& runner, std::string key)
      : runner_(runner), key_(std::move(key)) {}

  std::string_view platform_key() const override { return key_; }
  // The folder three levels up, when its path ends in ".app".
  std::error_code bundle_of(const std::filesystem::path& executable,
                            std::filesystem::path& bundle) const override;
  // A sealed ".app": nothing of the owner's can be inside it.
  std::error_code check_contents(const std::filesystem::path& bundle) const override;
  // Any entry whose name ends in ".app" (the pattern "*.app").
  bool is_bundle_entry(const std::filesystem::path& entry) const override;
  std::error_code unpack(const std::filesystem::path& package,
                         const std::filesystem::path& extraction) override;
  // The version is the signature's business here; a failure is kBadSignature.
  std::error_code verify(const std::filesystem::path& bundle, std::string_view version) override;
  std::error_code copy(const std::filesystem::path& from, const std::filesystem::path& to) override;
  // renamex_np RENAME_SWAP (platform::exchange_paths).
  std::error_code exchange(const std::filesystem::path& a, const std::filesystem::path& b) override;
  // Not waited for: success once "open" has started.
  std::error_code relaunch(const std::filesystem::path& bundle) override;

 private:
  update::ProcessRunner& runner_;
  std::string key_;
};

}  // namespace brisel::platform
