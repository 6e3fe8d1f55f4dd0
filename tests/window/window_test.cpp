// The window of the real brisel-node on a real X server (Xvfb, no window
// manager), driven as a person would with xdotool, against the real local
// hub: it appears with its title and size, hides and comes back with the
// page as it was, pastes, asks the page's confirmations, starts hidden, and
// quits in order.
//
// Run under xvfb-run (ctest does). Pictures of the window go to
// artifacts/window for people to look at.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "support/node_hub.hpp"
#include "window/page_requests.hpp"
#include "window/x_display.hpp"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::Rgb;

constexpr const char* kTitle = "Brisel Node";
constexpr const char* kToken = "bn_window0123456789abcdefghij";
// Colours of the page's style sheet, exact in the window's pixels.
constexpr Rgb kPageBackground{0x07, 0x0b, 0x14};
constexpr Rgb kCard{0x0c, 0x12, 0x20};
constexpr Rgb kText{0xe9, 0xee, 0xf8};
constexpr Rgb kStepBadge{0x35, 0x63, 0xd6};  // the setup card's numbered steps
constexpr Rgb kOnline{0x10, 0xb9, 0x81};     // the state dot while sharing
// Generous: the machine may be busy; every wait ends as soon as its condition holds.
constexpr auto kLimit = 45s;

// Every wait here allows kLimit.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = kLimit) {
  return test::eventually(condition, limit, 50ms);
}

class Window : public test::NodeHubTest<> {
 protected:
  Window() : NodeHubTest("window") {}

  void SetUp() override {
    const char* display = std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe)
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs an X display (xvfb-run)";
    fs::create_directories(dir_ / "bin");
    // Pages the program would open in a browser are written down instead.
    const fs::path opener = dir_ / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" << (dir_ / "opened").string()
                          << "\"\n";
    fs::permissions(opener, fs::perms::owner_all);
  }
  fs::path settings() const { return config() / "app.json"; }

  void configure() { std::ofstream(settings()) << R"({"token":")" << kToken << R"("})"; }

  // The local hub, accepting kToken; returns its WebSocket URL.
  std::string start_hub(const std::string& earnings = "") {
    std::vector<std::string> extra{std::string("--token=") + kToken};
    if (!earnings.empty()) extra.push_back("--earnings=" + earnings);
    NodeHubTest::start_hub(0, "ok", extra);
    return hub_url_;
  }

  std::unique_ptr<test::ChildProcess> spawn_node(std::vector<std::string> args,
                                                 const std::string& hub,
                                                 std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), BRISEL_NODE_EXE);
    args.push_back("--hub=" + (hub.empty() ? "ws://127.0.0.1:9/node/connect" : hub));
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    env.insert({{"HOME", dir_.string()},
                {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                {"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                {"NO_AT_BRIDGE", "1"}});
    return std::make_unique<test::ChildProcess>(args, env);
  }

  // Starts the node and waits until its page answers.
  void start_node(std::vector<std::string> args = {}, const std::string& hub = "",
                  std::map<std::string, std::string> env = {}) {
    node_ = spawn_node(std::move(args), hub, std::move(env));
    await_page(kLimit);
  }

  // The processes the node started (the web engine's).
  std::string children() const {
    return test::run_command({"pgrep", "-P", std::to_string(node_->pid())}).out;
  }

  std::string ping() const { return test::page_get(url_, "api/ping").body; }
  test::RawResponse post(const std::string& action) const {
    return NodeHubTest::post(action, "{}");
  }

  // The window once it is on screen; empty when it does not come, with what
  // was on the display and what the node and its processes said then.
  std::string wait_window() {
    std::string id;
    eventually([&] {
      const auto w = test::visible_windows_named(kTitle);
      if (w.size() == 1) id = w[0];
      return !id.empty();
    });
    if (id.empty()) {
      ADD_FAILURE() << "no one window titled " << kTitle << "; visible windows:\n"
                    << test::run_command({"xdotool", "search", "--onlyvisible", "--name", "."}).out
                    << "processes:\n"
                    << test::run_command({"ps", "-o", "pid,ppid,stat,etime,args", "--ppid",
                                          std::to_string(node_ ? node_->pid() : 0)})
                           .out
                    << "node's output:\n"
                    << (node_ ? node_->all() : std::string());
    }
    return id;
  }
  bool window_hidden() { return test::visible_windows_named(kTitle).empty(); }

  // Another program (xclip) serves `text` as the clipboard until it ends or
  // another takes the clipboard over.
  std::unique_ptr<test::ChildProcess> own_clipboard(const std::string& text) {
    const fs::path file = dir_ / "clip.txt";
    std::ofstream(file) << text;
    auto owner = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "/bin/sh", "-c", "exec xclip -quiet -selection clipboard \"$0\" 2>/dev/null",
        file.string()});
    EXPECT_TRUE(eventually([&] { return clipboard() == text; }));
    return owner;
  }
  static std::string clipboard() {
    return test::run_command({"/bin/sh", "-c", "exec xclip -o -selection clipboard 2>/dev/null"})
        .out;
  }

  // The focused field holds `text`: Ctrl+A and Ctrl+C put just that in the
  // clipboard (which held something else).
  void expect_focused_field_holds(const std::string& window, const std::string& text) {
    auto other = own_clipboard("something else");
    test::press(window, {"ctrl+a", "ctrl+c"});
    EXPECT_TRUE(eventually([&] { return clipboard() == text; }))
        << "the clipboard holds \"" << clipboard() << "\"";
  }

  // Waits until the window shows at least `min` pixels of colour `c`.
  bool wait_colour(const std::string& window, Rgb c, int min = 50) {
    return eventually([&] { return test::capture(window, dir_).count(c) >= min; });
  }

  // The page was fetched once and never again (where the packets may be
  // watched: that takes root). The window loads it asking for its view back.
  void expect_one_page_load() {
    if (!requests_.available()) {
      std::cout << "page requests not counted: watching loopback needs CAP_NET_RAW\n";
      return;
    }
    EXPECT_EQ(requests_.count(url_.port, url_.prefix + "?view=1"), 1);
  }

  static fs::path screenshot(const std::string& name) {
    const fs::path dir = fs::path(BRISEL_SOURCE_DIR) / "artifacts" / "window";
    fs::create_directories(dir);
    return dir / name;
  }

  test::PageRequests requests_;  // watching before anything loads
};

