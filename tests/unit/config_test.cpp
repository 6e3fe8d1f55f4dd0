// The settings record: its JSON form, lenient reading, and saving that a
// killed process cannot tear.
#include "app/config.hpp"
#include "support/test_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace brisel::app {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using namespace std::chrono_literals;

// Fills Config by position, so it depends on the order of its first four members; the terms and
// the metrics address keep their defaults. An `auto_update` of nullopt means the setting is
// absent, which is not the same as false.
Config make(std::string token, std::string consent_at = "", bool stopped = false,
            std::optional<bool> auto_update = std::nullopt) {
  return Config{std::move(token), std::move(consent_at), stopped, auto_update};
}

// Text for failure messages. It covers only the four members that make() sets, and shows an absent
// autoUpdate apart from a false one.
std::string describe(const Config& c) {
  std::ostringstream s;
  s << "token=\"" << c.token << "\" consentAt=\"" << c.consent_at << "\" stopped=" << c.stopped
    << " autoUpdate=" << (c.auto_update ? (*c.auto_update ? "true" : "false") : "absent");
  return s.str();
}

struct DecodeCase {
  const char* name;
  std::string text;
  std::optional<Config> want;  // none: the decode fails
};

TEST(ConfigDecode, LenientReadingTable) {
  // An unknown member nested 300 arrays deep, with the token behind it: the reader has to get past
  // the nesting and still find what follows.
  const std::string deep =
      R"({"x":)" + std::string(300, '[') + std::string(300, ']') + R"(,"token":"t"})";
  // An exact name beats a folded one wherever either stands, and among equal names the last value
  // that decodes wins. Null does decode, to the empty value, while a wrong type is passed over:
  // "a" followed by null gives an empty token, "a" followed by 1 leaves "a". Only the first JSON
  // value counts, and it must be a complete object; what comes after it is ignored.
  const std::vector<DecodeCase> cases = {
      {"empty object", "{}", Config{}},
      {"every member",
       R"({"token":"t","consentAt":"2025-01-02T03:04:05Z","stopped":true,"autoUpdate":false})",
       make("t", "2025-01-02T03:04:05Z", true, false)},
      {"any order, any case", R"({"AUTOUPDATE":true,"Stopped":true,"CONSENTAT":"c","toKEN":"t"})",
       make("t", "c", true, true)},
      {"Kelvin sign and long s fold onto k and s", R"({"to\u212Aen":"t","\u017Ftopped":true})",
       make("t", "", true)},
      {"other non-ASCII letters do not fold", "{\"tok\xC3\xA9n\":\"t\"}", Config{}},
      {"escaped name matches exactly", R"({"\u0074oken":"t"})", make("t")},
      {"exact name wins over an earlier folded one", R"({"Token":"folded","token":"exact"})",
       make("exact")},
      {"exact name wins over a later folded one", R"({"token":"exact","TOKEN":"folded"})",
       make("exact")},
      {"exact null wins over a folded value", R"({"autoUpdate":null,"AutoUpdate":false})",
       Config{}},
      {"last duplicate wins", R"({"token":"a","token":"b","stopped":true,"stopped":false})",
       make("b")},
      {"last folded duplicate wins", R"({"Token":"a","TOKEN":"b"})", make("b")},
      {"null is the empty value",
       R"({"token":"a","token":null,"autoUpdate":false,"autoUpdate":null,"stopped":null})",
       Config{}},
      {"unknown members at any depth",
       R"({"x":[1,{"token":5}],"token":"t","y":{"stopped":"no"},"z":-1.5e400,"w":null,"v":"s"})",
       make("t")},
      {"deeply nested unknown member", deep, make("t")},
      {"text after the first value", R"({"token":"t"} trailing {)", make("t")},
      {"second value ignored", R"({"token":"t"}{"token":"u"})", make("t")},
      {"surrounding white space", " \n\t{\"token\":\"t\"}\n", make("t")},
      {"invalid UTF-8 replaced", "{\"token\":\"a\xFF\"}", make("a\xEF\xBF\xBD")},
      // A member of another type is skipped; every member that decodes stays.
      {"token of another type", R"({"token":5,"stopped":true})", make("", "", true)},
      {"consentAt of another type", R"({"token":"t","consentAt":["c"]})", make("t")},
      {"stopped as text", R"({"token":"t","stopped":"true"})", make("t")},
      {"autoUpdate as text", R"({"token":"t","autoUpdate":"no"})", make("t")},
      {"autoUpdate as number", R"({"autoUpdate":0})", Config{}},
      {"wrong type under a folded name", R"({"Token":{},"token":"t"})", make("t")},
      {"wrong type in an overridden duplicate", R"({"token":1,"token":"a"})", make("a")},
      {"wrong type in a later duplicate", R"({"token":"a","token":1})", make("a")},
      {"wrong type after good members", R"({"token":"a","stopped":1})", make("a")},
      {"unterminated object", R"({"token":"a")", std::nullopt},
      {"trailing comma", R"({"token":"a",})", std::nullopt},
      {"empty text", "", std::nullopt},
      {"white space only", " \n", std::nullopt},
      {"not JSON", "token=a", std::nullopt},
      {"array", R"([{"token":"a"}])", std::nullopt},
      {"null", "null", std::nullopt},
      {"string", R"("{}")", std::nullopt},
      {"number", "1", std::nullopt},
      {"boolean", "true", std::nullopt},
  };
  // Differs from the defaults in each member that make() sets. A decode that works must therefore
  // reset what the text leaves out, as "{}" has to give Config{}, and one that fails must leave
  // all of this standing.
  const Config sentinel = make("untouched", "x", true, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config got = sentinel;
    // An error_code is true on failure, so here and below EXPECT_FALSE marks a decode or a save
    // that worked.
    const std::error_code ec = decode_config(c.text, got);
    if (c.want) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(got, *c.want) << describe(got);
    } else {
      EXPECT_TRUE(ec);
      EXPECT_EQ(got, sentinel) << "a failed decode must fill nothing: " << describe(got);
    }
  }
}

