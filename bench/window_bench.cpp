// The window of the real brisel-node on an X server (run it under xvfb-run):
//   - start-up: from process start to a painted window (the page's cards on
//     screen) next to the first answered "api/ping" of the same start, and
//     to the first "api/ping" of a start without a display; also when the
//     window is first on screen, before the web engine has painted;
//   - memory of the program with every process it started (the web engine's
//     web and network processes): shown and online against brisel-devhub,
//     then hidden with its web engine running and once the window has ended
//     it, next to a node started with --background and never opened and one
//     without a display; resident (RSS), proportional (PSS: shared pages
//     split among their users) and private memory;
//   - CPU of the program with every process it started, shown and idle from
//     `--idle-from` seconds after its start (past its first minutes), then
//     hidden, then hidden once the window has ended its web engine (set to
//     happen after the hidden measurement rather than after 10 minutes),
//     `--measure-seconds` each; and the time to paint when shown again.
//
//   window_bench [--starts N] [--measure-seconds N] [--settle-seconds N] [--idle-from N]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/child_process.hpp"
#include "support/node_programs.hpp"
#include "support/raw_http.hpp"
#include "support/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using brisel::test::ChildProcess;
using brisel::test::read_file;

constexpr const char* kToken = "bn_benchwindow0123456789abcdef";
constexpr unsigned long kCardPixel = 0x0c1220;  // the page's cards, --card

using Page = brisel::test::PageUrl;

std::optional<Page> page_of(const fs::path& instance) {
  return brisel::test::page_url_in(brisel::test::read_file(instance));
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- the X server ----

// Windows come and go while they are looked at: a request about one that has
// just gone fails, and that is no reason to end the program (Xlib's default).
int ignore_x_error(Display* /*d*/, XErrorEvent* /*e*/) {
  return 0;
}

class XDisplay {
 public:
  XDisplay() : d_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignore_x_error); }
  ~XDisplay() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  bool ok() const { return d_ != nullptr; }

  // The mapped top-level window named "Brisel Node"; 0 when there is none.
  Window page_window() {
    Window root = DefaultRootWindow(d_), parent = 0, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d_, root, &root, &parent, &children, &n) == 0) return 0;
    for (unsigned i = 0; i < n && found == 0; ++i) {
      char* name = nullptr;
      XWindowAttributes a{};
      if (XFetchName(d_, children[i], &name) != 0 && name != nullptr &&
          std::string(name) == "Brisel Node" && XGetWindowAttributes(d_, children[i], &a) != 0 &&
          a.map_state == IsViewable) {
        found = children[i];
      }
      if (name != nullptr) XFree(name);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // How many of the window's pixels have the value `pixel` (24-bit TrueColor).
  int count_pixels(Window w, unsigned long pixel) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d_, w, &a) == 0 || a.map_state != IsViewable) return 0;
    XImage* img = XGetImage(d_, w, 0, 0, static_cast<unsigned>(a.width),
                            static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (img == nullptr) return 0;
    int n = 0;
    for (int y = 0; y < a.height; y += 2) {
      for (int x = 0; x < a.width; x += 2) n += (XGetPixel(img, x, y) & 0xffffff) == pixel ? 1 : 0;
    }
    XDestroyImage(img);
    return n;
  }

  // What a window manager sends for the close button.
  void request_close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &e);
    XFlush(d_);
  }

 private:
  Display* d_;
};

// ---- processes and their memory ----

std::vector<pid_t> tree_of(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream stat(read_file(e.path() / "stat"));
    std::string s;
    std::getline(stat, s);
    const auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(std::stoi(name));
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (pid_t c : children[out[i]]) out.push_back(c);
  }
  return out;
}

struct Memory {
  double rss = 0, pss = 0, priv = 0;  // MB
  int processes = 0;
};

Memory memory_of(pid_t root) {
  Memory m;
  for (pid_t p : tree_of(root)) {
    std::istringstream in(read_file("/proc/" + std::to_string(p) + "/smaps_rollup"));
    bool any = false;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string key;
      double kb = 0;
      if (!(fields >> key >> kb)) continue;
      if (key == "Rss:") m.rss += kb / 1024, any = true;
      if (key == "Pss:") m.pss += kb / 1024;
      if (key == "Private_Clean:" || key == "Private_Dirty:") m.priv += kb / 1024;
    }
    m.processes += any ? 1 : 0;
  }
  return m;
}

