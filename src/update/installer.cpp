#include "update/installer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "update/bundle_marker.hpp"
#include "update/update_errors.hpp"
#include "update/update_journal.hpp"
#include "util/files.hpp"
#include "util/sizes.hpp"

namespace brisel::update {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code() {
  return {errno, std::system_category()};
}

// For tests of the real program: BRISEL_TEST_UPDATE_CRASH_AT=<step> ends the
// process at once, as a kill or a power loss would, when it reaches that
// step of an installation ("staging", "staged", "exchanged", "swapped",
// "relaunched"; in the new version "adopted", "confirmed"; "rolling_back").
void crash_point(std::string_view step) {
  const char* at = std::getenv(
      "BRISEL_TEST_UPDATE_CRASH_AT");  // NOLINT(concurrency-mt-unsafe): nothing here sets it
  if (at != nullptr && step == at) ::_exit(86);
}

// A folder's identity, which renames keep; 0 when `p` is no folder.
std::uint64_t identity(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_ino);
}

std::error_code sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_code();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = errno_code();
  ::close(fd);
  return ec;
}

std::error_code sync_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno_code();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = errno_code();
  ::close(fd);
  return ec;
}

bool process_alive(std::int64_t pid) {
  if (pid <= 0) return false;
  if (pid == ::getpid()) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

struct Paths {
  fs::path bundle;
  fs::path journal;   // bundle + ".updating"
  fs::path slot;      // the staged new bundle; after the swap, the previous one
  fs::path previous;  // the previous bundle midway through a swap by three renames
  fs::path state;     // the journal record
};

Paths paths_of(const fs::path& bundle) {
  Paths p;
  p.bundle = bundle;
  p.journal = bundle;
  p.journal += kJournalSuffix;
  p.slot = p.journal / "bundle";
  p.previous = p.journal / "previous";
  p.state = p.journal / "state";
  return p;
}

// An exclusive lock on the journal folder, held while the object lives:
// keeps an installation, the new version's start and the old version's wait
// apart.
class JournalLock {
 public:
  JournalLock() = default;
  JournalLock(const JournalLock&) = delete;
  JournalLock& operator=(const JournalLock&) = delete;
  ~JournalLock() { release(); }

  // False when the folder is missing or was replaced meanwhile, or, without
  // `wait`, when another process holds the lock.
  bool take(const fs::path& journal, bool wait) {
    fd_ = ::open(journal.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return false;
    int r = 0;
    do {
      r = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (r != 0 && errno == EINTR);
    struct stat held {};
    struct stat now {};
    if (r != 0 || ::fstat(fd_, &held) != 0 || ::lstat(journal.c_str(), &now) != 0 ||
        held.st_ino != now.st_ino || held.st_dev != now.st_dev) {
      release();
      return false;
    }
    return true;
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The record; a missing or unreadable one is a staging that never finished.
Journal load(const Paths& p) {
  bool truncated = false;
  const auto text = files::read_file(p.state, sizes::kMaxUpdateJournal, &truncated);
  if (!text || truncated) return Journal{};
  return parse_journal(*text).value_or(Journal{});
}

std::error_code store(const Paths& p, const Journal& j) {
  return files::replace_file(p.state, journal_json(j), 0600);
}

AtBundle at_bundle(const Paths& p, const Journal& j) {
  const std::uint64_t id = identity(p.bundle);
  if (id != 0 && id == j.new_id) return AtBundle::kNew;
  if (id != 0 && id == j.old_id) return AtBundle::kOld;
  return AtBundle::kOther;
}

Starter starter_of(const Journal& j) {
  if (j.starter == 0) return Starter::kNone;
  return process_alive(j.starter) ? Starter::kAlive : Starter::kGone;
}

// A swap by three renames that stopped midway leaves the previous bundle
// under "previous": put it where the decisions expect it (back at the
// bundle's path when that is empty, else into the slot).
void normalise(const Paths& p) {
  if (identity(p.previous) == 0) return;
  std::error_code ec;
  if (fs::symlink_status(p.bundle, ec).type() == fs::file_type::not_found) {
    fs::rename(p.previous, p.bundle, ec);
  } else if (identity(p.slot) == 0) {
    fs::rename(p.previous, p.slot, ec);
  }
  (void)sync_dir(p.journal);
  (void)sync_dir(p.bundle.parent_path());
}

// Exchanges the bundle and the slot: in one rename where the file system can,
// else by three (bundle -> previous, slot -> bundle, previous -> slot).
std::error_code swap(BundlePlatform& platform, const Paths& p) {
  std::error_code ec = platform.exchange(p.bundle, p.slot);
  if (ec == std::errc::not_supported || ec == std::errc::invalid_argument ||
      ec == std::errc::function_not_supported || ec == std::errc::operation_not_supported) {
    if (fs::rename(p.bundle, p.previous, ec); ec) return ec;
    if (fs::rename(p.slot, p.bundle, ec); ec) {
      std::error_code ignored;
      fs::rename(p.previous, p.bundle, ignored);
      return ec;
    }
    fs::rename(p.previous, p.slot, ec);
    ec = {};  // normalise() finishes it if this failed
  }
  if (ec) return ec;
  (void)sync_dir(p.bundle.parent_path());
  (void)sync_dir(p.journal);
  return {};
}

// Removes the journal folder: what it holds, then the folder itself (which
// stays when something else was put into it).
void discard(const Paths& p) {
  remove_tree(p.slot);
  remove_tree(p.previous);
  std::error_code ec;
  fs::remove(p.state, ec);
  std::vector<fs::path> temporary;
  for (fs::directory_iterator it(p.journal, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("state.tmp-")) temporary.push_back(it->path());
  }
  for (const auto& t : temporary) fs::remove(t, ec);
  fs::remove(p.journal, ec);
  (void)sync_dir(p.bundle.parent_path());
}

// Gives the bundle's path back to the previous bundle (the journal locked by
// the caller). The journal stays when that could not be done, for the next
// start.
void roll_back(BundlePlatform& platform, const Paths& p, Journal j) {
  j.state = JournalState::kRollingBack;
  (void)store(p, j);
  crash_point("rolling_back");
  if (identity(p.bundle) == j.new_id && identity(p.slot) == j.old_id) (void)swap(platform, p);
  if (identity(p.bundle) == j.old_id) discard(p);
}

// The previous bundle that installations of earlier versions left at
// bundle + ".updating-old": removed when it holds nothing but the program's
// own files.
void remove_legacy_previous(const BundlePlatform& platform, const fs::path& bundle) {
  fs::path legacy = bundle;
  legacy += ".updating-old";
  if (identity(legacy) == 0) return;
  BundleMarker known;
  known.files = {"brisel-node", "brisel-node-window.so", "brisel-node.desktop", "brisel-node.png",
                 std::string(kBundleMarker)};
  if (!platform.check_contents(legacy) || foreign_entries(legacy, known).empty())
    remove_tree(legacy);
}

}  // namespace

bool writable(const fs::path& dir) {
  std::string name = (dir / ".brisel-write-test-XXXXXX").string();
  // mkostemp creates the file exclusively with mode 0600 under a fresh name.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(name.c_str());
  return true;
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(path, ec).type();
  if (ec || type == fs::file_type::not_found) return;
  if (type == fs::file_type::directory) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    for (const auto& e : entries) remove_tree(e);
  }
  fs::remove(path, ec);
}

std::error_code sync_tree(const fs::path& path) {
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(path, ec).type();
  if (ec) return ec;
  if (type == fs::file_type::symlink) return {};  // synced with its folder
  if (type != fs::file_type::directory) return sync_file(path);
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::error_code sec = sync_tree(it->path())) return sec;
  }
  if (ec) return ec;
  return sync_dir(path);
}

Installer::Installer(BundlePlatform& platform, std::string executable, Timing timing)
    : platform_(platform), executable_(std::move(executable)), timing_(timing) {}

std::error_code Installer::app_bundle(fs::path& bundle) const {
  if (executable_.empty()) return UpdateErrc::kNoExecutablePath;
  std::error_code ec;
  const fs::path resolved = fs::canonical(executable_, ec);
  if (ec) return ec;
  return platform_.bundle_of(resolved, bundle);
}

bool Installer::supported() const {
  fs::path bundle;
  return !app_bundle(bundle) && writable(bundle.parent_path());
}

std::error_code Installer::apply(const fs::path& package, const fs::path& update_dir,
                                 std::string_view version) {
  fs::path bundle;
  if (std::error_code ec = app_bundle(bundle)) return ec;
  // The owner's files are never moved: a folder that holds more than the
  // package put there is refused before anything happens.
  if (std::error_code ec = platform_.check_contents(bundle)) return ec;
  const Paths p = paths_of(bundle);

  // What an earlier installation left must have settled (a start settles it).
  std::error_code ec;
  if (fs::symlink_status(p.journal, ec).type() != fs::file_type::not_found) {
    JournalLock lock;
    if (!lock.take(p.journal, false)) return UpdateErrc::kUpdatePending;
    normalise(p);
    const Journal j = load(p);
    if (decide_recovery(j.state, at_bundle(p, j), starter_of(j)) != Recovery::kDiscard)
      return UpdateErrc::kUpdatePending;
    discard(p);
    if (fs::symlink_status(p.journal, ec).type() != fs::file_type::not_found)
      return UpdateErrc::kUpdatePending;
  }

  const fs::path extraction = update_dir / "x";
  if (std::error_code uec = platform_.unpack(package, extraction)) return uec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(extraction, ec), end; !ec && it != end; it.increment(ec)) {
    if (platform_.is_bundle_entry(it->path())) found.push_back(it->path());
  }
  if (ec || found.size() != 1) return UpdateErrc::kBadPackage;
  const fs::path& fresh = found.front();
  if (std::error_code vec = platform_.verify(fresh, version)) return vec;
  // Up to here nothing outside the update folder has changed.

  // Stage the new bundle beside the installed one and get it onto the disk.
  if (::mkdir(p.journal.c_str(), 0700) != 0) return errno_code();
  JournalLock lock;
  if (!lock.take(p.journal, true)) return UpdateErrc::kUpdatePending;
  if ((ec = platform_.copy(fresh, p.slot)) || (ec = sync_tree(p.slot)) ||
      (ec = sync_dir(p.journal))) {
    discard(p);
    return ec;
  }
  crash_point("staging");
  Journal j;
  j.state = JournalState::kStaged;
  j.version = std::string(version);
  j.new_id = identity(p.slot);
  j.old_id = identity(bundle);
  if ((ec = store(p, j))) {
    discard(p);
    return ec;
  }
  crash_point("staged");

  if ((ec = swap(platform_, p))) {
    normalise(p);
    if (identity(p.bundle) == j.old_id) discard(p);
    return ec;
  }
  crash_point("exchanged");
  j.state = JournalState::kSwapped;
  if ((ec = store(p, j))) {
    roll_back(platform_, p, j);
    return ec;
  }
  lock.release();
  crash_point("swapped");

  if ((ec = platform_.relaunch(bundle))) {
    JournalLock again;
    if (again.take(p.journal, true)) roll_back(platform_, p, j);
    return ec;
  }
  handed_bundle_ = bundle;
  handed_over_ = true;
  crash_point("relaunched");
  return {};
}

