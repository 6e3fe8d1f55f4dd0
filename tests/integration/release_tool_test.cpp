// brisel-release manifest, the real program: one manifest lists a package per
// platform, each by its own file's digest and size, and what it is given
// wrongly is refused with nothing printed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "release_signing.hpp"
#include "support/per_test_dir.hpp"
#include "update/manifest.hpp"

namespace brisel::release {
namespace {

namespace fs = std::filesystem;

// A status of -1 means there was no normal exit to report: the pipe could not be opened or the
// command was ended by a signal. Only standard output lands in `out`.
struct Ran {
  int status = -1;
  std::string out;
};

// Runs the tool with `args` (already quoted for the shell), standard error dropped.
Ran run_tool(const std::string& args) {
  Ran r;
  // Single quotes keep spaces in the program's path from splitting it. `args` goes to the shell as
  // it stands, so callers quote their own paths with file().
  const std::string command = std::string("'") + BRISEL_RELEASE_EXE + "' " + args + " 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  // Reads until fread gives 0, before pclose, so the tool can't block or fail on a full or closed
  // pipe. Appending by count keeps zero bytes.
  while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), p))
    r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  // pclose returns a wait status, not an exit code: exit 1 arrives as 256 on Linux and is unpacked
  // to 1 here.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class ReleaseTool : public ::testing::Test {
 protected:
  void SetUp() override {
    write("brisel-node-0.8.0-linux-amd64.zip", amd64_);
    write("brisel-node-0.8.0-linux-arm64.zip", arm64_);
  }
  void write(const std::string& name, const std::string& data) {
    // The temporary stream closes at the end of the statement, so the data is on file before the
    // tool reads it.
    std::ofstream(dir_ / name, std::ios::binary) << data;
  }
  std::string file(const std::string& name) const { return "'" + (dir_ / name).string() + "'"; }

  test::TempDir dir_ = test::per_test_dir("release_tool");
  // Plain text stands in for the archives. The lengths differ, 17 and 34 bytes, so swapped entries
  // show in the size as well as the digest.
  std::string amd64_ = "the amd64 package";
  std::string arm64_ = "the arm64 package, a little longer";
};

TEST_F(ReleaseTool, ManifestListsEachPlatformsPackage) {
  const Ran r = run_tool("manifest --version=0.8.0 --platform=linux-amd64 " +
                         file("brisel-node-0.8.0-linux-amd64.zip") + " --platform=linux-arm64 " +
                         file("brisel-node-0.8.0-linux-arm64.zip"));
  ASSERT_EQ(r.status, 0);
  update::UpdateManifest m;
  ASSERT_FALSE(update::decode_manifest(r.out, m)) << r.out;
  EXPECT_EQ(m.version, "0.8.0");
  ASSERT_EQ(m.files.size(), 2U) << r.out;
  const auto& amd = m.files.at("linux-amd64");
  // The manifest names the bare file, though the tool was given its full path.
  EXPECT_EQ(amd.path, "brisel-node-0.8.0-linux-amd64.zip");
  EXPECT_EQ(amd.sha256, sha256_hex(amd64_));
  EXPECT_EQ(amd.size, static_cast<std::int64_t>(amd64_.size()));
  const auto& arm = m.files.at("linux-arm64");
  EXPECT_EQ(arm.path, "brisel-node-0.8.0-linux-arm64.zip");
  EXPECT_EQ(arm.sha256, sha256_hex(arm64_));
  EXPECT_EQ(arm.size, static_cast<std::int64_t>(arm64_.size()));

  // One package, as before.
  const Ran one = run_tool("manifest --version=0.8.0 --platform=linux-arm64 " +
                           file("brisel-node-0.8.0-linux-arm64.zip"));
  ASSERT_EQ(one.status, 0);
  ASSERT_FALSE(update::decode_manifest(one.out, m)) << one.out;
  // `m` still held two entries from the first manifest, so a count of 1 also shows that decoding
  // replaces the old map.
  EXPECT_EQ(m.files.size(), 1U);
  EXPECT_TRUE(m.files.contains("linux-arm64"));
}

TEST_F(ReleaseTool, ManifestRefusesWhatItCannotList) {
  const std::string amd = file("brisel-node-0.8.0-linux-amd64.zip");
  const std::string arm = file("brisel-node-0.8.0-linux-arm64.zip");
  const std::string refused[] = {
      "manifest --platform=linux-amd64 " + amd,           // no version
      "manifest --version=0.8.0",                         // no package
      "manifest --version=0.8.0 --platform=linux-amd64",  // no file
      "manifest --version=0.8.0 --platform=linux-amd64 --platform=linux-arm64 " + arm,
      "manifest --version=0.8.0 --platform=linux-amd64 " + amd + " --platform=linux-amd64 " + arm,
      "manifest --version=0.8.0 --platform= " + amd,                             // empty key
      "manifest --version=0.8.0 " + amd,                                         // no key
      "manifest --version=0.8.0 --platform=linux-amd64 " + file("missing.zip"),  // unreadable
  };
  for (const std::string& args : refused) {
    const Ran r = run_tool(args);
    // Exactly 1, so a program the shell can't find (127) doesn't pass as a refusal.
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, "") << args;
  }
}

}  // namespace
}  // namespace brisel::release
