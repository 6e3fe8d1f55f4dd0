// The release manifest: fetched from the service, trusted only when its
// Ed25519 signature holds under the release public key, and read only after
// that. Version texts are compared here too.
//
// The service answers GET <service>/downloads/latest.json with an envelope,
// {"manifest": base64 of the manifest's bytes, "sig": base64 of the 64-byte
// Ed25519 signature of exactly those bytes}. The manifest itself is
// {"version": "0.7.1", "files": {"<platform>": {"path": ..., "sha256": ...,
// "size": ...}}}.
//
// Pure functions apart from fetch_manifest, which blocks its thread for one
// HTTP exchange; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "util/timing.hpp"

namespace brisel::update {

// One package of a release.
struct UpdateFile {
  std::string path;    // the package's file name, under "/downloads/"
  std::string sha256;  // 64 hexadecimal digits, either case
  std::int64_t size = 0;
};

struct UpdateManifest {
  std::string version;
  std::map<std::string, UpdateFile, std::less<>> files;  // by platform key
};

// The most of the manifest answer that is read.
inline constexpr std::size_t kMaxManifestBody = 65536;

// The envelope's "manifest" and "sig" texts from the first JSON value of
// `body` (members matched without regard to case; a missing member is empty
// text; what follows the value is ignored). Fails with the JSON reader's
// error when the value is not an object of that form or is cut short.
struct Envelope {
  std::string manifest;
  std::string sig;
};
std::error_code decode_envelope(std::string_view body, Envelope& out);

// Reads the manifest's bytes: one JSON object, with only white space after
// it. Fails with the JSON reader's error (a "size" given as a string, a
// "files" entry that is not an object, trailing text...).
std::error_code decode_manifest(std::string_view bytes, UpdateManifest& out);

// Decodes `public_key` (base64 of 32 bytes; else UpdateErrc::kBadPublicKey),
// then `manifest_b64` and `sig_b64` (strict standard base64; else
// kBadSignature), verifies the signature over the decoded manifest bytes by
// plain Ed25519 (kBadSignature unless it holds) and only then reads them.
std::error_code verify_manifest(std::string_view manifest_b64, std::string_view sig_b64,
                                std::string_view public_key, UpdateManifest& out);

struct FetchOptions {
  std::string url;         // <service>/downloads/latest.json
  std::string user_agent;  // "brisel-node/<running version>"
  std::string public_key;  // the release public key, base64
  Duration deadline{};     // the whole exchange: connecting to the body's end
  std::stop_token stop;
};

// GET the manifest, following redirects: an answer other than 200 fails with
// manifest_status_error(status); of the body at most kMaxManifestBody bytes
// are read, and the envelope's value must end within them. Then
// verify_manifest. A transport failure is the HTTP client's error.
std::error_code fetch_manifest(const FetchOptions& options, UpdateManifest& out);

// Major, minor and patch of a version text: a leading lower-case "v" dropped,
// split at "." into at most three pieces (the third keeps further dots), each
// trimmed of white space and read as a signed 64-bit decimal with an optional
// sign; missing pieces are 0, and any piece that is not a number makes all
// three 0.
std::array<std::int64_t, 3> version_parts(std::string_view version);

// Whether `candidate` is newer than `running`, comparing their parts in order.
bool newer_version(std::string_view candidate, std::string_view running);

// Whether `a` and `b` name the same version ("v0.8.0" and "0.8.0", "0.8"
// and "0.8.0"): both read as versions and their parts are equal.
bool same_version(std::string_view a, std::string_view b);

}  // namespace brisel::update
