// The certificate authorities every TLS connection of the program trusts.
//
// One set for all: the hub session (OpenSSL's default verify paths) and the
// HTTPS requests (libcurl, which would otherwise use the bundle it was built
// with and ignore the environment). It is OpenSSL's default CA file and
// directory, each replaced by SSL_CERT_FILE or SSL_CERT_DIR when set, so a CA
// added that way (a company's TLS-inspecting proxy, a test CA) is trusted
// everywhere or nowhere.
//
// Read from the environment on every call; any thread.
#pragma once

#include <string>

namespace brisel::net {

struct TrustStore {
  std::string file;  // a PEM bundle; empty when there is none to read
  std::string dir;   // hashed certificate directories (':'-separated); empty: none
};

// The locations OpenSSL's SSL_CTX_set_default_verify_paths() loads, as it
// would find them now; a file that does not exist is left out, as OpenSSL
// skips it.
TrustStore default_trust_store();

}  // namespace brisel::net
