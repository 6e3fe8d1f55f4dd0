// Installing a release into bundles in temporary folders: the Linux tools for
// real (libarchive, our copy, the new bundle's "--version", a detached
// relaunch), the macOS tools through a runner that stands in for ditto,
// codesign and open, and a runner that fails where a failure must be forced.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/linux/bundle_linux.hpp"
#include "platform/macos/bundle_macos.hpp"
#include "platform/process_runner.hpp"
#include "support/zip_writer.hpp"
#include "update/installer.hpp"
#include "update/update_errors.hpp"

namespace brisel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Command;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_file(const fs::path& p, std::string_view data, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(p, mode);
}

// Everything below `dir`, as relative paths.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(fs::relative(it->path(), dir).string());
  return out;
}

class ReplaceableRunner final : public ProcessRunner {
 public:
  std::error_code run(const std::vector<std::string>& argv) override { return real.run(argv); }
  std::error_code run_output(const std::vector<std::string>& argv, std::size_t limit,
                             Duration time_limit, std::string& out) override {
    return real.run_output(argv, limit, time_limit, out);
  }
  std::error_code start_detached(const std::vector<std::string>& argv) override {
    if (fail_start) return std::make_error_code(std::errc::permission_denied);
    return real.start_detached(argv);
  }
  platform::SystemProcessRunner real;
  bool fail_start = false;
};

class Installing : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("brisel-install-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "update");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A bundle whose executable answers "--version" with `version` and, when
  // started otherwise, writes its arguments and open descriptors to "launched".
  void make_bundle(const fs::path& dir, const std::string& version) {
    const std::string launched = (root_ / "launched").string();
    write_file(dir / "brisel-node",
               "#!/bin/sh\n"
               "if [ \"$1\" = --version ]; then echo " +
                   version +
                   "; exit 0; fi\n"
                   "{ echo \"args $*\"; echo \"stdin $(readlink /proc/$$/fd/0)\";"
                   " for f in /proc/$$/fd/*; do echo \"fd ${f##*/}\"; done; echo end; } > " +
                   launched + ".tmp\nmv " + launched + ".tmp " + launched + "\n",
               fs::perms(0755));
    write_file(dir / "brisel-node.desktop", "[Desktop Entry]\n");
    write_file(dir / "brisel-node.png", "png");
  }
  fs::path installed() const { return root_ / "apps" / "brisel-node"; }
  fs::path previous() const { return root_ / "apps" / "brisel-node.updating-old"; }
  fs::path package() const { return root_ / "update" / "p.zip"; }

  // Packs the folders made by `fill` (under a staging folder) into package().
  void pack(const std::function<void(const fs::path&)>& fill) {
    const fs::path staging = root_ / "staging";
    fs::remove_all(staging);
    fs::create_directories(staging);
    fill(staging);
    std::vector<test::ZipEntry> entries;
    for (const auto& top : fs::directory_iterator(staging)) {
      auto e = test::zip_entries_of(top.path(), top.path().filename().string());
      entries.insert(entries.end(), e.begin(), e.end());
    }
    test::write_zip(package(), entries);
  }

  std::string installed_version() { return read_file(installed() / "brisel-node"); }

  fs::path root_;
  ReplaceableRunner runner_;
  platform::LinuxBundlePlatform linux_{runner_, "linux-amd64", Timing{}, 1 << 20};
};

