/*
 * Gives update failures their std::error_code categories and turns an error code into the short
 * text shown as update status. Each category is a single static object behind an accessor
 * function, because the standard library compares categories by address. status_code_text relies
 * on that identity to choose between a category's own message, a numbered system error and a plain
 * fallback.
 */
#include "update/update_errors.hpp"

#include <string>

namespace brisel::update {
namespace {

class UpdateCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "brisel.update"; }
  std::string message(int ev) const override {
    // The switch has no default, so compilers can warn when a new enumerator lacks a text; a
    // number outside the enum falls through to "update_error".
    switch (static_cast<UpdateErrc>(ev)) {
      case UpdateErrc::kBadPublicKey:
        return "bad_public_key";
      case UpdateErrc::kBadSignature:
        return "bad_signature";
      case UpdateErrc::kBadManifestEntry:
        return "bad_manifest_entry";
      case UpdateErrc::kChecksumMismatch:
        return "checksum_mismatch";
      case UpdateErrc::kNoExecutablePath:
        return "cannot find executable path";
      case UpdateErrc::kNotABundle:
        return "not_a_bundle";
      case UpdateErrc::kBadPackage:
        return "bad_package";
      case UpdateErrc::kBadBundle:
        return "bad_bundle";
      case UpdateErrc::kUnsafeArchiveEntry:
        return "unsafe_archive_entry";
      case UpdateErrc::kArchiveTooLarge:
        return "archive_too_large";
      case UpdateErrc::kBadArchive:
        return "bad_archive";
      case UpdateErrc::kCommandTimedOut:
        return "command_timed_out";
      case UpdateErrc::kForeignFiles:
        return "foreign_files";
      case UpdateErrc::kUpdatePending:
        return "update_pending";
    }
    return "update_error";
  }
};

// Codes whose number is an HTTP status: "<prefix><status>".
class StatusCategory final : public std::error_category {
 public:
  // The manifest and download categories are two objects of this class, so a 404 from one does not
  // equal a 404 from the other.
  StatusCategory(const char* name, const char* prefix) : name_(name), prefix_(prefix) {}
  const char* name() const noexcept override { return name_; }
  std::string message(int ev) const override { return prefix_ + std::to_string(ev); }

 private:
  const char* name_;
  std::string prefix_;
};

class CommandCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "brisel.update.command"; }
  std::string message(int ev) const override {
    // Signals are stored as 256 plus their number, above the exit statuses: 265 reads
    // "killed_by_signal_9", while 1 reads "exit_status_1".
    if (ev > 256) return "killed_by_signal_" + std::to_string(ev - 256);
    return "exit_status_" + std::to_string(ev);
  }
};

}  // namespace

const std::error_category& command_category() {
  static const CommandCategory kCategory;
  return kCategory;
}

const std::error_category& update_category() {
  static const UpdateCategory kCategory;
  return kCategory;
}

const std::error_category& manifest_status_category() {
  static const StatusCategory kCategory("brisel.update.manifest_status", "manifest_status_");
  return kCategory;
}

const std::error_category& download_status_category() {
  static const StatusCategory kCategory("brisel.update.download_status", "download_status_");
  return kCategory;
}

std::string status_code_text(const std::error_code& ec) {
  const std::error_category& c = ec.category();
  // Must come before the category test below, which would return this code's message, a phrase
  // with spaces instead of a short code.
  if (ec == UpdateErrc::kNoExecutablePath) return "no_executable_path";
  if (c == update_category()) return ec.message();
  if (c == manifest_status_category() || c == download_status_category() || c == command_category())
    return ec.message();
  // Both categories carry errno values here, so 2 gives "system_error_2". A default-constructed
  // error code also lands here, as "system_error_0", so callers should pass real failures only.
  if (c == std::system_category() || c == std::generic_category())
    return "system_error_" + std::to_string(ec.value());
  // Errors of other categories, such as Boost's JSON parser errors, end here.
  return "error";
}

}  // namespace brisel::update