TEST(ConfigEncode, ExactBytesAndRoundTrip) {
  const struct {
    Config cfg;
    std::string want;
  } cases[] = {
      {Config{}, "{}"},
      {make("t"), R"({"token":"t"})"},
      {make("", "", false, true), R"({"autoUpdate":true})"},
      {make("", "", true, false), R"({"stopped":true,"autoUpdate":false})"},
      {make("tok", "2025-01-02T03:04:05.5+03:00", true, false),
       R"({"token":"tok","consentAt":"2025-01-02T03:04:05.5+03:00","stopped":true,"autoUpdate":false})"},
      {make("<script>&\"\\\n\x01\x7F\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9"),
       "{\"token\":\"\\u003cscript\\u003e\\u0026\\\"\\\\\\n\\u0001\x7F\xC3\xA9\\u2028\\u2029\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(encode_config(c.cfg), c.want);
    // Decodes the expected text and not the encoder's output, so an encoder failure does not also
    // disturb this check.
    Config back;
    EXPECT_FALSE(decode_config(c.want, back));
    EXPECT_EQ(back, c.cfg) << describe(back);
  }
  // Invalid UTF-8 would make the file unreadable at the next start; every bad
  // byte (here a stray 0xFF and an overlong "/") becomes U+FFFD.
  EXPECT_EQ(encode_config(make("",
                               "a\xFF"
                               "b\xC0\xAF")),
            "{\"consentAt\":\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  // A file in another order and case is written back canonically.
  Config read;
  // The unknown member is read without complaint but not kept, so the next save drops it from the
  // file.
  ASSERT_FALSE(decode_config(R"({"AutoUpdate":false,"TOKEN":"t","extra":1})", read));
  EXPECT_EQ(encode_config(read), R"({"token":"t","autoUpdate":false})");
}

// The owner's terms in the file: in a fixed order after the other settings,
// each left out at its default; a hand-edited term out of its range reads as
// its default and costs nothing else.
TEST(ConfigTerms, ExactBytesAndWhatAHandEditedFileReadsAs) {
  using namespace std::chrono;
  Config full = make("t");
  // Filled by position, so it follows the order of the members in Terms. Each value differs from
  // its default, because a default would not be written. In the window, bit 0 of the mask stands
  // for day 1, so 0b110'0000 is days 6 and 7. The times are minutes after midnight: 22 * 60 = 1320
  // is "22:00" and 6 * 60 = 360 is "06:00", so a window may end at an earlier time than it starts.
  full.terms = {12.5,
                3,
                50,
                terms::PeriodKind::kDays,
                5,
                7,
                2026y / May / 20,
                true,
                {terms::Window{0b110'0000, 22 * 60, 6 * 60}},
                true,
                false};
  full.metrics = "127.0.0.1:9464";
  const std::string full_text =
      R"({"token":"t","capUpMbps":12.5,"capDownMbps":3,"quotaGB":50,"quotaPeriod":"days",)"
      R"("quotaStartDay":5,"quotaDays":7,"quotaFrom":"2026-05-20","scheduleOn":true,)"
      R"("schedule":[{"days":[6,7],"from":"22:00","to":"06:00"}],"pauseOnBattery":true,)"
      R"("pauseOnMetered":false,"metrics":"127.0.0.1:9464"})";
  EXPECT_EQ(encode_config(full), full_text);
  Config back;
  ASSERT_FALSE(decode_config(full_text, back));
  EXPECT_EQ(back, full);

  // Builds the expected terms from the defaults and changes only what a case names, so the
  // comparison also proves that the other terms kept their defaults.
  const auto with = [](auto set) {
    terms::Terms t;
    set(t);
    return t;
  };
  const std::string window = R"({"days":[1],"from":"09:00","to":"17:00"})";
  // One window more than the 14 that are kept, joined by commas; the case that uses it adds the
  // brackets.
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += (i > 0 ? "," : "") + window;
  // The same window as the JSON text above: mask 1 is day 1, and the times are minutes 540 and
  // 1020.
  const terms::Window nine_to_five{1, 9 * 60, 17 * 60};
  struct Case {
    const char* name;
    std::string members;  // beside the token
    terms::Terms want;
  };
  // An expected {} means that all the terms read as their defaults. Each term is judged alone:
  // "quotaDays":0 falls back while the "days" beside it stays. A negative or huge cap falls back
  // as well, but a positive one below kMinCapMbps is raised to that minimum. In a schedule the bad
  // elements drop out one by one and the good windows remain.
  const std::vector<Case> cases = {
      {"caps out of range", R"("capUpMbps":-1,"capDownMbps":1e9)", {}},
      {"a cap too small to honour reads as the smallest",
       R"("capUpMbps":0.01,"capDownMbps":1e-300)",
       with([](terms::Terms& t) { t.cap_up_mbps = t.cap_down_mbps = terms::kMinCapMbps; })},
      {"negative quota", R"("quotaGB":-2)", {}},
      {"absurd quota", R"("quotaGB":2e6)", {}},
      {"unknown period", R"("quotaPeriod":"week")", {}},
      {"months named", R"("quotaPeriod":"month")", {}},
      {"start day 0", R"("quotaStartDay":0)", {}},
      {"start day 32", R"("quotaStartDay":32)", {}},
      {"no days", R"("quotaPeriod":"days","quotaDays":0)",
       with([](terms::Terms& t) { t.period = terms::PeriodKind::kDays; })},
      {"a year and more", R"("quotaDays":367)", {}},
      {"no real date", R"("quotaFrom":"2026-02-30")", {}},
      {"a date in another form", R"("quotaFrom":"20260520")", {}},
      {"members of other types",
       R"("capUpMbps":"10","quotaStartDay":1.5,"scheduleOn":"yes",)"
       R"("schedule":{"days":[1]},"quotaFrom":7,"pauseOnBattery":"yes","pauseOnMetered":0)",
       {}},
      {"a file from before the pause switches: battery off, metered on",
       R"("scheduleOn":false)",
       {}},
      {"the switches the other way", R"("pauseOnBattery":true,"pauseOnMetered":false)",
       with([](terms::Terms& t) {
         t.pause_on_battery = true;
         t.pause_on_metered = false;
       })},
      {"a bad window costs only itself",
       R"("schedule":[{"days":[8],"from":"09:00","to":"17:00"},)" + window + R"(,7])",
       with([&](terms::Terms& t) { t.windows = {nine_to_five}; })},
      {"the first 14 windows", R"("schedule":[)" + fifteen + "]",
       with([&](terms::Terms& t) { t.windows.assign(14, nine_to_five); })},
      {"a schedule on without a window is never open", R"("scheduleOn":true)",
       with([](terms::Terms& t) { t.schedule_on = true; })},
      {"good terms beside bad ones stay", R"("capUpMbps":-1,"capDownMbps":3,"quotaGB":5)",
       with([](terms::Terms& t) {
         t.cap_down_mbps = 3;
         t.quota_gb = 5;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config got;
    // A good token stands in front of the members of each case, so the checks also show that a bad
    // term does not cost the token.
    ASSERT_FALSE(decode_config(R"({"token":"t",)" + c.members + "}", got));
    EXPECT_EQ(got.token, "t");
    // The message uses encode_config, because describe() does not show the terms.
    EXPECT_EQ(got.terms, c.want) << encode_config(got);
  }
}

// A fresh folder under the temporary directory, removed afterwards.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A TMPDIR that is set but empty counts as not set; otherwise the folder would be made
    // directly under "/".
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/brisel-config-test-XXXXXX";
    // mkdtemp writes the real name into the string itself, so `root_` is taken from it only
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Only named, not created: the tests rely on finding it missing, and save_config has to make
    // it.
    dir_ = root_ / "brisel-node";
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights on the root are restored first so that it can be emptied. The error codes keep
    // a failure here from throwing.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  // Writes straight to the path, unlike save_config, so that a test can plant broken or foreign
  // content.
  static void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // A failed stat gives ~0u, which lies outside 07777 and so can never pass for a real mode.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
  }
  // Every name in the folder except the settings file, so it shows stray files of any kind and not
  // just temporary ones. A missing folder gives an empty list.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      if (e.path().filename() != kConfigFileName) out.push_back(e.path().filename());
    }
    return out;
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(ConfigFileTest, LoadGivesDefaultsForMissingOddOrUndecodableFiles) {
  EXPECT_EQ(load_config(dir_), Config{}) << "no folder";
  fs::create_directories(dir_);
  EXPECT_EQ(load_config(dir_), Config{}) << "no file";

  write_file(config_path(dir_), R"({"token":"t","autoUpdate":false})");
  EXPECT_EQ(load_config(dir_), make("t", "", false, false));
  write_file(config_path(dir_), R"({"token":"t","stopped":"yes","autoUpdate":false})");
  EXPECT_EQ(load_config(dir_), make("t", "", false, false))
      << "a hand-edited member of the wrong type costs only itself";
  // The closing brace is missing. Both members could be read before the error shows, yet neither
  // may reach the result.
  write_file(config_path(dir_), R"({"token":"t","stopped":true)");
  EXPECT_EQ(load_config(dir_), Config{}) << "no half-read record from a broken file";
  write_file(config_path(dir_), "\x89PNG\r\n");
  EXPECT_EQ(load_config(dir_), Config{});
  // Only the first value is read, so whatever follows may exceed the read limit.
  write_file(config_path(dir_), R"({"token":"t"})" + std::string(kMaxConfigFileSize + 10, 'x'));
  EXPECT_EQ(load_config(dir_), make("t"));
  // Here the token itself runs past the limit, so reading stops inside the string and what was
  // read is no complete value. In the case before, the whole object lies within the limit.
  write_file(config_path(dir_), R"({"token":")" + std::string(kMaxConfigFileSize, 'a') + "\"}");
  EXPECT_EQ(load_config(dir_), Config{}) << "a first value beyond the limit";

  fs::remove(config_path(dir_));
  // No one writes to this FIFO, so an ordinary open for reading would wait forever and hang the
  // test.
  ASSERT_EQ(::mkfifo(config_path(dir_).c_str(), 0600), 0);
  EXPECT_EQ(load_config(dir_), Config{}) << "a FIFO must neither block nor count";
  fs::remove(config_path(dir_));
  fs::create_directory(config_path(dir_));
  EXPECT_EQ(load_config(dir_), Config{}) << "a folder named like the file";
}

TEST_F(ConfigFileTest, SaveCreatesPrivateFolderAndFileWhateverTheUmask) {
  // Three levels are missing, and each folder that save_config makes has to be private, not just
  // the last one.
  const fs::path nested = root_ / "a" / "b" / "brisel-node";
  // This umask would leave new folders without write access for the owner.
  const mode_t old = ::umask(0277);
  // Under umask 0277 a folder asked for with 0700 starts as 0500, and an ordinary user could not
  // create the next level in it. The modes below therefore hold only if they are set regardless of
  // the umask.
  const std::error_code ec = save_config(nested, make("secret"));
  ::umask(old);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(root_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(mode_of(config_path(nested)), 0600u);
  EXPECT_EQ(read_file(config_path(nested)), R"({"token":"secret"})");

  // A file that others could read is replaced by a private one.
  fs::create_directories(dir_);
  write_file(config_path(dir_), "{}");
  // chmod is not subject to the umask, so the file is sure to be readable by others before the
  // save.
  ASSERT_EQ(::chmod(config_path(dir_).c_str(), 0644), 0);
  // The opposite extreme: with nothing masked, the 0600 below can only come from the save itself.
  // `wide` keeps the previous mask.
  const mode_t wide = ::umask(0);
  ASSERT_FALSE(save_config(dir_, make("secret")));
  ::umask(wide);
  EXPECT_EQ(mode_of(config_path(dir_)), 0600u);
  EXPECT_EQ(load_config(dir_), make("secret"));
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(ConfigFileTest, SaveReportsFailuresAndLeavesNoTemporaryFile) {
  write_file(root_ / "plain-file", "x");
  // A folder cannot be made below a plain file, and the system's own error must come through so
  // that a caller can tell the cause.
  const std::error_code ec = save_config(root_ / "plain-file" / "brisel-node", make("t"));
  EXPECT_TRUE(ec == std::errc::not_a_directory) << ec.message();

  // The rename fails when a non-empty folder holds the file's name.
  fs::create_directories(config_path(dir_) / "inside");
  EXPECT_TRUE(save_config(dir_, make("t")));
  // temp_files() leaves out the name the folder occupies, so an empty list means that the failed
  // save removed its own temporary file.
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(ConfigFileTest, SaveRemovesTemporaryFilesOfDeadProcessesOnly) {
  fs::create_directories(dir_);
  // Gets a process ID that has just gone out of use. The child must also be waited for, since
  // until then it remains as a zombie and its ID still exists.
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // The process ID stands in the name between "tmp-" and the last part, and it decides whether a
  // save may remove the file: the dead child's goes, while those of process 1 and of this running
  // process stay.
  const std::string stale = "app.json.tmp-" + std::to_string(dead) + "-abcdef";
  const std::string live = "app.json.tmp-1-abcdef";  // pid 1 always exists
  const std::string own = "app.json.tmp-" + std::to_string(::getpid()) + "-abcdef";
  for (const auto& name : {stale, live, own, std::string("notes.txt")}) {
    write_file(dir_ / name, "{\"tok");
  }
  ASSERT_FALSE(save_config(dir_, make("t")));
  auto left = temp_files();
  // A folder is listed in no fixed order, and where this process's own name sorts depends on its
  // ID, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {live, own, "notes.txt"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

// Each round forks a child that saves in a loop, kills it after a random delay, and then requires
// the file to be exactly one of the records. Which one does not matter, since the kill may fall
// before or after any replacement.
TEST_F(ConfigFileTest, SavesKilledAtRandomMomentsNeverTearTheFile) {
  // The lengths run from the two bytes of "{}" to more than 6000, so a file cut short or mixed
  // from two saves would match none of them.
  const std::vector<Config> records = {
      Config{},
      make("tok-<&>", "2025-01-02T03:04:05Z"),
      make(std::string(6000, 'x'), "2025-06-07T08:09:10.123+02:00", true, false),
      make("", "", true, true),
  };
  // Puts a whole file in place first, so the check also holds when a child dies before its first
  // save is done.
  ASSERT_FALSE(save_config(dir_, records[1]));
  // A failure prints the seed, with which the same series of delays can be drawn again.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  // Stops starting rounds after 20 seconds, so a slow machine runs fewer than 40 instead of
  // hanging on.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int killed_mid_run = 0;
  for (int round = 0; round < 40 && std::chrono::steady_clock::now() < deadline; ++round) {
    // Tells the parent whether the child got through its first save, which the count of temporary
    // files below depends on.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      // The child ends by itself after about five seconds, should the kill not reach it.
      const auto end = std::chrono::steady_clock::now() + 5s;
      for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < end; ++i) {
        // _exit leaves at once, without running the test program's exit handlers in the child.
        // Status 2 stands for a failed save and 3 for a failed write to the pipe.
        if (save_config(dir_, records[i % records.size()])) ::_exit(2);
        // After the first save the stale files of earlier children are gone.
        if (i == 0 && ::write(ready[1], "s", 1) != 1) ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    // From 0 to 14999 microseconds, so that over the rounds the kills can fall before, during and
    // between saves.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 15000));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Once this returns the child can no longer touch the folder. It also frees the process ID, so
    // that the next child can recognise the leftover file as stale.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    char byte = 0;
    // One byte means that the first save was finished. Otherwise the read meets the end of the
    // pipe, which needs both write ends closed: the parent's by the close above, the child's by
    // its death.
    const bool saved_once = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // A child that ended by itself either ran its loop out, with status 0, or failed; one that was
    // killed has no exit status.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "a save failed in the child";
    } else {
      ++killed_mid_run;
    }

    const std::string text = read_file(config_path(dir_));
    // Compares the whole text with each encoded record, because a load would turn a torn file into
    // defaults and hide the damage.
    const bool whole = std::any_of(records.begin(), records.end(),
                                   [&](const Config& r) { return encode_config(r) == text; });
    ASSERT_TRUE(whole) << "round " << round << ": torn file: " << text.substr(0, 200);
    EXPECT_EQ(mode_of(config_path(dir_)), 0600u);
    // The child's first save cleared away what earlier children left, so at most the one file it
    // was writing when killed can remain. Without a finished first save, older ones may still be
    // there.
    if (saved_once) {
      EXPECT_LE(temp_files().size(), 1u) << "round " << round;
    }
  }
  // Had no child died by the signal, the rounds would have proved nothing about interrupted saves.
  EXPECT_GT(killed_mid_run, 0);
  // All the children are dead by now, so one more save must clear the last leftover and leave the
  // settings file alone in the folder.
  ASSERT_FALSE(save_config(dir_, records[0]));
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
  EXPECT_EQ(load_config(dir_), records[0]);
}

}  // namespace
}  // namespace brisel::app
