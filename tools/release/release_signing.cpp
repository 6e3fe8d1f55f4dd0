/*
 * Signs a release manifest with an Ed25519 private key and builds the JSON that carries the
 * result. Signing and public-key export both load the key through one helper, so they accept the
 * same keys and report the same load errors. A usual run hashes a package, puts the digest in a
 * manifest, then signs those exact manifest bytes. The functions share no state, and OpenSSL
 * objects are held by owners that free them on every return path.
 */
#include "release_signing.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "util/base64.hpp"
#include "util/json.hpp"

namespace brisel::release {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The BIO reads straight from the caller's bytes without copying them, so `pem` has to stay alive
// until the parse is done. A failed BIO allocation takes the same error path as unreadable PEM.
Pkey read_key(std::string_view pem, std::string& error) {
  const std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    error = "cannot read the private key (PEM, PKCS #8)";
    return nullptr;
  }
  // PEM can hold other key types, such as RSA, which would parse here but not fit the fixed
  // 64-byte signature and 32-byte public key buffers used below.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    error = "the private key is not an Ed25519 key";
    return nullptr;
  }
  return key;
}

}  // namespace

std::optional<std::string> sign_envelope(std::string_view manifest, std::string_view private_pem,
                                         std::string& error) {
  const Pkey key = read_key(private_pem, error);
  if (!key) return std::nullopt;
  const std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  std::size_t sig_len = sizeof sig;
  // Ed25519 hashes internally, so the digest argument must stay null, and the message has to be
  // passed whole in a single call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_len,
                     reinterpret_cast<const unsigned char*>(manifest.data()),
                     manifest.size()) != 1) {
    error = "signing failed";
    return std::nullopt;
  }
  json::Writer w;
  w.begin_object();
  // Base64 keeps the signed bytes exact inside the envelope, untouched by JSON escaping or
  // reformatting.
  w.key("manifest").string(base64_encode(manifest));
  w.key("sig").string(base64_encode(std::string_view(reinterpret_cast<const char*>(sig), sig_len)));
  w.end_object();
  return w.take();
}

std::optional<std::string> public_key_base64(std::string_view private_pem, std::string& error) {
  const Pkey key = read_key(private_pem, error);
  if (!key) return std::nullopt;
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  // `len` goes in as the buffer's capacity and comes back as the bytes written.
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &len) != 1 || len != sizeof raw) {
    error = "cannot read the public key";
    return std::nullopt;
  }
  return base64_encode(std::string_view(reinterpret_cast<const char*>(raw), len));
}

std::string generate_private_key_pem() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  const Pkey key(raw);
  const std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the PEM is written unencrypted. Any failure yields an empty string.
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string manifest_json(std::string_view version, const std::vector<Package>& packages) {
  json::Writer w;
  w.begin_object();
  w.key("version").string(version);
  w.key("files").begin_object();
  for (const Package& p : packages) {
    w.key(p.platform).begin_object();
    w.key("path").string(p.path);
    w.key("sha256").string(p.sha256);
    w.key("size").integer(p.size);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

std::string manifest_json(std::string_view version, std::string_view platform,
                          std::string_view path, std::string_view sha256, std::int64_t size) {
  return manifest_json(
      version, {Package{std::string(platform), std::string(path), std::string(sha256), size}});
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: byte 0x3C gives '3' (0x3C >> 4 = 3), then 'c' (0x3C & 0xF = 12).
    out += kDigits[md[i] >> 4];
    out += kDigits[md[i] & 0xF];
  }
  return out;
}

}  // namespace brisel::release
