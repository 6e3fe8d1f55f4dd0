// One whole update check against a real loopback service: the manifest, the
// version and platform decisions, the update folder, the package URL and its
// proof, the installation (through a stand-in platform) and the quit request.
#include "update/update_check.hpp"
#include "support/per_test_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "release_signing.hpp"
#include "support/loopback_http_server.hpp"
#include "update/update_errors.hpp"

namespace brisel::update {
namespace {

namespace fs = std::filesystem;

// Installs by copying folders; records what it was asked.
class CopyingPlatform final : public BundlePlatform {
 public:
  // Read from a field so that a test can change the platform before it runs a check.
  std::string_view platform_key() const override { return key; }
  std::error_code bundle_of(const fs::path& exe, fs::path& bundle) const override {
    // For <root>/app/exe the bundle is <root>/app, the folder an update replaces.
    bundle = exe.parent_path();
    return {};
  }
  std::error_code check_contents(const fs::path&) const override { return {}; }
  // Has to agree with the folder name unpack() creates.
  bool is_bundle_entry(const fs::path& entry) const override { return entry.filename() == "new"; }
  // The package is not read, so its bytes can be any text: the result is a fixed bundle, and only
  // the path is recorded.
  std::error_code unpack(const fs::path& package, const fs::path& x) override {
    unpacked = package;
    fs::create_directories(x / "new");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the installer goes on.
    std::ofstream(x / "new" / "exe") << "new";
    return {};
  }
  std::error_code verify(const fs::path&, std::string_view version) override {
    verified = version;
    return {};
  }
  std::error_code copy(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    // The error_code overload reports a failed copy to the installer instead of throwing through
    // it.
    fs::copy(from, to, fs::copy_options::recursive, ec);
    return ec;
  }
  // No atomic exchange here: the installer swaps by renames.
  std::error_code exchange(const fs::path&, const fs::path&) override {
    // This answer sends the installer down its rename path, so the test does not depend on what
    // the file system can do.
    return std::make_error_code(std::errc::not_supported);
  }
  std::error_code relaunch(const fs::path&) override {
    // Only counted; no process is started.
    ++relaunched;
    return {};
  }
  std::string key = "test-os";
  fs::path unpacked;
  std::string verified;
  int relaunched = 0;
};

// A whole response with a body length that matches and no keep-alive, so each request comes on its
// own connection. The reason phrase is a placeholder.
std::string answer(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

// Each test gets its own folder, key pair and platform. The installer is declared after the
// platform it works on, and is therefore destroyed before it.
class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "app");
    // The installed program: the installer is given this path and finds the bundle from it through
    // bundle_of().
    std::ofstream(root_ / "app" / "exe") << "old";
    fs::create_directories(root_ / "config" / "update");
    // A leftover in the update folder. Whether it survives tells if a check touched the folder.
    std::ofstream(root_ / "config" / "update" / "stale") << "x";
    std::string error;
    public_key_ = release::public_key_base64(pem_, error).value_or("");
    installer_ = std::make_unique<Installer>(platform_, (root_ / "app" / "exe").string());
  }

  // Signs with the key whose public half check() passes on. serve() reads latest_ at each request,
  // so a test can publish again while its server runs.
  void publish(std::string_view manifest) {
    std::string error;
    latest_ = release::sign_envelope(manifest, pem_, error).value_or("");
  }

  // What one check reported, in the order of the callbacks.
  struct Run {
    std::error_code ec;
    std::vector<Status> statuses;
    std::vector<std::optional<std::string>> fetched;
    int quits = 0;
  };
  // Runs a check to its end as version 0.7.0. The callbacks hold references to the local result,
  // so they are good only until this function returns.
  Run check(std::uint16_t port) {
    Run r;
    CheckSettings s;
    s.service = "http://127.0.0.1:" + std::to_string(port);
    s.config_dir = root_ / "config";
    // The baseline for the manifests: 0.8.0 is newer, 0.7.0 is the same.
    s.running_version = "0.7.0";
    s.public_key = public_key_;
    s.installer = installer_.get();
    s.request_quit = [&r] { ++r.quits; };
    CheckProgress p;
    p.fetched = [&r](std::optional<std::string> v) { r.fetched.push_back(std::move(v)); };
    p.set_status = [&r](Status st) { r.statuses.push_back(st); };
    r.ec = run_check(s, p, {});
    return r;
  }