TEST_F(Window, FirstStartShowsTheWindowWithItsTitleSizeAndPage) {
  start_node();
  const std::string w = wait_window();
  ASSERT_FALSE(w.empty()) << "a first start without --background shows the window";
  ASSERT_TRUE(wait_colour(w, kCard, 1000)) << "the page is painted";

  // The window draws its own frame (a header bar), so the X window is larger
  // than the frame by a border of the same width all round. The page fills
  // the frame's width; the header bar sits above it.
  const test::Image img = test::capture(w, dir_);
  const test::Geometry page = img.bounds(kPageBackground);
  const test::Geometry x = test::geometry(w);
  const int border = (x.width - page.width) / 2;
  EXPECT_EQ(page.width, 520);
  EXPECT_EQ(x.height - 2 * border, 820) << "the frame, header bar included, is 520 x 820";
  const int header = x.height - 2 * border - page.height;
  EXPECT_GT(header, 20);
  EXPECT_EQ(page.x, border);

  const auto min = test::minimum_size(w);
  ASSERT_TRUE(min);
  EXPECT_EQ(min->first - 2 * border, 420);
  EXPECT_EQ(min->second - 2 * border - header, 600) << "the page's area is at least 420 x 600";

  const auto [sw, sh] = test::screen_size();
  EXPECT_NEAR(x.x, (sw - x.width) / 2.0, 1) << "centred";
  EXPECT_NEAR(x.y, (sh - x.height) / 2.0, 1) << "centred";
  EXPECT_TRUE(read_file(dir_ / "opened").empty()) << "nothing opens in a browser";

  // The setup card's "Share & earn" link (the first thing Tab reaches) opens
  // in the browser, through the page; the window stays on the page.
  ASSERT_TRUE(wait_colour(w, kStepBadge));
  test::press(w, {"Tab", "Return"});
  EXPECT_TRUE(eventually(
      [&] { return read_file(dir_ / "opened").find("/dashboard/share") != std::string::npos; }));
  EXPECT_TRUE(wait_colour(w, kStepBadge));
  expect_one_page_load();
}