TEST_F(Installing, LinuxSwapsRelaunchesAndCleansUp) {
  make_bundle(installed(), "0.7.0");
  // The program was started through a link: the bundle is found from its target.
  fs::create_directories(root_ / "bin");
  fs::create_symlink(installed() / "brisel-node", root_ / "bin" / "brisel-node");
  // A leftover of an interrupted installation goes first.
  write_file(previous() / "junk", "x");
  pack([&](const fs::path& s) { make_bundle(s / "Brisel Node 0.8.0", "0.8.0"); });

  Installer installer(linux_, (root_ / "bin" / "brisel-node").string());
  fs::path bundle;
  ASSERT_FALSE(installer.app_bundle(bundle));
  EXPECT_EQ(bundle, installed());
  EXPECT_TRUE(installer.supported());

  // A descriptor that must not reach the new process.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::dup2(sock, 50), 50);
  const std::error_code ec = installer.apply(package(), root_ / "update", "0.8.0");
  ::close(50);
  ::close(sock);
  ASSERT_FALSE(ec) << ec.message();

  // The new bundle under the running bundle's own name, modes kept.
  EXPECT_NE(installed_version().find("echo 0.8.0"), std::string::npos);
  EXPECT_EQ(fs::status(installed() / "brisel-node").permissions(), fs::perms(0755));
  EXPECT_TRUE(fs::exists(previous() / "brisel-node"));
  EXPECT_FALSE(fs::exists(previous() / "junk"));

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(root_ / "launched") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const std::string launched = read_file(root_ / "launched");
  EXPECT_NE(launched.find("args --background --after-update\n"), std::string::npos) << launched;
  EXPECT_NE(launched.find("stdin /dev/null\n"), std::string::npos) << launched;
  EXPECT_EQ(launched.find("fd 50\n"), std::string::npos) << launched;

  installer.cleanup();
  EXPECT_FALSE(fs::exists(previous()));
  EXPECT_TRUE(fs::exists(installed() / "brisel-node"));
}

TEST_F(Installing, RefusalsBeforeTheSwapChangeNothing) {
  make_bundle(installed(), "0.7.0");
  const auto before = tree(root_ / "apps");
  Installer installer(linux_, (installed() / "brisel-node").string());
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> fill;
    std::error_code want;
  };
  const Case cases[] = {
      {"two bundles",
       [&](const fs::path& s) {
         make_bundle(s / "a", "0.8.0");
         make_bundle(s / "b", "0.8.0");
       },
       UpdateErrc::kBadPackage},
      {"no bundle", [&](const fs::path& s) { write_file(s / "a" / "brisel-node", "x"); },
       UpdateErrc::kBadPackage},
      {"another version", [&](const fs::path& s) { make_bundle(s / "a", "0.9.0"); },
       UpdateErrc::kBadBundle},
      {"no executable",
       [&](const fs::path& s) {
         make_bundle(s / "a", "0.8.0");
         fs::remove(s / "a" / "brisel-node");
       },
       UpdateErrc::kBadBundle},
      {"not executable",
       [&](const fs::path& s) {
         make_bundle(s / "a", "0.8.0");
         fs::permissions(s / "a" / "brisel-node", fs::perms(0644));
       },
       UpdateErrc::kBadBundle},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "update" / "x");
    pack(c.fill);
    EXPECT_EQ(installer.apply(package(), root_ / "update", "0.8.0"), c.want) << c.what;
    EXPECT_EQ(tree(root_ / "apps"), before) << c.what;
    EXPECT_FALSE(fs::exists(root_ / "launched")) << c.what;
  }
}

TEST_F(Installing, FailedRelaunchRollsBack) {
  make_bundle(installed(), "0.7.0");
  pack([&](const fs::path& s) { make_bundle(s / "brisel-node", "0.8.0"); });
  runner_.fail_start = true;
  Installer installer(linux_, (installed() / "brisel-node").string());
  EXPECT_EQ(installer.apply(package(), root_ / "update", "0.8.0"), std::errc::permission_denied);
  EXPECT_NE(installed_version().find("echo 0.7.0"), std::string::npos);
  EXPECT_FALSE(fs::exists(previous()));
}

TEST_F(Installing, WhereUpdatesAreSupported) {
  fs::create_directories(root_ / "build");
  write_file(root_ / "build" / "brisel-node", "x", fs::perms(0755));
  Installer build_folder(linux_, (root_ / "build" / "brisel-node").string());
  fs::path bundle;
  EXPECT_EQ(build_folder.app_bundle(bundle), UpdateErrc::kNotABundle);
  EXPECT_FALSE(build_folder.supported());
  Installer unknown(linux_, "");
  EXPECT_EQ(unknown.app_bundle(bundle), UpdateErrc::kNoExecutablePath);
  EXPECT_EQ(std::error_code(UpdateErrc::kNoExecutablePath).message(),
            "cannot find executable path");

  EXPECT_TRUE(writable(root_));
  EXPECT_EQ(tree(root_).count("update"), 1U);
  EXPECT_EQ(tree(root_).size(), 3U) << "the probe is gone";
  EXPECT_FALSE(writable("/proc"));
  EXPECT_FALSE(writable(root_ / "missing"));
}

// ---- Unpacking refuses entries that would land outside ----

