// The failures of self-update that callers tell apart, as std::error_code
// values. Each one's message() is its short code ("bad_signature",
// "checksum_mismatch", ...). An unexpected HTTP status is a value of its own
// category whose number is the status: message() "manifest_status_404",
// "download_status_500".
#pragma once

#include <string>
#include <system_error>

namespace brisel::update {

enum class UpdateErrc {
  kBadPublicKey = 1,    // "bad_public_key": the built-in key is not 32 bytes of base64
  kBadSignature,        // "bad_signature": bad base64, or the signature does not hold
  kBadManifestEntry,    // "bad_manifest_entry": size or digest out of bounds
  kChecksumMismatch,    // "checksum_mismatch": the package's length or SHA-256 differs
  kNoExecutablePath,    // "cannot find executable path"
  kNotABundle,          // "not_a_bundle": the executable is not inside a bundle
  kBadPackage,          // "bad_package": the package holds no bundle, or more than one
  kBadBundle,           // "bad_bundle": the new bundle fails this platform's checks
  kUnsafeArchiveEntry,  // "unsafe_archive_entry": an entry would land outside its folder
  kArchiveTooLarge,     // "archive_too_large": the package unpacks to too many bytes
  kBadArchive,          // "bad_archive": the package cannot be read as a zip archive
  kCommandTimedOut,     // "command_timed_out": a platform command took too long
  kForeignFiles,   // "foreign_files": the bundle's folder holds files the package did not put there
  kUpdatePending,  // "update_pending": an earlier installation has not settled yet
};
const std::error_category& update_category();
inline std::error_code make_error_code(UpdateErrc e) {
  return {static_cast<int>(e), update_category()};
}

// An answer to the manifest request with status `status` other than 200.
const std::error_category& manifest_status_category();
// An answer to the package request with status `status` other than 200.
const std::error_category& download_status_category();
inline std::error_code manifest_status_error(int status) {
  return {status, manifest_status_category()};
}
inline std::error_code download_status_error(int status) {
  return {status, download_status_category()};
}

// A platform command that ended unsuccessfully: with exit status N (1 to 255:
// message "exit_status_N"), or ended by signal S (the value 256 + S: message
// "killed_by_signal_S"). A command that cannot be started is the system's
// error (errno) instead.
const std::error_category& command_category();
inline std::error_code command_exit_error(int exit_status) {
  return {exit_status, command_category()};
}
inline std::error_code command_signal_error(int signal) {
  return {256 + signal, command_category()};
}

// The short code the update status shows for `ec`: the message of the codes
// above ("foreign_files", "download_status_404", "exit_status_1";
// "no_executable_path" for kNoExecutablePath), else
// "system_error_N" for an errno value and "error" for anything else.
std::string status_code_text(const std::error_code& ec);

}  // namespace brisel::update

template <>
struct std::is_error_code_enum<brisel::update::UpdateErrc> : std::true_type {};
