// Installing a release into bundles in temporary folders: the Linux tools for
// real (libarchive, our copy, the new bundle's "--version", the atomic
// exchange, a detached relaunch), the macOS tools through a runner that
// stands in for ditto, codesign and open, and a runner that fails where a
// failure must be forced. Kills at each step of a swap are real: a forked
// child installs and is ended at that step (BRISEL_TEST_UPDATE_CRASH_AT).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/linux/bundle_linux.hpp"
#include "platform/macos/bundle_macos.hpp"
#include "platform/process_runner.hpp"
#include "support/per_test_dir.hpp"
#include "support/test_files.hpp"
#include "support/zip_writer.hpp"
#include "update/bundle_marker.hpp"
#include "update/installer.hpp"
#include "update/update_errors.hpp"

// Every call of umask() in this process, libarchive's included: unpacking
// must never make one (it would change the mode of files other threads
// create at that moment).
std::atomic<int> g_umask_calls{0};
extern "C" mode_t umask(mode_t mask) noexcept {
  g_umask_calls.fetch_add(1);
  using Real = mode_t (*)(mode_t);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "umask"));
  return real(mask);
}

namespace brisel::update {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using namespace std::chrono_literals;
using platform::Command;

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

// The marker a package writes: every file now in `dir`, under `version`.
void write_marker(const fs::path& dir, const std::string& version) {
  BundleMarker m;
  m.name = "brisel-node";
  m.version = version;
  m.files = files_below(dir);
  m.files.emplace_back(kBundleMarker);
  write_file(dir / kBundleMarker, marker_json(m));
}

class ReplaceableRunner final : public ProcessRunner {
 public:
  std::error_code run(const std::vector<std::string>& argv) override { return real.run(argv); }
  std::error_code run_output(const std::vector<std::string>& argv, std::size_t limit,
                             Duration time_limit, std::string& out) override {
    return real.run_output(argv, limit, time_limit, out);
  }
  std::error_code start_detached(const std::vector<std::string>& argv) override {
    started.push_back(argv);
    if (fail_start) return std::make_error_code(std::errc::permission_denied);
    return real.start_detached(argv);
  }
  platform::SystemProcessRunner real;
  std::vector<Command> started;
  bool fail_start = false;
};

// The Linux tools, with the atomic exchange switched off on demand (a file
// system that cannot: the swap falls back to three renames).
class SwitchablePlatform final : public BundlePlatform {
 public:
  explicit SwitchablePlatform(BundlePlatform& real) : real_(real) {}
  std::string_view platform_key() const override { return real_.platform_key(); }
  std::error_code bundle_of(const fs::path& e, fs::path& b) const override {
    return real_.bundle_of(e, b);
  }
  std::error_code check_contents(const fs::path& b) const override {
    return real_.check_contents(b);
  }
  bool is_bundle_entry(const fs::path& e) const override { return real_.is_bundle_entry(e); }
  std::error_code unpack(const fs::path& p, const fs::path& x) override {
    return real_.unpack(p, x);
  }
  std::error_code verify(const fs::path& b, std::string_view v) override {
    return real_.verify(b, v);
  }
  std::error_code copy(const fs::path& f, const fs::path& t) override { return real_.copy(f, t); }
  std::error_code exchange(const fs::path& a, const fs::path& b) override {
    if (no_exchange) return std::make_error_code(std::errc::invalid_argument);
    return real_.exchange(a, b);
  }
  std::error_code relaunch(const fs::path& b) override { return real_.relaunch(b); }
  bool no_exchange = false;

 private:
  BundlePlatform& real_;
};

class Installing : public ::testing::Test {
 protected:
  void SetUp() override {
    remove_tree(root_);
    fs::create_directories(root_ / "update");
  }
  void TearDown() override { remove_tree(root_); }

