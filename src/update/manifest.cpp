/*
 * Fetches the signed release manifest, proves its signature and only then parses it; it also
 * compares version texts. fetch_manifest gathers a capped body, decode_envelope splits it into two
 * base64 texts, and verify_manifest checks key and signature before handing the decoded bytes to
 * decode_manifest. decode_envelope and decode_manifest fill a local value and move it out at the
 * end, so a failed call leaves the caller's object as it was.
 */
#include "update/manifest.hpp"

#include <openssl/evp.h>

#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <memory>
#include <optional>

#include "net/http_client.hpp"
#include "update/update_errors.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace brisel::update {
namespace {

constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// False covers a key that cannot be loaded, a failed allocation and a signature that does not
// match; the caller cannot tell them apart.
bool ed25519_verify(std::string_view key, std::string_view message, std::string_view sig) {
  const std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  const std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Plain Ed25519 takes no digest and verifies in one call, over the message itself.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because OpenSSL reports a mismatch as 0 but other errors possibly as a
  // negative number, which a plain truth test would accept.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// A null entry succeeds with an empty path, which run_check treats as no package for that
// platform.
std::error_code decode_file(const boost::json::value& v, UpdateFile& out) {
  out = {};
  if (v.is_null()) return {};
  const auto* o = v.if_object();
  if (o == nullptr) return json::ReadErrc::kWrongType;
  if (!json::read_string(*o, "path", out.path) || !json::read_string(*o, "sha256", out.sha256) ||
      !json::read_int64(*o, "size", out.size))
    return json::ReadErrc::kWrongType;
  return {};
}

// Accepts only a text that is a number from end to end: "12a" stops early and fails, and a value
// beyond 64 bits fails through ec instead of wrapping. The plus sign is stripped by hand because
// from_chars takes only a minus.
std::optional<std::int64_t> parse_int64(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // "+-1" is no number.
    if (s.starts_with('-')) return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The fetch's own reason to stop reading: the limit is reached.
const std::error_code kEnough = std::make_error_code(std::errc::file_too_large);

}  // namespace

std::error_code decode_envelope(std::string_view body, Envelope& out) {
  static constexpr json::MemberSpec kSpecs[] = {{"manifest", json::MemberType::kString},
                                                {"sig", json::MemberType::kString}};
  Envelope e;
  const std::error_code ec =
      json::read_members(body, kSpecs, [&e](std::size_t i, const json::MemberValue& v) {
        // The index i follows the order of kSpecs, so reordering that table would swap manifest
        // and signature. A value that holds no string becomes empty text.
        const auto* s = std::get_if<std::string>(&v);
        (i == 0 ? e.manifest : e.sig) = s != nullptr ? *s : std::string();
      });
  if (!ec) out = std::move(e);
  return ec;
}

std::error_code decode_manifest(std::string_view bytes, UpdateManifest& out) {
  boost::json::parse_options opts;
  opts.max_depth = 64;
  opts.allow_invalid_utf8 = true;
  boost::json::stream_parser p({}, opts);
  boost::json::error_code ec;
  // write() refuses a second value after the first; white space may follow.
  p.write(bytes.data(), bytes.size(), ec);
  // finish() is what rejects a value cut short; write() alone accepts an incomplete one.
  if (!ec) p.finish(ec);
  if (ec) return ec;
  const boost::json::value v = p.release();
  const auto* o = v.if_object();
  if (o == nullptr) return json::ReadErrc::kNotObject;
  UpdateManifest m;
  if (!json::read_string(*o, "version", m.version)) return json::ReadErrc::kWrongType;
  if (const boost::json::value* files = json::member(*o, "files")) {
    const auto* fo = files->if_object();
    if (fo == nullptr) return json::ReadErrc::kWrongType;
    for (const auto& kv : *fo) {
      UpdateFile f;
      if (std::error_code fec = decode_file(kv.value(), f)) return fec;
      // Platform keys match exactly; of repeated keys the last wins.
      m.files.insert_or_assign(std::string(kv.key()), std::move(f));
    }
  }
  out = std::move(m);
  return {};
}

// The key is judged first, so a bad key is reported as kBadPublicKey even when the signature is
// malformed too. The size tests stand before the verification in the condition, and they also keep
// an empty optional from being dereferenced.
std::error_code verify_manifest(std::string_view manifest_b64, std::string_view sig_b64,
                                std::string_view public_key, UpdateManifest& out) {
  const std::optional<std::string> key = base64_decode(public_key);
  if (!key || key->size() != kPublicKeySize) return UpdateErrc::kBadPublicKey;
  const std::optional<std::string> manifest = base64_decode(manifest_b64);
  const std::optional<std::string> sig = base64_decode(sig_b64);
  if (!manifest || !sig || sig->size() != kSignatureSize || !ed25519_verify(*key, *manifest, *sig))
    return UpdateErrc::kBadSignature;
  // Nothing of the manifest is read before this point.
  return decode_manifest(*manifest, out);
}

std::error_code fetch_manifest(const FetchOptions& options, UpdateManifest& out) {
  std::string body;
  int status = 0;
  net::BodySink sink;
  sink.begin = [&status](int s) {
    status = s;
    return s == 200;
  };
  sink.write = [&body](std::string_view piece) -> std::error_code {
    // The body never grows past kMaxManifestBody, so this subtraction cannot wrap below zero. With
    // 65,000 bytes held, room is 536: a piece of 1,000 is cut to 536 and kEnough ends the reading.
    const std::size_t room = kMaxManifestBody - body.size();
    body.append(piece.substr(0, room));
    return piece.size() > room ? kEnough : std::error_code();
  };
  net::Request req;
  req.url = options.url;
  req.headers = {{"User-Agent", options.user_agent}};
  req.deadline = options.deadline;
  req.follow_redirects = true;
  req.stop = options.stop;
  req.sink = &sink;
  net::Response resp;
  // Reaching the limit is no failure in itself: the envelope may be complete within the bytes
  // kept, and decode_envelope fails if it is not.
  if (std::error_code ec = net::exchange(req, resp); ec && ec != kEnough) return ec;
  if (status != 200) return manifest_status_error(status);
  Envelope envelope;
  if (std::error_code ec = decode_envelope(body, envelope)) return ec;
  return verify_manifest(envelope.manifest, envelope.sig, options.public_key, out);
}

namespace {

// The parts of a version text; nullopt when a piece is not a number.
std::optional<std::array<std::int64_t, 3>> parse_version(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  std::array<std::int64_t, 3> parts{};
  std::size_t n = 0;
  for (;;) {
    const auto dot = n < 2 ? version.find('.') : std::string_view::npos;
    const auto p = parse_int64(text::trim_space(version.substr(0, dot)));
    // One piece that is not a number (an empty one included) spoils them all.
    if (!p) return std::nullopt;
    parts[n++] = *p;
    if (dot == std::string_view::npos) return parts;
    version.remove_prefix(dot + 1);
  }
}

}  // namespace

std::array<std::int64_t, 3> version_parts(std::string_view version) {
  return parse_version(version).value_or(std::array<std::int64_t, 3>{});
}

// Testing pa first keeps two unreadable texts from counting as equal, since two empty optionals
// would compare equal.
bool same_version(std::string_view a, std::string_view b) {
  const auto pa = parse_version(a);
  return pa && pa == parse_version(b);
}

// Parts are compared as numbers, so "0.10.0" is newer than "0.9.9". An unreadable candidate counts
// as 0.0.0 and so is not newer than a release such as 0.7.1; equal versions give false.
bool newer_version(std::string_view candidate, std::string_view running) {
  const auto c = version_parts(candidate);
  const auto r = version_parts(running);
  for (std::size_t i = 0; i < 3; ++i) {
    if (c[i] != r[i]) return c[i] > r[i];
  }
  return false;
}

}  // namespace brisel::update