TEST_F(Window, PasteHideAndShowKeepThePage) {
  const std::string hub = start_hub(
      R"({"score":87,"speedMbps":212.5,"earnedMicro":1234567,"yearlyMicro":98765432,)"
      R"("salesOpen":true,"genesis":{"slot":null,"hours":41,"required":72,"taken":912,"cap":1000}})");
  start_node({}, hub);
  const std::string w = wait_window();
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(wait_colour(w, kStepBadge)) << "the setup card";

  // Another program owns the clipboard: Ctrl+V pastes from it into the
  // token field (the second focusable element, after the "Share & earn" link).
  auto clipboard = own_clipboard(kToken);
  const int text_before = test::capture(w, dir_).count(kText);
  test::press(w, {"Tab", "Tab", "ctrl+v"});
  // The paste is done once the token's letters show.
  auto token_shows = [&] { return test::capture(w, dir_).count(kText) > text_before + 100; };
  ASSERT_TRUE(eventually(token_shows));
  // Undo takes it out again, Redo puts it back.
  test::press(w, {"ctrl+z"});
  EXPECT_TRUE(eventually([&] { return !token_shows(); }));
  test::press(w, {"ctrl+shift+z"});
  EXPECT_TRUE(eventually(token_shows));
  expect_focused_field_holds(w, kToken);
  test::capture(w, dir_, screenshot("window-setup.png"));

  // Ctrl+W hides the window; the program goes on answering.
  test::press(w, {"ctrl+w"});
  ASSERT_TRUE(eventually([&] { return window_hidden(); }));
  EXPECT_EQ(ping(), "ok");
  EXPECT_TRUE(node_->wait_exit(0ms) == std::nullopt);

  // "show" brings back the same window, with the keyboard.
  EXPECT_EQ(post("show").status, 200);
  ASSERT_EQ(wait_window(), w);
  EXPECT_TRUE(eventually([&] { return test::focused_window() == w; })) << "and activates it";

  // Closed (its close button, or the window manager's), it hides again; a
  // second start brings it back the same way and exits.
  ASSERT_TRUE(test::request_close(w));
  ASSERT_TRUE(eventually([&] { return window_hidden(); }));
  EXPECT_EQ(ping(), "ok");
  auto second = spawn_node({}, hub);
  EXPECT_EQ(second->wait_exit(kLimit), 0);
  ASSERT_EQ(wait_window(), w);
  EXPECT_TRUE(read_file(dir_ / "opened").empty()) << "nothing opens in a browser";

  // The page was never loaded again: the token is still in the field, with
  // the focus. Accept the terms and start: the settings file gets the token.
  expect_one_page_load();
  expect_focused_field_holds(w, kToken);
  test::press(w, {"Tab", "space", "Tab", "Return"});
  ASSERT_TRUE(eventually([&] { return read_file(settings()).find(kToken) != std::string::npos; }))
      << read_file(settings());
  EXPECT_TRUE(hub_->wait_line("session open", kLimit)) << hub_->all();
  EXPECT_TRUE(wait_colour(w, kOnline)) << "the main card, sharing";
  test::capture(w, dir_, screenshot("window-main.png"));
}

TEST_F(Window, BackgroundStartsHiddenAndShowsOnRequest) {
  start_node({"--background"});
  // Nothing of the window exists yet: no window, no web engine loaded, no
  // engine processes.
  EXPECT_TRUE(window_hidden());
  const fs::path maps = "/proc/" + std::to_string(node_->pid()) + "/maps";
  EXPECT_EQ(read_file(maps).find("webkit2gtk"), std::string::npos);
  EXPECT_TRUE(children().empty());

  EXPECT_EQ(post("show").status, 200);
  const std::string w = wait_window();
  ASSERT_FALSE(w.empty());
  EXPECT_TRUE(wait_colour(w, kCard, 1000));
  EXPECT_TRUE(eventually([&] { return test::focused_window() == w; }));
  expect_one_page_load();
}