  // A bundle whose executable answers "--version" with `version` and, when
  // started otherwise, writes its arguments and open descriptors to "launched".
  // `extra` adds files before the marker is written.
  void make_bundle(const fs::path& dir, const std::string& version,
                   const std::function<void(const fs::path&)>& extra = {}) {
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
    if (extra) extra(dir);
    write_marker(dir, version);
  }
  fs::path installed() const { return root_ / "apps" / "brisel-node"; }
  fs::path journal() const { return root_ / "apps" / "brisel-node.updating"; }
  // The previous bundle while an installation awaits the new version's start.
  fs::path kept() const { return journal() / "bundle"; }
  fs::path package() const { return root_ / "update" / "p.zip"; }
  fs::path exe() const { return installed() / "brisel-node"; }

  // Packs the folders made by `fill` (under a staging folder) into package().
  void pack(const std::function<void(const fs::path&)>& fill) {
    const fs::path staging = root_ / "staging";
    remove_tree(staging);
    fs::create_directories(staging);
    fill(staging);
    std::vector<test::ZipEntry> entries;
    for (const auto& top : fs::directory_iterator(staging)) {
      auto e = test::zip_entries_of(top.path(), top.path().filename().string());
      entries.insert(entries.end(), e.begin(), e.end());
    }
    test::write_zip(package(), entries);
    remove_tree(root_ / "update" / "x");
  }

  std::string installed_version() { return read_file(exe()); }
  bool installed_is(const std::string& version) {
    return installed_version().find("echo " + version + ";") != std::string::npos;
  }
  // What the installed program answers to --version.
  std::string answers() {
    std::string out;
    if (runner_.real.run_output({exe().string(), "--version"}, 64, 10s, out)) return "(no answer)";
    return out;
  }

