// The release manifest: strict base64, the signature checked over the
// decoded bytes before anything is read, the manifest's form, the version
// table, and the fetch against a real loopback server (statuses, the size
// bound, the User-Agent).
#include "update/manifest.hpp"

#include <gtest/gtest.h>

#include "release_signing.hpp"
#include "support/loopback_http_server.hpp"
#include "update/update_errors.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace brisel::update {
namespace {

// A fresh key pair for the test run. The member initialiser makes pem before the constructor body
// derives pub from it, so pem has to stay a member with an initialiser. If the derivation fails,
// pub is empty.
struct Keys {
  std::string pem = release::generate_private_key_pem();
  std::string pub;
  Keys() {
    std::string error;
    pub = release::public_key_base64(pem, error).value_or("");
  }
};

// Built on first use and then shared, so that what signed_envelope signs by default verifies
// against keys().pub in a later call.
const Keys& keys() {
  static const Keys k;
  return k;
}

constexpr std::string_view kManifest =
    R"({"version":"0.7.1","files":{"linux-amd64":{"path":"n.zip","sha256":"ab","size":3}}})";

// Signs the manifest and splits the result into its two base64 fields. Passing another pem gives
// an envelope that is well formed but signed by a stranger. A decoding error is recorded as a
// failure, and the envelope is still returned.
Envelope signed_envelope(std::string_view manifest, const std::string& pem = keys().pem) {
  std::string error;
  Envelope e;
  EXPECT_FALSE(decode_envelope(release::sign_envelope(manifest, pem, error).value_or(""), e));
  return e;
}

// Each set of bytes may have just one spelling. In "YQ==" the Q is 010000, whose last four bits
// are unused and zero; in "YR==" the R is 010001, so the same byte would have a second spelling
// and is refused.
TEST(Base64, StrictStandardDecoding) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"+/+/", "\xfb\xff\xbf"},
      {"YQ", std::nullopt},        // unpadded
      {"YR==", std::nullopt},      // spare bits set
      {"YWJ=", std::nullopt},      // spare bits set
      {"-_-_", std::nullopt},      // the URL alphabet
      {"YW\nJj", std::nullopt},    // a line break
      {"YW Jj", std::nullopt},     // white space
      {"Y===", std::nullopt},      // three pad characters
      {"YQ==YWJj", std::nullopt},  // padding before the end
      {"=QQQ", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = base64_decode(c.text);
    EXPECT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
    // Both sides are tested before the dereference, as a mismatch above does not stop the loop.
    if (got && c.bytes) {
      EXPECT_EQ(*got, *c.bytes) << c.text;
    }
  }
  // 256 bytes are 85 groups of three and one byte over, so the round trip also covers two pad
  // characters.
  EXPECT_EQ(base64_decode(base64_encode(std::string(256, '\xa5'))), std::string(256, '\xa5'));
}

