#include "net/trust_store.hpp"

#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>

namespace brisel::net {
namespace {

// The variable named `env` when set (even empty, as OpenSSL reads it), else
// `fallback`.
std::string from_env(const char* env, const char* fallback) {
  const char* v = std::getenv(env);  // NOLINT(concurrency-mt-unsafe): the program never sets them
  return v != nullptr ? v : fallback;
}

}  // namespace

TrustStore default_trust_store() {
  TrustStore t{from_env(::X509_get_default_cert_file_env(), ::X509_get_default_cert_file()),
               from_env(::X509_get_default_cert_dir_env(), ::X509_get_default_cert_dir())};
  // A missing file is skipped by OpenSSL but fails libcurl's handshake. The
  // directory may be a list (':'-separated); directories that do not exist
  // are skipped by both.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(t.file, ec)) t.file.clear();
  return t;
}

}  // namespace brisel::net