  test::TempDir root_ = test::per_test_dir("install");
  ReplaceableRunner runner_;
  platform::LinuxBundlePlatform linux_{runner_, "linux-amd64", Timing{}, 1 << 20};
};

TEST_F(Installing, LinuxSwapsRelaunchesConfirmsAndCleansUp) {
  make_bundle(installed(), "0.7.0");
  // The program was started through a link: the bundle is found from its target.
  fs::create_directories(root_ / "bin");
  fs::create_symlink(exe(), root_ / "bin" / "brisel-node");
  // What an installation by an earlier version left: only the program's files.
  const fs::path legacy = root_ / "apps" / "brisel-node.updating-old";
  write_file(legacy / "brisel-node", "old");
  write_file(legacy / "brisel-node.desktop", "old");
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

  // The new bundle under the running bundle's own name, modes kept; the
  // previous one kept beside it until the new version has started.
  EXPECT_TRUE(installed_is("0.8.0"));
  EXPECT_EQ(fs::status(exe()).permissions(), fs::perms(0755));
  EXPECT_NE(read_file(kept() / "brisel-node").find("echo 0.7.0;"), std::string::npos);

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(root_ / "launched") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const std::string launched = read_file(root_ / "launched");
  EXPECT_NE(launched.find("args --background --after-update\n"), std::string::npos) << launched;
  EXPECT_NE(launched.find("stdin /dev/null\n"), std::string::npos) << launched;
  EXPECT_EQ(launched.find("fd 50\n"), std::string::npos) << launched;

  // The new version's start adopts the installation and, once it answers,
  // confirms it: only then does the previous bundle go.
  Installer started(linux_, exe().string());
  EXPECT_EQ(started.cleanup(), Installer::Start::kGoOn);
  EXPECT_TRUE(started.awaiting_confirmation());
  EXPECT_TRUE(fs::exists(kept()));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(started.confirm());
  EXPECT_FALSE(fs::exists(journal()));
  installer.await_successor();  // the old process: confirmed, nothing to do
  EXPECT_TRUE(installed_is("0.8.0"));
  EXPECT_EQ(tree(root_ / "apps"),
            (std::set<std::string>{
                "brisel-node", "brisel-node/brisel-node", "brisel-node/brisel-node.bundle",
                "brisel-node/brisel-node.desktop", "brisel-node/brisel-node.png"}));
}

TEST_F(Installing, OwnerFilesAreNeverMoved) {
  make_bundle(installed(), "0.7.0");
  pack([&](const fs::path& s) { make_bundle(s / "brisel-node", "0.8.0"); });
  Installer installer(linux_, exe().string());
  for (const char* foreign : {"notes.txt", "photos/2024/a.jpg"}) {
    write_file(installed() / foreign, "mine");
    const auto before = tree(root_ / "apps");
    const std::error_code ec = installer.apply(package(), root_ / "update", "0.8.0");
    EXPECT_EQ(ec, UpdateErrc::kForeignFiles) << foreign;
    EXPECT_EQ(ec.message(), "foreign_files");
    EXPECT_EQ(tree(root_ / "apps"), before) << foreign;
    EXPECT_EQ(read_file(installed() / foreign), "mine");
    EXPECT_TRUE(installed_is("0.7.0"));
    EXPECT_TRUE(runner_.started.empty());
    // The start leaves the owner's files alone too.
    EXPECT_EQ(Installer(linux_, exe().string()).cleanup(), Installer::Start::kGoOn);
    EXPECT_EQ(tree(root_ / "apps"), before) << foreign;
    fs::remove(installed() / foreign);
  }

  // A folder that merely holds the program and its desktop entry (the owner's
  // ~/bin, a copy on the desktop) is no bundle: it never updates itself.
  const fs::path plain = root_ / "Desktop";
  write_file(plain / "brisel-node", "x", fs::perms(0755));
  write_file(plain / "brisel-node.desktop", "[Desktop Entry]\n");
  write_file(plain / "report.odt", "mine");
  Installer unmarked(linux_, (plain / "brisel-node").string());
  fs::path bundle;
  EXPECT_EQ(unmarked.app_bundle(bundle), UpdateErrc::kNotABundle);
  EXPECT_FALSE(unmarked.supported());
  EXPECT_EQ(unmarked.apply(package(), root_ / "update", "0.8.0"), UpdateErrc::kNotABundle);
  // Nor is one whose marker names another program or leaves the executable out.
  write_file(plain / "brisel-node.bundle",
             R"({"name":"other","version":"1","files":["brisel-node","brisel-node.bundle"]})");
  EXPECT_EQ(unmarked.app_bundle(bundle), UpdateErrc::kNotABundle);
  write_file(plain / "brisel-node.bundle",
             R"({"name":"brisel-node","version":"1","files":["brisel-node.bundle"]})");
  EXPECT_EQ(unmarked.app_bundle(bundle), UpdateErrc::kNotABundle);
  EXPECT_EQ(read_file(plain / "report.odt"), "mine");
}

TEST_F(Installing, RefusalsBeforeTheSwapChangeNothing) {
  make_bundle(installed(), "0.7.0");
  const auto before = tree(root_ / "apps");
  Installer installer(linux_, exe().string());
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
      {"no marker",
       [&](const fs::path& s) {
         make_bundle(s / "a", "0.8.0");
         fs::remove(s / "a" / "brisel-node.bundle");
       },
       UpdateErrc::kBadPackage},
      {"another version", [&](const fs::path& s) { make_bundle(s / "a", "0.9.0"); },
       UpdateErrc::kBadBundle},
      {"marker of another version",
       [&](const fs::path& s) {
         make_bundle(s / "a", "0.8.0");
         write_marker(s / "a", "0.9.0");
       },
       UpdateErrc::kBadBundle},
      {"a file the marker leaves out",
       [&](const fs::path& s) {
         make_bundle(s / "a", "0.8.0");
         write_file(s / "a" / "stray", "x");
       },
       UpdateErrc::kBadBundle},
      {"a listed file missing",
       [&](const fs::path& s) {
         make_bundle(s / "a", "0.8.0");
         fs::remove(s / "a" / "brisel-node.png");
       },
       UpdateErrc::kBadBundle},
      {"no executable",
       [&](const fs::path& s) {
         make_bundle(s / "a", "0.8.0", [](const fs::path& d) { fs::remove(d / "brisel-node"); });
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
    pack(c.fill);
    EXPECT_EQ(installer.apply(package(), root_ / "update", "0.8.0"), c.want) << c.what;
    EXPECT_EQ(tree(root_ / "apps"), before) << c.what;
    EXPECT_FALSE(fs::exists(root_ / "launched")) << c.what;
  }
}

TEST_F(Installing, VersionTextsCompareAsVersions) {
  // A manifest may write its version with a leading "v"; the program answers
  // without one. The same version either way.
  make_bundle(installed(), "0.7.0");
  pack([&](const fs::path& s) { make_bundle(s / "brisel-node", "0.8.0"); });
  Installer installer(linux_, exe().string());
  EXPECT_FALSE(installer.apply(package(), root_ / "update", "v0.8.0"));
  EXPECT_TRUE(installed_is("0.8.0"));
}

TEST_F(Installing, FailedRelaunchRollsBack) {
  make_bundle(installed(), "0.7.0");
  pack([&](const fs::path& s) { make_bundle(s / "brisel-node", "0.8.0"); });
  runner_.fail_start = true;
  Installer installer(linux_, exe().string());
  EXPECT_EQ(installer.apply(package(), root_ / "update", "0.8.0"), std::errc::permission_denied);
  EXPECT_TRUE(installed_is("0.7.0"));
  EXPECT_FALSE(fs::exists(journal()));
  installer.await_successor();  // nothing was handed over
  EXPECT_TRUE(installed_is("0.7.0"));
}

// Read-only folders stop the owner (not root) from removing what is inside
// them: as root, the updates run in a child that has given root up.
TEST_F(Installing, ReadOnlyFoldersDoNotStopUpdates) {
  const auto read_only_lib = [](const fs::path& d) {
    write_file(d / "lib" / "plugin.so", "so", fs::perms(0444));
    fs::permissions(d / "lib", fs::perms(0555));
  };
  const auto updates = [&]() -> std::string {
    make_bundle(installed(), "0.7.0", read_only_lib);
    for (const std::string version : {"0.8.0", "0.9.0"}) {
      // The previous package's unpacked folders are read-only too.
      remove_tree(root_ / "update");
      fs::create_directories(root_ / "update");
      pack([&](const fs::path& s) { make_bundle(s / "brisel-node", version, read_only_lib); });
      Installer installer(linux_, exe().string());
      if (const std::error_code ec = installer.apply(package(), root_ / "update", version))
        return version + ": " + ec.message();
      Installer started(linux_, exe().string());
      if (started.cleanup() != Installer::Start::kGoOn || !started.confirm())
        return version + ": not confirmed";
      if (fs::exists(journal())) return version + ": the previous bundle stayed";
      if (!installed_is(version)) return version + ": not installed";
      if (fs::status(installed() / "lib").permissions() != fs::perms(0555))
        return version + ": the folder's mode changed";
    }
    return {};
  };
  fs::permissions(root_, fs::perms(0777));
  fs::permissions(root_ / "update", fs::perms(0777));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(2);
    const std::string why = updates();
    if (!why.empty()) std::fprintf(stderr, "ReadOnlyFoldersDoNotStopUpdates: %s\n", why.c_str());
    ::_exit(why.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "see the child's message above";
}

// A kill at every step of an installation, with the atomic exchange and with
// three renames: the program at the bundle's path still starts, and the next
// start finishes or undoes the installation.
TEST_F(Installing, KillAtEveryStepLeavesAProgramThatStarts) {
  SwitchablePlatform platform(linux_);
  struct Step {
    const char* name;
    const char* then;  // the version installed once a start has settled it
  };
  const Step steps[] = {{"staging", "0.7.0"},
                        {"staged", "0.7.0"},
                        {"exchanged", "0.8.0"},
                        {"swapped", "0.8.0"},
                        {"relaunched", "0.8.0"}};
  for (const bool renames : {false, true}) {
    platform.no_exchange = renames;
    for (const auto& step : steps) {
      const std::string what = std::string(step.name) + (renames ? " (renames)" : "");
      remove_tree(root_ / "apps");
      make_bundle(installed(), "0.7.0");
      pack([&](const fs::path& s) { make_bundle(s / "brisel-node", "0.8.0"); });

      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::setenv("BRISEL_TEST_UPDATE_CRASH_AT", step.name, 1);
        Installer installer(platform, exe().string());
        (void)installer.apply(package(), root_ / "update", "0.8.0");
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 86) << what << ": did not stop there";

      // The program in place starts, whichever version it is.
      const std::string first = answers();
      EXPECT_TRUE(first == "0.7.0\n" || first == "0.8.0\n") << what << ": " << first;
      // Its start settles the journal.
      Installer start(platform, exe().string());
      EXPECT_EQ(start.cleanup(), Installer::Start::kGoOn) << what;
      if (start.awaiting_confirmation()) {
        EXPECT_TRUE(fs::exists(kept())) << what << ": the previous bundle must wait";
        EXPECT_TRUE(start.confirm()) << what;
      }
      EXPECT_FALSE(fs::exists(journal())) << what;
      EXPECT_EQ(answers(), std::string(step.then) + "\n") << what;
      EXPECT_EQ(first, answers()) << what << ": the start changed the program under it";
      EXPECT_FALSE(linux_.check_contents(installed())) << what;
    }
  }
}

// A new version that never confirms: the old process, waiting for it, gives
// the bundle back and starts itself again; if the old process is gone too,
// the next start does it, also when killed midway through the roll-back.
TEST_F(Installing, NewVersionThatNeverConfirmsIsRolledBack) {
  const Command relaunch_old{exe().string(), "--background", "--after-update"};
  const auto install = [&] {
    remove_tree(root_ / "apps");
    make_bundle(installed(), "0.7.0");
    pack([&](const fs::path& s) { make_bundle(s / "brisel-node", "0.8.0"); });
    runner_.started.clear();
  };
  // Runs cleanup() in a process of its own that then ends without
  // confirming; `crash_at` stops it there instead.
  const auto failed_start = [&](const char* crash_at) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (crash_at != nullptr) ::setenv("BRISEL_TEST_UPDATE_CRASH_AT", crash_at, 1);
      Installer start(linux_, exe().string());
      (void)start.cleanup();
      ::_exit(start.awaiting_confirmation() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  // The old process waits (here 50 ms) and rolls back.
  install();
  Timing quick;
  quick.update_confirm_wait = 50ms;
  quick.update_confirm_poll = 5ms;
  {
    Installer old(linux_, exe().string(), quick);
    ASSERT_FALSE(old.apply(package(), root_ / "update", "0.8.0"));
    EXPECT_EQ(failed_start(nullptr), 0);  // adopted, then ended
    runner_.started.clear();
    old.await_successor();
    EXPECT_TRUE(installed_is("0.7.0"));
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(runner_.started, std::vector<Command>{relaunch_old});
  }

  // The old process is gone: the next start finds the new version's first
  // start ended unconfirmed, rolls back, starts the previous version and ends.
  for (const char* midway : {static_cast<const char*>(nullptr), "rolling_back"}) {
    install();
    Installer old(linux_, exe().string());
    ASSERT_FALSE(old.apply(package(), root_ / "update", "0.8.0"));
    EXPECT_EQ(failed_start(nullptr), 0);
    if (midway != nullptr) {
      EXPECT_EQ(failed_start(midway), 86);  // a start killed midway through the roll-back
      const std::string now = answers();
      EXPECT_TRUE(now == "0.7.0\n" || now == "0.8.0\n") << now;
    }
    runner_.started.clear();
    Installer next(linux_, exe().string());
    EXPECT_EQ(next.cleanup(), Installer::Start::kEnd);
    EXPECT_TRUE(installed_is("0.7.0"));
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(runner_.started, std::vector<Command>{relaunch_old});
    // The start of the previous version goes on as usual.
    EXPECT_EQ(Installer(linux_, exe().string()).cleanup(), Installer::Start::kGoOn);
  }
}

TEST(RemoveTree, ReadOnlyFoldersAndLinks) {
  const test::TempDir tmp("rm");
  const fs::path root = tmp.path();
  const fs::path outside = root / "outside";
  write_file(outside / "keep", "k");
  write_file(root / "t" / "a" / "b" / "f", "f", fs::perms(0));
  fs::create_directory_symlink(outside, root / "t" / "a" / "link");
  fs::permissions(root / "t" / "a" / "b", fs::perms(0500));
  fs::permissions(root / "t" / "a", fs::perms(0));
  remove_tree(root / "t");
  EXPECT_FALSE(fs::exists(root / "t"));
  EXPECT_EQ(read_file(outside / "keep"), "k");
  remove_tree(root);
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

  // What stays below is unpacked, links included, modes less the special bits,
  // without a call of umask().
  fs::remove_all(dest);
  const int umask_calls = g_umask_calls.load();
  test::write_zip(package(), {{"b/", S_IFDIR | 0755, ""},
                              {"b/run", S_IFREG | 04755, "#!/bin/sh\n"},
                              {"b/ln", S_IFLNK | 0777, "run"},
                              {"b/./c/d", S_IFREG | 0600, "d"},
                              {"ro/", S_IFDIR | 0555, ""},
                              {"ro/f", S_IFREG | 0444, "r"}});
  ASSERT_FALSE(platform::unpack_zip(package(), dest, 64 * 1024));
  EXPECT_EQ(fs::status(dest / "ro").permissions(), fs::perms(0555));
  EXPECT_EQ(read_file(dest / "ro" / "f"), "r");
  EXPECT_EQ(fs::status(dest / "b" / "run").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::read_symlink(dest / "b" / "ln"), "run");
  EXPECT_EQ(read_file(dest / "b" / "c" / "d"), "d");
  EXPECT_EQ(g_umask_calls.load(), umask_calls);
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
    } else if (c[0] == "/usr/bin/ditto") {  // copy beside the bundle, perhaps half of it
      write_file(fs::path(c[2]) / "Contents" / "partial", "");
      if (copy_fails) return command_exit_error(1);
      write_file(fs::path(c[2]) / "Contents" / "MacOS" / "brisel-node", "new", fs::perms(0755));
    }
    return {};
  };
  platform::MacBundlePlatform mac(runner, "darwin-arm64");
  EXPECT_EQ(mac.platform_key(), "darwin-arm64");
  Installer installer(mac, exe.string());

  copy_fails = true;
  const std::error_code failed = installer.apply(package(), root_ / "update", "0.8.0");
  EXPECT_EQ(failed, command_exit_error(1));
  EXPECT_EQ(failed.message(), "exit_status_1");
  EXPECT_EQ(read_file(exe), "old");
  EXPECT_FALSE(fs::exists(app / "Contents" / "partial"));
  const fs::path journal = root_ / "Applications" / "Brisel Node.app.updating";
  EXPECT_FALSE(fs::exists(journal));
  ASSERT_EQ(runner.commands.size(), 3U);
  EXPECT_EQ(runner.commands[0], platform::ditto_unpack_command(package(), x));
  EXPECT_EQ(runner.commands[1], platform::codesign_verify_command(x / "New.app"));
  EXPECT_EQ(runner.commands[2], platform::ditto_copy_command(x / "New.app", journal / "bundle"));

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
  EXPECT_EQ(read_file(journal / "bundle" / "Contents" / "MacOS" / "brisel-node"), "old");
  Installer started(mac, exe.string());
  EXPECT_EQ(started.cleanup(), Installer::Start::kGoOn);
  EXPECT_TRUE(started.confirm());
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(read_file(exe), "new");

  // Outside a ".app" folder there is no bundle.
  platform::MacBundlePlatform other(runner, "darwin-amd64");
  fs::path bundle;
  EXPECT_EQ(other.bundle_of("/usr/local/bin/brisel-node", bundle), UpdateErrc::kNotABundle);
}

}  // namespace
}  // namespace brisel::update