// One to three numbers, with absent ones read as 0. One bad part makes the whole version 0.0.0,
// which is below 0.7.0 and so is not offered as newer. Parts compare as numbers from the left:
// 0.10.0 beats 0.7.0 because 10 > 7, though as text it would sort lower.
TEST(Manifest, VersionTable) {
  struct Case {
    std::string_view version;
    std::array<std::int64_t, 3> parts;
    bool newer;
  };
  const Case cases[] = {
      {"0.7.0", {0, 7, 0}, false},
      {"0.7.1", {0, 7, 1}, true},
      {"v0.8", {0, 8, 0}, true},
      {"1", {1, 0, 0}, true},
      {"0.10.0", {0, 10, 0}, true},
      {"0.6.99", {0, 6, 99}, false},
      {"1.0.0-rc1", {0, 0, 0}, false},
      {"1.2.3.4", {0, 0, 0}, false},
      {"V1.0.0", {0, 0, 0}, false},
      {"1..2", {0, 0, 0}, false},
      {"", {0, 0, 0}, false},
      {" 1 . 2 ", {1, 2, 0}, true},
      {"+1.-2.+3", {1, -2, 3}, true},
      {"1.", {0, 0, 0}, false},
      {"9223372036854775808", {0, 0, 0}, false},
      {"0.7.+-1", {0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_parts(c.version), c.parts) << c.version;
    EXPECT_EQ(newer_version(c.version, "0.7.0"), c.newer) << c.version;
  }
  EXPECT_FALSE(newer_version("0.7.0", "0.7.1"));
  // "-1" reads as -1.0.0, and 0 is greater than -1 in the first part.
  EXPECT_TRUE(newer_version("0.7.0", "-1"));  // compared as signed numbers
}

// A good envelope fills the manifest. Then one input at a time is spoiled to show which error
// results and that the output stays as it was.
TEST(Manifest, VerifiedBeforeRead) {
  const Envelope good = signed_envelope(kManifest);
  UpdateManifest m;
  ASSERT_FALSE(verify_manifest(good.manifest, good.sig, keys().pub, m));
  EXPECT_EQ(m.version, "0.7.1");
  ASSERT_TRUE(m.files.contains("linux-amd64"));
  EXPECT_EQ(m.files.at("linux-amd64").path, "n.zip");
  EXPECT_EQ(m.files.at("linux-amd64").size, 3);

  // The same manifest signed with a different key, so that the key alone makes the difference.
  const Envelope stranger = signed_envelope(kManifest, release::generate_private_key_pem());
  std::string error;
  // A signature over the base64 text instead of the bytes it stands for.
  const std::string over_text =
      base64_decode(signed_envelope(base64_encode(kManifest)).sig).value_or("");
  struct Case {
    const char* what;
    std::string manifest, sig, key;
    std::error_code want;
  };
  // Faults in the manifest or signature give kBadSignature, including text that is not base64.
  // Faults in the key have their own code, so a wrongly configured key can be told from a bad
  // download.
  const Case cases[] = {
      {"another key", stranger.manifest, stranger.sig, keys().pub, UpdateErrc::kBadSignature},
      {"signed text", good.manifest, base64_encode(over_text), keys().pub,
       UpdateErrc::kBadSignature},
      {"no sig", good.manifest, "", keys().pub, UpdateErrc::kBadSignature},
      {"empty manifest", "", good.sig, keys().pub, UpdateErrc::kBadSignature},
      {"sig not base64", good.manifest, good.sig + "!", keys().pub, UpdateErrc::kBadSignature},
      {"short sig", good.manifest, base64_encode(std::string(63, 'x')), keys().pub,
       UpdateErrc::kBadSignature},
      {"key not base64", good.manifest, good.sig, "not a key", UpdateErrc::kBadPublicKey},
      {"key of 31 bytes", good.manifest, good.sig, base64_encode(std::string(31, 'k')),
       UpdateErrc::kBadPublicKey},
  };
  for (const auto& c : cases) {
    UpdateManifest out;
    // A marker that shows whether a refused manifest wrote to its output.
    out.version = "untouched";
    EXPECT_EQ(verify_manifest(c.manifest, c.sig, c.key, out), c.want) << c.what;
    EXPECT_EQ(out.version, "untouched") << c.what;
  }
  EXPECT_EQ(std::error_code(UpdateErrc::kBadSignature).message(), "bad_signature");
}

TEST(Manifest, Form) {
  UpdateManifest m;
  // Without "files" it is still a manifest; it just names no package.
  EXPECT_FALSE(decode_manifest(R"({"Version":"1.0.0"})", m));
  EXPECT_EQ(m.version, "1.0.0");
  EXPECT_TRUE(m.files.empty());
  // A null file entry and one with unknown members both count as entries, and the space after the
  // object is accepted.
  EXPECT_FALSE(decode_manifest(R"({"version":"1","files":{"a":null,"b":{"x":1}}} )", m));
  EXPECT_EQ(m.files.size(), 2U);

  // Wrong types at each level are refused, as are a cut-off object and a second value after the
  // first. That last rule is stricter than parse_first, which ignores what follows.
  for (const std::string_view bad : {
           R"({"version":"1","files":{"a":{"size":"3"}}})",
           R"({"version":"1","files":{"a":{"size":3.5}}})",
           R"({"version":"1","files":{"a":[]}})",
           R"({"version":"1","files":[]})",
           R"({"version":1})",
           R"({"version":"1"} {})",
           R"(["version"])",
           R"({"version":"1")",
       }) {
    m.version = "untouched";
    EXPECT_TRUE(decode_manifest(bad, m)) << bad;
    EXPECT_EQ(m.version, "untouched") << bad;
  }
  // "size" as a string in a signed manifest: the signature holds, the parse fails.
  const Envelope e = signed_envelope(R"({"version":"2","files":{"a":{"size":"1"}}})");
  const std::error_code ec = verify_manifest(e.manifest, e.sig, keys().pub, m);
  EXPECT_TRUE(ec);
  // The error comes from another category than the signature errors, so a caller can tell the two
  // failures apart.
  EXPECT_NE(ec.category(), update_category());
}

// Builds a complete response whose Content-Length matches the body. Each header line passed in
// extra must end with its own CRLF, because the next header follows directly.
std::string answer(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
         "Connection: close\r\n\r\n" + std::string(body);
}

// Fetches from the loopback server and verifies with the shared public key. The deadline of ten
// seconds keeps a stalled answer from hanging the test.
std::error_code fetch(std::uint16_t port, UpdateManifest& out, std::string path = "/latest.json") {
  FetchOptions o;
  o.url = "http://127.0.0.1:" + std::to_string(port) + path;
  o.user_agent = "brisel-node/0.7.0";
  o.public_key = keys().pub;
  o.deadline = std::chrono::seconds(10);
  return fetch_manifest(o, out);
}

// The signed envelope as served text, in contrast to signed_envelope, which returns it decoded.
std::string envelope_json(std::string_view manifest) {
  std::string error;
  return release::sign_envelope(manifest, keys().pem, error).value_or("");
}

TEST(FetchManifest, AnswersAndBounds) {
  const std::string good = envelope_json(kManifest);
  // A value that closes early, then more than the bound of trailing bytes.
  const std::string long_tail = good + std::string(100'000, ' ') + "garbage";
  // One value that runs past the bound.
  std::string too_long = good;
  // Inserts a member before the last character, which must be the closing brace, so the text stays
  // one object. The padding brings it to 70,009 bytes: 70,000 plus the nine characters around the
  // p's.
  too_long.insert(too_long.size() - 1,
                  ",\"pad\":\"" + std::string(70'000 - good.size(), 'p') + "\"");
  ASSERT_GE(too_long.size(), 70'000U);

  // The strings captured by reference are declared before the server and so outlive it. The space
  // after each path makes the match exact. The 404 answer carries a valid envelope, so the status
  // alone has to cause the refusal.
  test::LoopbackHttpServer server([&](const test::LoopbackHttpServer::Seen& s) {
    if (s.head.starts_with("GET /latest.json ")) return answer(200, good);
    if (s.head.starts_with("GET /moved ")) return answer(302, "", "Location: /latest.json\r\n");
    if (s.head.starts_with("GET /204 ")) return answer(204, "");
    // Wrapped in std::string because all returns of this lambda must have the same type.
    if (s.head.starts_with("GET /304 ")) return std::string("HTTP/1.1 304 X\r\n\r\n");
    if (s.head.starts_with("GET /404 ")) return answer(404, good);
    if (s.head.starts_with("GET /long ")) return answer(200, long_tail);
    if (s.head.starts_with("GET /too-long ")) return answer(200, too_long);
    if (s.head.starts_with("GET /not-json ")) return answer(200, "<html>");
    return answer(500, "");
  });
  UpdateManifest m;
  ASSERT_FALSE(fetch(server.port(), m));
  EXPECT_EQ(m.version, "0.7.1");
  // The first request seen is the plain fetch above, so the later paths cannot disturb this check.
  const std::string head = server.seen().front().head;
  EXPECT_NE(head.find("\r\nUser-Agent: brisel-node/0.7.0\r\n"), std::string::npos) << head;

  EXPECT_FALSE(fetch(server.port(), m, "/moved"));  // redirects are followed
  EXPECT_FALSE(fetch(server.port(), m, "/long"));
  for (const int status : {204, 304, 404}) {
    const std::error_code ec = fetch(server.port(), m, "/" + std::to_string(status));
    EXPECT_EQ(ec, manifest_status_error(status));
    EXPECT_EQ(ec.message(), "manifest_status_" + std::to_string(status));
  }
  // The JSON reader's error: the value does not end within the bound.
  for (const char* path : {"/too-long", "/not-json"}) {
    const std::error_code ec = fetch(server.port(), m, path);
    EXPECT_TRUE(ec) << path;
    EXPECT_NE(ec.category(), manifest_status_category()) << path;
    EXPECT_NE(ec.category(), update_category()) << path;
  }
}

}  // namespace
}  // namespace brisel::update