TEST_F(Installing, UnpackKeepsEveryEntryInside) {
  const fs::path dest = root_ / "update" / "x";
  const std::string abs = (root_ / "abs-evil").string();
  using test::ZipEntry;
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::error_code want;
  };
  const Case cases[] = {
      {"dot-dot",
       {{"ok", S_IFREG | 0644, "1"}, {"../evil", S_IFREG | 0644, "x"}},
       UpdateErrc::kUnsafeArchiveEntry},
      {"dot-dot inside", {{"a/../../evil", S_IFREG | 0644, "x"}}, UpdateErrc::kUnsafeArchiveEntry},
      {"absolute", {{abs, S_IFREG | 0644, "x"}}, UpdateErrc::kUnsafeArchiveEntry},
      {"link out", {{"l", S_IFLNK | 0777, "../.."}}, UpdateErrc::kUnsafeArchiveEntry},
      {"link absolute", {{"l", S_IFLNK | 0777, "/etc"}}, UpdateErrc::kUnsafeArchiveEntry},
      {"link up and down", {{"d/l", S_IFLNK | 0777, "../../x"}}, UpdateErrc::kUnsafeArchiveEntry},
      {"device", {{"c", S_IFCHR | 0644, ""}}, UpdateErrc::kUnsafeArchiveEntry},
      {"too many bytes",
       {{"a", S_IFREG | 0644, std::string(40'000, 'a')},
        {"b", S_IFREG | 0644, std::string(40'000, 'b')}},
       UpdateErrc::kArchiveTooLarge},
      {"not a zip", {}, UpdateErrc::kBadArchive},
  };
  for (const auto& c : cases) {
    fs::remove_all(dest);
    if (c.entries.empty()) {
      write_file(package(), "this is no zip archive");
    } else {
      test::write_zip(package(), c.entries);
    }
    const auto before = tree(root_);
    EXPECT_EQ(platform::unpack_zip(package(), dest, 64 * 1024), c.want) << c.what;
    std::set<std::string> after = tree(root_);
    std::erase_if(after, [](const std::string& p) { return p.starts_with("update/x"); });
    EXPECT_EQ(after, before) << c.what << ": something landed outside the extraction folder";
    EXPECT_FALSE(fs::exists(root_ / "evil")) << c.what;
    EXPECT_FALSE(fs::exists(abs)) << c.what;
  }

  // libarchive reads a FIFO entry of a zip archive as a regular file: no FIFO
  // is ever made.
  fs::remove_all(dest);
  test::write_zip(package(), {{"f", S_IFIFO | 0644, ""}});
  EXPECT_FALSE(platform::unpack_zip(package(), dest, 64 * 1024));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / "f")));

  // What stays below is unpacked, links included, modes less the special bits.
  fs::remove_all(dest);
  test::write_zip(package(), {{"b/", S_IFDIR | 0755, ""},
                              {"b/run", S_IFREG | 04755, "#!/bin/sh\n"},
                              {"b/ln", S_IFLNK | 0777, "run"},
                              {"b/./c/d", S_IFREG | 0600, "d"}});
  ASSERT_FALSE(platform::unpack_zip(package(), dest, 64 * 1024));
  EXPECT_EQ(fs::status(dest / "b" / "run").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::read_symlink(dest / "b" / "ln"), "run");
  EXPECT_EQ(read_file(dest / "b" / "c" / "d"), "d");
}

// ---- macOS: the system's commands, stood in for by a runner ----

class ScriptedRunner final : public ProcessRunner {
 public:
  std::error_code run(const std::vector<std::string>& argv) override {
    commands.push_back(argv);
    return on_run ? on_run(argv) : std::error_code();
  }
  std::error_code run_output(const std::vector<std::string>& argv, std::size_t, Duration,
                             std::string&) override {
    commands.push_back(argv);
    return {};
  }
  std::error_code start_detached(const std::vector<std::string>& argv) override {
    commands.push_back(argv);
    return start_result;
  }
  std::vector<Command> commands;
  std::function<std::error_code(const Command&)> on_run;
  std::error_code start_result;
};

TEST(MacCommands, ExactArgumentLists) {
  EXPECT_EQ(platform::ditto_unpack_command("/c/update/p.zip", "/c/update/x"),
            (Command{"/usr/bin/ditto", "-x", "-k", "/c/update/p.zip", "/c/update/x"}));
  EXPECT_EQ(
      platform::codesign_verify_command("/c/update/x/New.app"),
      (Command{"/usr/bin/codesign", "--verify", "--deep", "--strict", "/c/update/x/New.app"}));
  EXPECT_EQ(platform::ditto_copy_command("/c/update/x/New.app", "/Applications/Brisel Node.app"),
            (Command{"/usr/bin/ditto", "/c/update/x/New.app", "/Applications/Brisel Node.app"}));
  EXPECT_EQ(platform::open_relaunch_command("/Applications/Brisel Node.app"),
            (Command{"/usr/bin/open", "-n", "/Applications/Brisel Node.app", "--args",
                     "--background", "--after-update"}));
}

TEST_F(Installing, MacFlowAndRollBack) {
  const fs::path app = root_ / "Applications" / "Brisel Node.app";
  const fs::path exe = app / "Contents" / "MacOS" / "brisel-node";
  write_file(exe, "old", fs::perms(0755));
  const fs::path x = root_ / "update" / "x";
  ScriptedRunner runner;
  bool copy_fails = false;
  runner.on_run = [&](const Command& c) -> std::error_code {
    if (c[1] == "-x") {  // unpack: one bundle and a stray file
      write_file(x / "New.app" / "Contents" / "MacOS" / "brisel-node", "new", fs::perms(0755));
      write_file(x / "notes.txt", "");
    } else if (c[0] == "/usr/bin/ditto") {  // copy into place, perhaps half of it
      write_file(fs::path(c[2]) / "Contents" / "partial", "");
      if (copy_fails) return command_exit_error(1);
      write_file(fs::path(c[2]) / "Contents" / "MacOS" / "brisel-node", "new", fs::perms(0755));
    }
    return {};
  };
  platform::MacBundlePlatform mac(runner);
  EXPECT_EQ(mac.platform_key(), "darwin-amd64");
  Installer installer(mac, exe.string());

  copy_fails = true;
  const std::error_code failed = installer.apply(package(), root_ / "update", "0.8.0");
  EXPECT_EQ(failed, command_exit_error(1));
  EXPECT_EQ(failed.message(), "exit_status_1");
  EXPECT_EQ(read_file(exe), "old");
  EXPECT_FALSE(fs::exists(app / "Contents" / "partial"));
  EXPECT_FALSE(fs::exists(root_ / "Applications" / "Brisel Node.app.updating-old"));
  ASSERT_EQ(runner.commands.size(), 3U);
  EXPECT_EQ(runner.commands[0], platform::ditto_unpack_command(package(), x));
  EXPECT_EQ(runner.commands[1], platform::codesign_verify_command(x / "New.app"));
  EXPECT_EQ(runner.commands[2], platform::ditto_copy_command(x / "New.app", app));

  // A bad signature stops it before anything outside the update folder moves.
  runner.commands.clear();
  fs::remove_all(x);
  const auto codesign = runner.on_run;
  runner.on_run = [&](const Command& c) {
    return c[0] == "/usr/bin/codesign" ? command_exit_error(1) : codesign(c);
  };
  EXPECT_EQ(installer.apply(package(), root_ / "update", "0.8.0"), UpdateErrc::kBadSignature);
  EXPECT_EQ(runner.commands.size(), 2U);
  EXPECT_EQ(read_file(exe), "old");

  runner.on_run = codesign;
  runner.commands.clear();
  fs::remove_all(x);
  copy_fails = false;
  ASSERT_FALSE(installer.apply(package(), root_ / "update", "0.8.0"));
  EXPECT_EQ(read_file(exe), "new");
  ASSERT_EQ(runner.commands.size(), 4U);
  EXPECT_EQ(runner.commands[3], platform::open_relaunch_command(app));
  EXPECT_EQ(read_file(root_ / "Applications" / "Brisel Node.app.updating-old" / "Contents" /
                      "MacOS" / "brisel-node"),
            "old");
  installer.cleanup();
  EXPECT_FALSE(fs::exists(root_ / "Applications" / "Brisel Node.app.updating-old"));

  // Outside a ".app" folder there is no bundle.
  platform::MacBundlePlatform other(runner);
  fs::path bundle;
  EXPECT_EQ(other.bundle_of("/usr/local/bin/brisel-node", bundle), UpdateErrc::kNotABundle);
}

}  // namespace
}  // namespace brisel::update