  std::string serve(const test::LoopbackHttpServer::Seen& s) {
    // The space at the end closes the request target, so a longer path or an added query does not
    // match.
    if (s.head.starts_with("GET /downloads/latest.json ")) return answer(200, latest_);
    // The version in the query is part of the match: a package asked for without it gets the 404
    // below.
    if (s.head.starts_with("GET /downloads/p.zip?v=0.8.0 ")) return answer(200, package_);
    for (const auto& [name, data] : more_packages_)
      if (s.head.starts_with("GET /downloads/" + name + "?v=0.8.0 ")) return answer(200, data);
    return answer(404, "");
  }

  test::TempDir root_ = test::per_test_dir("check");
  // A new key for each test; SetUp derives the public key from it.
  std::string pem_ = release::generate_private_key_pem();
  std::string public_key_;
  std::string latest_;
  std::string package_ = "the package";
  std::map<std::string, std::string> more_packages_;
  CopyingPlatform platform_;
  std::unique_ptr<Installer> installer_;
};

TEST_F(Check, NewerReleaseIsDownloadedInstalledAndQuits) {
  // Digest and size are taken from the bytes serve() hands out, so the package passes its proof.
  publish(release::manifest_json("0.8.0", "test-os", "p.zip", release::sha256_hex(package_),
                                 static_cast<std::int64_t>(package_.size())));
  test::LoopbackHttpServer server([this](const auto& s) { return serve(s); });
  const Run r = check(server.port());
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.fetched, (std::vector<std::optional<std::string>>{"0.8.0"}));
  // The whole list is compared, so a repeated status or an extra one fails as well.
  EXPECT_EQ(r.statuses, (std::vector<Status>{Status::kDownloading, Status::kInstalling}));
  EXPECT_EQ(r.quits, 1);
  // The package is stored in the update folder under the name the manifest gives it.
  EXPECT_EQ(platform_.unpacked, root_ / "config" / "update" / "p.zip");
  EXPECT_EQ(platform_.verified, "0.8.0");
  EXPECT_EQ(platform_.relaunched, 1);
  EXPECT_FALSE(fs::exists(root_ / "config" / "update" / "stale"));
  // Exactly 0700, although SetUp created the folder with default permissions: the check has to
  // tighten or recreate it.
  EXPECT_EQ(fs::status(root_ / "config" / "update").permissions(), fs::perms::owner_all);
  const auto seen = server.seen();
  // The manifest first, then the package, and nothing else.
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_NE(seen[1].head.find("\r\nUser-Agent: brisel-node/0.7.0\r\n"), std::string::npos);
}

// Each manifest is properly signed and has one reason not to be installed: the version already
// running, another platform, a name with a slash or a backslash, an empty name, or no package at
// all. None of these counts as an error.
TEST_F(Check, NothingToInstallIsCurrent) {
  // The digest fits the package, as does the size of 11 given below, so neither can be what stops
  // the update.
  const std::string digest = release::sha256_hex(package_);
  const std::string manifests[] = {
      release::manifest_json("0.7.0", "test-os", "p.zip", digest, 11),
      release::manifest_json("0.8.0", "other-os", "p.zip", digest, 11),
      release::manifest_json("0.8.0", "test-os", "sub/p.zip", digest, 11),
      release::manifest_json("0.8.0", "test-os", "sub\\p.zip", digest, 11),
      release::manifest_json("0.8.0", "test-os", "", digest, 11),
      R"({"version":"0.8.0"})",
  };
  test::LoopbackHttpServer server([this](const auto& s) { return serve(s); });
  for (const auto& m : manifests) {
    publish(m);
    const Run r = check(server.port());
    EXPECT_FALSE(r.ec) << m;
    EXPECT_EQ(r.statuses, std::vector<Status>{Status::kCurrent}) << m;
    EXPECT_EQ(r.quits, 0) << m;
  }
  // One request for each manifest, which leaves no room for a download.
  EXPECT_EQ(server.seen().size(), std::size(manifests)) << "no package was asked for";
  // With nothing to install the update folder is not cleared.
  EXPECT_TRUE(fs::exists(root_ / "config" / "update" / "stale"));
}

// A release lists a package per platform; the program takes its own key's,
// and a release without one for it is no update (not a failure).
struct PlatformCase {
  std::string key;
  std::vector<std::string> listed;  // the manifest's platforms, each with <platform>.zip
  std::string taken;                // the package installed, "" for none
};

// How gtest names a case in its messages (the name gtest looks for).
void PrintTo(const PlatformCase& c, std::ostream* os) {  // NOLINT(readability-identifier-naming)
  *os << c.key << " of " << c.listed.size() << " platforms";
}

// Adds the parameter to the fixture, so these cases share the server, keys and installer setup of
// Check.
class PlatformChoice : public Check, public ::testing::WithParamInterface<PlatformCase> {};

