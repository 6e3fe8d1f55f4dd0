// The release manifest's decoding: the envelope, strict base64, the
// signature check and the manifest's form, and version texts. The input is
// also taken as a manifest whose signature holds, so that the parser behind
// the signature is reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/manifest.hpp"
#include "util/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brisel;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  update::Envelope e;
  if (!update::decode_envelope(in, e)) {
    update::UpdateManifest m;
    (void)update::verify_manifest(e.manifest, e.sig,
                                  "FdqlWQ1Ww0ygEu0xPav/r5GHqOVJGZoBw/M0HL7W2uw=", m);
  }
  update::UpdateManifest m;
  (void)update::decode_manifest(in, m);

  // Strict decoding accepts exactly one text per byte string.
  if (const auto bytes = base64_decode(in); bytes && base64_encode(*bytes) != in) std::abort();

  const auto parts = update::version_parts(in);
  (void)parts;
  (void)update::newer_version(in, "0.7.0");
  return 0;
}