TEST_F(Window, ConfirmationDialogAnswersReachThePage) {
  configure();
  const std::string hub = start_hub();
  start_node({}, hub);
  const std::string w = wait_window();
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(wait_colour(w, kOnline)) << "the main card";

  auto dialog = [&] {
    std::string id;
    eventually([&] {
      for (const auto& v : test::visible_windows_of(node_->pid())) {
        if (v != w) id = v;
      }
      return !id.empty();
    });
    return id;
  };
  // From the page's end, backwards: "Quit Brisel Node", the limits card's
  // closed "Change limits and schedule", then "Use a different token", whose
  // confirmation asks before "forget".
  test::press(w, {"shift+Tab", "shift+Tab", "shift+Tab", "Return"});
  std::string d = dialog();
  ASSERT_FALSE(d.empty()) << "the confirmation is a dialog window of its own";
  EXPECT_NE(test::capture(d, dir_).width, 0);

  // Cancel: the page sends nothing.
  test::press(d, {"Escape"});
  ASSERT_TRUE(eventually([&] { return test::visible_windows_of(node_->pid()).size() == 1; }));
  EXPECT_NE(read_file(settings()).find(kToken), std::string::npos);
  EXPECT_EQ(ping(), "ok");

  // OK (the default answer): the page forgets the token.
  test::press(w, {"Return"});
  d = dialog();
  ASSERT_FALSE(d.empty());
  test::press(d, {"Return"});
  EXPECT_TRUE(eventually([&] { return read_file(settings()) == "{}"; })) << read_file(settings());
}

TEST_F(Window, QuitRequestEndsTheProgramInOrder) {
  start_node();
  const std::string w = wait_window();
  ASSERT_FALSE(w.empty());
  test::press(w, {"ctrl+h"});
  ASSERT_TRUE(eventually([&] { return window_hidden(); }));
  EXPECT_EQ(post("quit").status, 200);
  EXPECT_EQ(node_->wait_exit(kLimit), 0);
  EXPECT_FALSE(fs::exists(instance()));
}