TEST_P(PlatformChoice, TakesOnlyItsOwnPlatformsPackage) {
  const PlatformCase& c = GetParam();
  // Has to come before check(), which asks the platform for its key through the installer.
  platform_.key = c.key;
  std::vector<release::Package> packages;
  for (const std::string& platform : c.listed) {
    // Each platform's bytes differ, and so do their digests: another platform's package under the
    // right name would fail the checksum.
    const std::string data = "the package for " + platform;
    more_packages_[platform + ".zip"] = data;
    packages.push_back({platform, platform + ".zip", release::sha256_hex(data),
                        static_cast<std::int64_t>(data.size())});
  }
  publish(release::manifest_json("0.8.0", packages));
  test::LoopbackHttpServer server([this](const auto& s) { return serve(s); });
  const Run r = check(server.port());
  ASSERT_FALSE(r.ec) << r.ec.message();
  const auto seen = server.seen();
  if (c.taken.empty()) {
    EXPECT_EQ(r.statuses, std::vector<Status>{Status::kCurrent});
    // The one request is the manifest's.
    EXPECT_EQ(seen.size(), 1U) << "a package was asked for";
    EXPECT_EQ(r.quits, 0);
    return;
  }
  EXPECT_EQ(r.statuses, (std::vector<Status>{Status::kDownloading, Status::kInstalling}));
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_TRUE(seen[1].head.starts_with("GET /downloads/" + c.taken + "?v=0.8.0 ")) << seen[1].head;
  EXPECT_EQ(platform_.unpacked, root_ / "config" / "update" / c.taken);
  EXPECT_EQ(r.quits, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PlatformChoice,
    ::testing::Values(
        PlatformCase{"linux-amd64", {"linux-amd64", "linux-arm64"}, "linux-amd64.zip"},
        PlatformCase{"linux-arm64", {"linux-amd64", "linux-arm64"}, "linux-arm64.zip"},
        PlatformCase{
            "linux-arm64", {"linux-arm64", "linux-amd64", "darwin-amd64"}, "linux-arm64.zip"},
        PlatformCase{"linux-arm64", {"linux-amd64", "darwin-amd64"}, ""},
        PlatformCase{"linux-amd64", {"linux-arm64"}, ""}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so the dashes are replaced. The
      // index keeps the names unique: the first case becomes linux_amd64_of_2_taken0, the fourth
      // linux_arm64_of_2_none3.
      std::string name = info.param.key + "_of_" + std::to_string(info.param.listed.size()) +
                         (info.param.taken.empty() ? "_none" : "_taken");
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name + std::to_string(info.index);
    });

// Three checks against one server, each stopped at a later step: reading the manifest, proving its
// signature, proving the package.
TEST_F(Check, FailuresEndTheCheck) {
  test::LoopbackHttpServer server([this](const auto& s) { return serve(s); });
  // No manifest: the fetch reports it and the check fails.
  Run r = check(server.port());
  EXPECT_TRUE(r.ec);
  // The callback still runs once, without a version, so whoever shows the result learns that the
  // fetch failed.
  EXPECT_EQ(r.fetched, std::vector<std::optional<std::string>>{std::nullopt});

  // Signed by someone else: nothing of it is taken.
  std::string error;
  // The manifest would be installable as it stands; only the key, made on the spot, is not the one
  // check() trusts.
  latest_ = release::sign_envelope(release::manifest_json("0.8.0", "test-os", "p.zip",
                                                          release::sha256_hex(package_), 11),
                                   release::generate_private_key_pem(), error)
                .value_or("");
  r = check(server.port());
  EXPECT_EQ(r.ec, UpdateErrc::kBadSignature);
  EXPECT_EQ(r.fetched, std::vector<std::optional<std::string>>{std::nullopt});
  // The signature is judged before version and platform, so not even kCurrent is reported.
  EXPECT_TRUE(r.statuses.empty());

  // A package that is not the one the manifest names.
  publish(release::manifest_json("0.8.0", "test-os", "p.zip", release::sha256_hex("other"), 11));
  // The size of 11 is right and only the digest is wrong, so the mismatch comes from the hash and
  // not from the length.
  r = check(server.port());
  EXPECT_EQ(r.ec, UpdateErrc::kChecksumMismatch);
  // The check ends before kInstalling; the installed program is neither replaced nor restarted.
  EXPECT_EQ(r.statuses, std::vector<Status>{Status::kDownloading});
  EXPECT_EQ(platform_.relaunched, 0);
  EXPECT_EQ(r.quits, 0);
}

}  // namespace
}  // namespace brisel::update