// CPU seconds (user + system) used so far by the tree's live processes, or by
// `root` alone.
double cpu_of(pid_t root, bool alone = false) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t p : alone ? std::vector<pid_t>{root} : tree_of(root)) {
    const std::string s = read_file("/proc/" + std::to_string(p) + "/stat");
    const auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    total += (utime + stime) / tick;
  }
  return total;
}

void print_memory(const char* what, const Memory& m) {
  std::printf("  %-44s %7.1f %7.1f %7.1f   %d\n", what, m.rss, m.pss, m.priv, m.processes);
}

// ---- the node ----

class Node {
 public:
  // In a fresh folder of its own, removed with it.
  Node(const std::string& hub, std::vector<std::string> args, bool display, bool configured,
       std::map<std::string, std::string> extra_env = {}) {
    fs::create_directories(dir_ / "brisel-node");
    if (configured)
      std::ofstream(dir_ / "brisel-node" / "app.json") << R"({"token":")" << kToken << R"("})";
    args.insert(args.begin(), BRISEL_NODE_EXE);
    args.push_back("--hub=" + hub);
    std::map<std::string, std::string> env = std::move(extra_env);
    env.insert({{"XDG_CONFIG_HOME", dir_.string()}, {"NO_AT_BRIDGE", "1"}});
    if (!display) {
      env["DISPLAY"] = "";
      env["WAYLAND_DISPLAY"] = "";
    }
    started_ = Clock::now();
    proc_ = std::make_unique<ChildProcess>(args, env);
  }
  ~Node() {
    if (page_) brisel::test::page_post(*page_, "quit", "{}");
    if (proc_ && !proc_->wait_exit(15s)) proc_->signal(SIGKILL);
    proc_.reset();
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  pid_t pid() const { return proc_->pid(); }
  const fs::path& dir() const { return dir_; }
  Clock::time_point started() const { return started_; }

  // The page's address once "api/ping" answers; the time it first did.
  std::optional<Clock::duration> wait_ping(Clock::duration limit = 30s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (!page_) page_ = page_of(dir_ / "brisel-node" / "instance.json");
      if (page_ && brisel::test::page_answers(*page_)) return Clock::now() - started_;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

 private:
  const brisel::test::TempDir dir_{"window-bench"};
  Clock::time_point started_;
  std::unique_ptr<ChildProcess> proc_;
  std::optional<Page> page_;
};

// Whether the page's cards are on screen in window `w`.
bool painted(XDisplay& x, Window w) {
  return w != 0 && x.count_pixels(w, kCardPixel) > 250;
}

// The page's window once painted, looking every `poll` for at most a minute;
// the last window seen (or 0) when it is not.
Window wait_painted(XDisplay& x, Clock::duration poll) {
  Window w = 0;
  for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
    w = x.page_window();
    if (painted(x, w)) break;
    std::this_thread::sleep_for(poll);
  }
  return w;
}

// Polls, from start, for both the first answered ping and the painted window.
struct Startup {
  double ping_ms = 0, mapped_ms = 0, paint_ms = 0;
};

std::optional<Startup> time_startup(XDisplay& x) {
  Node node("ws://127.0.0.1:9/node/connect", {}, true, false);
  std::optional<Startup> out;
  std::optional<Clock::duration> ping, mapped, paint;
  std::optional<Page> page;
  const auto deadline = Clock::now() + 60s;
  while ((!ping || !paint) && Clock::now() < deadline) {
    if (!ping) {
      if (!page) page = page_of(node.dir() / "brisel-node" / "instance.json");
      if (page && brisel::test::page_answers(*page)) ping = Clock::now() - node.started();
    }
    if (!paint) {
      const Window w = x.page_window();
      if (w != 0 && !mapped) mapped = Clock::now() - node.started();
      if (painted(x, w)) paint = Clock::now() - node.started();
    }
    std::this_thread::sleep_for(1ms);
  }
  if (ping && mapped && paint) out = Startup{ms(*ping), ms(*mapped), ms(*paint)};
  node.wait_ping(1s);  // so that its destructor can ask it to quit
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 5, measure_seconds = 60, settle_seconds = 5, idle_from = 120;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--starts") starts = std::stoi(argv[i + 1]);
    if (a == "--measure-seconds") measure_seconds = std::stoi(argv[i + 1]);
    if (a == "--settle-seconds") settle_seconds = std::stoi(argv[i + 1]);
    if (a == "--idle-from") idle_from = std::stoi(argv[i + 1]);
  }
  XDisplay x;
  if (!x.ok()) {
    std::fprintf(stderr, "window_bench: no X display (run it under xvfb-run)\n");
    return 1;
  }