Installer::Start Installer::cleanup() {
  fs::path bundle;
  if (app_bundle(bundle)) return Start::kGoOn;
  remove_legacy_previous(platform_, bundle);
  const Paths p = paths_of(bundle);
  if (identity(p.journal) == 0) return Start::kGoOn;
  JournalLock lock;
  if (!lock.take(p.journal, false)) return Start::kGoOn;  // an installation is at work
  normalise(p);
  Journal j = load(p);
  switch (decide_recovery(j.state, at_bundle(p, j), starter_of(j))) {
    case Recovery::kNothing:
    case Recovery::kGoOn:
      return Start::kGoOn;
    case Recovery::kDiscard:
      discard(p);
      return Start::kGoOn;
    case Recovery::kAdopt:
      j.state = JournalState::kSwapped;
      j.starter = ::getpid();
      if (!store(p, j)) adopted_ = true;
      crash_point("adopted");
      return Start::kGoOn;
    case Recovery::kRollBack:
      roll_back(platform_, p, j);
      lock.release();
      // Only when the previous bundle is really back: else this version is
      // all there is, and it goes on.
      if (identity(p.bundle) != j.old_id) return Start::kGoOn;
      (void)platform_.relaunch(p.bundle);
      return Start::kEnd;
  }
  return Start::kGoOn;
}

