// Making releases: the manifest of a package, and its signed envelope.
//
// The private key is the release signer's, given as a PEM file (PKCS #8,
// as "openssl genpkey -algorithm ed25519" writes it). The program itself
// only ever verifies (src/update/manifest.hpp); signing lives here, in the
// release tool, the tests and the local hub.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::release {

// The envelope {"manifest": base64(manifest), "sig": base64(Ed25519
// signature of manifest)} for the manifest's bytes; nullopt with `error` set
// when the key cannot be read or is no Ed25519 key.
std::optional<std::string> sign_envelope(std::string_view manifest, std::string_view private_pem,
                                         std::string& error);

// The key's public half as 44 characters of standard base64 (the form of the
// program's release-key build setting).
std::optional<std::string> public_key_base64(std::string_view private_pem, std::string& error);

// A fresh Ed25519 private key as PEM (for tests that need a stranger's key).
std::string generate_private_key_pem();

// One package of a release: the platform key it is for ("linux-amd64",
// "linux-arm64", ...), its file name under /downloads/, its digest and size.
struct Package {
  std::string platform;
  std::string path;
  std::string sha256;
  std::int64_t size = 0;
};

// A release's manifest: {"version":..,"files":{platform:{"path":..,
// "sha256":..,"size":..}, ...}}, one member per package, in the order given
// (the platform keys are expected to differ: a program takes its own key's).
std::string manifest_json(std::string_view version, const std::vector<Package>& packages);

// The manifest of a release of one package.
std::string manifest_json(std::string_view version, std::string_view platform,
                          std::string_view path, std::string_view sha256, std::int64_t size);

// The SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace brisel::release