// The menu button's items, chosen with the keyboard once the menu is open:
// the last two are "Hide Brisel Node" and "Quit Brisel Node".
TEST_F(Window, MenuItemsHideAndQuit) {
  start_node();
  const std::string w = wait_window();
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(wait_colour(w, kCard, 1000));
  // The button sits in the header bar, left of the three window buttons.
  const test::Geometry g = test::geometry(w);
  const int border = (g.width - test::capture(w, dir_).bounds(kPageBackground).width) / 2;
  auto choose = [&](const std::vector<std::string>& keys) {
    test::run_command({"xdotool", "mousemove", "--window", w,
                       std::to_string(g.width - border - 150), std::to_string(border + 21), "click",
                       "1"});
    ASSERT_TRUE(eventually([&] { return test::visible_windows_of(node_->pid()).size() > 1; }))
        << "the menu opens";
    std::vector<std::string> argv{"xdotool", "key"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    test::run_command(argv);
  };
  choose({"Up", "Up", "Return"});
  EXPECT_TRUE(eventually([&] { return window_hidden(); })) << "Hide Brisel Node";
  EXPECT_EQ(post("show").status, 200);
  ASSERT_EQ(wait_window(), w);
  // F10 opens it too, from the keyboard alone, with its first item chosen.
  test::press(w, {"F10"});
  ASSERT_TRUE(eventually([&] { return test::visible_windows_of(node_->pid()).size() > 1; }))
      << "F10 opens the menu";
  test::run_command({"xdotool", "key", "Escape"});
  ASSERT_TRUE(eventually([&] { return test::visible_windows_of(node_->pid()).size() == 1; }))
      << "Escape closes it";
  test::press(w, {"F10"});
  ASSERT_TRUE(eventually([&] { return test::visible_windows_of(node_->pid()).size() > 1; }));
  test::run_command({"xdotool", "key", "Down", "Down", "Down", "Return"});
  EXPECT_TRUE(eventually([&] { return test::visible_windows_of(node_->pid()).size() == 1; }))
      << "an editing item closes the menu and the window stays";
  EXPECT_FALSE(window_hidden());
  choose({"Up", "Return"});
  EXPECT_EQ(node_->wait_exit(kLimit), 0) << "Quit Brisel Node";
  EXPECT_FALSE(fs::exists(instance()));
}

// Hidden long enough, the window's process ends, and the web engine with it:
// the memory goes back to the system; the next show brings the page back,
// painted and working, in a new window's process.
TEST_F(Window, HiddenWindowEndsItsProcessAndShowBringsThePageBack) {
  configure();
  const std::string hub = start_hub();
  start_node({}, hub, {{"BRISEL_TEST_TIMING", "window_release_hidden=1s"}});
  const std::string w = wait_window();
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(wait_colour(w, kOnline)) << "sharing";
  EXPECT_FALSE(children().empty()) << "the window's process";
  const fs::path maps = "/proc/" + std::to_string(node_->pid()) + "/maps";
  EXPECT_EQ(read_file(maps).find("webkit2gtk"), std::string::npos)
      << "the program itself never maps the web engine";
  // Something typed into the limits editor, not saved: from the page's end,
  // backwards, "Quit Brisel Node", then the editor's "Change limits and
  // schedule", which opens on its first field, the upload cap.
  test::press(w, {"shift+Tab", "shift+Tab", "Return", "Tab", "1", "2", "period", "5"});
  expect_focused_field_holds(w, "12.5");

  test::press(w, {"ctrl+w"});
  ASSERT_TRUE(eventually([&] { return window_hidden(); }));
  EXPECT_TRUE(eventually([&] { return children().empty(); }))
      << "the window's process ends while hidden: " << children();
  EXPECT_EQ(ping(), "ok");

  EXPECT_EQ(post("show").status, 200);
  const std::string again = wait_window();
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(wait_colour(again, kCard, 1000)) << "the page is back";
  EXPECT_FALSE(children().empty());
  EXPECT_TRUE(eventually([&] { return test::focused_window() == again; }));
  // The page is back as it was left: the editor open, what was typed in it,
  // the focus on the same field.
  expect_focused_field_holds(again, "12.5");
  test::capture(again, dir_, screenshot("window-view-back.png"));

  // Shown again before the time is up, it keeps its process and window.
  const std::string process = children();
  test::press(again, {"ctrl+w"});
  ASSERT_TRUE(eventually([&] { return window_hidden(); }));
  EXPECT_EQ(post("show").status, 200);
  ASSERT_EQ(wait_window(), again);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(children(), process) << "a window shown again keeps its process";

  // Quit from the window's menu key still ends the program in order.
  test::press(again, {"ctrl+q"});
  EXPECT_EQ(node_->wait_exit(kLimit), 0);
  EXPECT_FALSE(fs::exists(instance()));
}

TEST_F(Window, CtrlQQuitsInOrder) {
  configure();
  const std::string hub = start_hub();
  start_node({}, hub);
  const std::string w = wait_window();
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(hub_->wait_line("session open", kLimit));
  ASSERT_TRUE(wait_colour(w, kCard, 1000));
  test::press(w, {"ctrl+q"});
  // The window goes at once; the orderly shutdown follows: the hub session
  // is closed properly and the instance file removed.
  EXPECT_TRUE(eventually([&] { return window_hidden(); }));
  EXPECT_EQ(node_->wait_exit(kLimit), 0);
  EXPECT_TRUE(hub_->wait_line("session closed code=1000", 10s)) << hub_->all();
  EXPECT_FALSE(fs::exists(instance()));
}

}  // namespace
}  // namespace brisel