bool Installer::confirm() {
  if (!adopted_) return true;
  fs::path bundle;
  if (app_bundle(bundle)) return false;
  const Paths p = paths_of(bundle);
  JournalLock lock;
  if (!lock.take(p.journal, true)) return false;
  Journal j = load(p);
  if (j.state != JournalState::kSwapped || j.starter != ::getpid() ||
      identity(p.bundle) != j.new_id)
    return false;
  adopted_ = false;
  j.state = JournalState::kConfirmed;
  if (store(p, j)) return true;  // keeps the previous bundle; the next start tries again
  crash_point("confirmed");
  discard(p);
  return true;
}

void Installer::await_successor() {
  if (!handed_over_) return;
  const Paths p = paths_of(handed_bundle_);
  const auto deadline = std::chrono::steady_clock::now() + timing_.update_confirm_wait;
  for (;;) {
    if (identity(p.journal) == 0 || load(p).state == JournalState::kConfirmed) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(timing_.update_confirm_poll, deadline - now));
  }
  // The new version did not confirm in time: it does not start. Give the
  // bundle back and start this version again.
  JournalLock lock;
  if (!lock.take(p.journal, true)) return;
  normalise(p);
  const Journal j = load(p);
  if (j.state == JournalState::kConfirmed || j.state == JournalState::kStaging ||
      identity(p.bundle) != j.new_id)
    return;
  roll_back(platform_, p, j);
  lock.release();
  if (identity(p.bundle) == j.old_id) (void)platform_.relaunch(p.bundle);
}

}  // namespace brisel::update