  // ---- start-up ----
  std::vector<double> ping, mapped, paint, headless;
  for (int i = 0; i < starts; ++i) {
    if (auto s = time_startup(x)) {
      ping.push_back(s->ping_ms);
      mapped.push_back(s->mapped_ms);
      paint.push_back(s->paint_ms);
    }
    Node bare("ws://127.0.0.1:9/node/connect", {}, false, false);
    if (auto t = bare.wait_ping()) headless.push_back(ms(*t));
  }
  std::printf("start-up, median of %d starts (ms from process start)\n", starts);
  std::printf("  painted window                  %8.1f   (min %.1f, max %.1f)\n", median(paint),
              paint.empty() ? 0 : *std::min_element(paint.begin(), paint.end()),
              paint.empty() ? 0 : *std::max_element(paint.begin(), paint.end()));
  std::printf("  window on screen (not painted)  %8.1f\n", median(mapped));
  std::printf("  first api/ping, same start      %8.1f\n", median(ping));
  std::printf("  first api/ping, no display      %8.1f\n", median(headless));
  if (!ping.empty()) {
    std::printf("  painted window / first ping     %8.1fx\n", median(paint) / median(ping));
  }

  // ---- memory ----
  const brisel::test::DevHub hub =
      brisel::test::start_devhub(BRISEL_DEVHUB_EXE, {std::string("--token=") + kToken});
  if (!hub.process) {
    std::fprintf(stderr, "window_bench: brisel-devhub did not start: %s\n", hub.error.c_str());
    return 1;
  }
  const std::string& hub_url = hub.url;

  std::printf("\nmemory of the program and the processes it started (MB), online\n");
  std::printf("  %-44s %7s %7s %7s   %s\n", "", "RSS", "PSS", "private", "processes");
  Memory never_shown, released, shown;
  {
    // The web engine ends once the window has been hidden for the hidden
    // measurement and a little more (10 minutes in production).
    const int release_after = measure_seconds + 10;
    Node node(
        hub_url, {}, true, true,
        {{"BRISEL_TEST_TIMING", "window_release_hidden=" + std::to_string(release_after) + "s"}});
    node.wait_ping();
    Window w = wait_painted(x, 20ms);
    std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
    shown = memory_of(node.pid());
    print_memory("window shown", shown);
    // CPU of every process of the program over `measure_seconds`, once it is
    // past its first minutes.
    auto cpu_over = [&](const char* what) {
      const double cpu0 = cpu_of(node.pid());
      const double own0 = cpu_of(node.pid(), true);
      std::this_thread::sleep_for(std::chrono::seconds(measure_seconds));
      const double cpu = cpu_of(node.pid()) - cpu0;
      const double own = cpu_of(node.pid(), true) - own0;
      std::printf(
          "  CPU %-22s %6.3f %% of one core (%.2f s in %d s; brisel-node itself %.1f ms/min)\n",
          what, 100 * cpu / measure_seconds, cpu, measure_seconds, 60'000 * own / measure_seconds);
    };
    std::this_thread::sleep_until(node.started() + std::chrono::seconds(idle_from));
    cpu_over("shown, idle:");
    x.request_close(w);
    const auto hidden_at = Clock::now();
    cpu_over("hidden:");
    print_memory("hidden, web engine still running", memory_of(node.pid()));
    // The web engine's processes end: only the program is left.
    for (const auto deadline = hidden_at + std::chrono::seconds(release_after + 30);
         Clock::now() < deadline && tree_of(node.pid()).size() > 1;) {
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
    released = memory_of(node.pid());
    print_memory("hidden, web engine ended", released);
    cpu_over("hidden, engine ended:");
    // Shown again: the page loads anew and puts its view back.
    brisel::test::page_post(
        *brisel::test::page_url_in(read_file(node.dir() / "brisel-node" / "instance.json")), "show",
        "{}");
    const auto show_at = Clock::now();
    w = wait_painted(x, 1ms);
    std::printf("  shown again after the engine ended: painted in %.1f ms\n",
                ms(Clock::now() - show_at));
  }
  {
    Node node(hub_url, {"--background"}, true, true);
    node.wait_ping();
    std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
    never_shown = memory_of(node.pid());
    print_memory("--background, never shown", never_shown);
  }
  {
    Node node(hub_url, {}, false, true);
    node.wait_ping();
    std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
    print_memory("no display (reference)", memory_of(node.pid()));
  }
  std::printf("  hidden and ended / never shown (PSS)        %5.2fx   (goal: at most 1.5x)\n",
              released.pss / never_shown.pss);
  std::printf("  shown (PSS)                                %6.1f MB (goal: at most 150 MB)\n",
              shown.pss);
  return 0;
}
