// The real brisel-node under a long load, measured from the outside: many
// relays of bulk data both ways through brisel-devhub for minutes, then a
// thousand hub sessions dropped and made again. Memory and descriptors of the
// node are sampled all along; what the node counts is checked against what
// the clients and targets counted.
//
// Runs inside the network namespace of tests/e2e/in_netns.sh (bench/run soak
// does that). `--help` lists the options. The figures are printed; a run
// that cannot be carried out ends with status 1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/node_programs.hpp"
#include "support/relay_peers.hpp"
#include "support/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using brisel::test::ChildProcess;

using brisel::test::kPublic;

// Ends the whole process with status 1 from any depth, so callers need no error return to pass
// upwards.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "node_soak_bench: %s\n", why.c_str());
  std::exit(1);
}

// Defaults of a full run. The numbers are replaced only by values above zero that main has parsed
// in full.
struct Options {
  int seconds = 300;
  int streams = 128;
  int sessions = 1000;
  std::size_t chunk = 32 * 1024;
  std::string node = BRISEL_NODE_EXE;
  std::string devhub = BRISEL_DEVHUB_EXE;
};

// ---- the two programs ----

class Programs {
 public:
  // Prepares what both programs need before either starts: the node's config with its token, and
  // one port that stays the same for the whole run. A hub started later therefore comes back at
  // the address the node was given on its command line.
  explicit Programs(const Options& o) : o_(o) {
    fs::create_directories(dir_ / "config" / "brisel-node");
    std::ofstream(dir_ / "config" / "brisel-node" / "app.json")
        << R"({"token":"bn_soaksoaksoaksoaksoaksoak"})";
    port_ = brisel::test::free_port();
  }
  // The node goes first, so it does not lose its hub and begin reconnecting during the shutdown.
  ~Programs() {
    node_.reset();
    hub_.reset();
  }

  // Replaces the running hub, if there is one, by a new process in the given mode. The listening
  // port stays, but the proxy port is chosen anew at each start, so proxy_port() has to be read
  // after this call.
  void start_hub(const std::string& mode) {
    // The old process has to give up port_ before the new one can listen on it.
    hub_.reset();
    brisel::test::DevHub hub = brisel::test::start_devhub(
        o_.devhub,
        {"--listen=127.0.0.1:" + std::to_string(port_), "--proxy=127.0.0.1:0", "--mode=" + mode});
    if (!hub.process) fail("the local hub did not start: " + hub.error);
    hub_ = std::move(hub.process);
    proxy_port_ = hub.proxy_port;
  }

  // Returns only once the node reports itself online, so a hub must already be running; otherwise
  // the wait ends in fail() after 20 seconds.
  void start_node() {
    // Reconnecting at once keeps the thousand sessions short; every other
    // limit is the production one.
    node_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{o_.node,
                                 "--hub=ws://127.0.0.1:" + std::to_string(port_) + "/node/connect"},
        std::map<std::string, std::string>{
            {"HOME", dir_.string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"BRISEL_TEST_TIMING", "agent_backoff_initial=5ms,agent_backoff_double_below=5ms"}});
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
      // The file is read again each round, because it appears only some time after the process
      // starts.
      if (auto page = brisel::test::page_url_in(
              brisel::test::read_file(dir_ / "config" / "brisel-node" / "instance.json"))) {
        page_ = *page;
        if (state().find("\"online\"") != std::string::npos) return;
      }
      std::this_thread::sleep_for(50ms);
    }
    fail("the node did not come online");
  }

  std::string state() const { return brisel::test::page_get(page_, "api/state").body; }
  // Reads one number out of the state text: with "conns":128 in it, figure("conns") gives 128. A
  // missing name gives -1, which a caller waiting for 0 takes as not there yet.
  long long figure(const std::string& name) const {
    std::smatch m;
    // The match keeps iterators into this string, so it needs a name and must live as long as m.
    const std::string s = state();
    return std::regex_search(s, m, std::regex("\"" + name + "\":(\\d+)")) ? std::stoll(m[1]) : -1;
  }

  pid_t node_pid() const { return node_->pid(); }
  std::uint16_t proxy_port() const { return proxy_port_; }
  // The reference is good only until the next start_hub(), which destroys the process behind it.
  ChildProcess& hub() { return *hub_; }

 private:
  const Options& o_;
  // Declared before the two processes and so destroyed after them: the folder outlives the
  // programs that use it.
  brisel::test::TempDir dir_{"soak"};
  std::uint16_t port_ = 0;
  std::uint16_t proxy_port_ = 0;
  brisel::test::PageUrl page_;
  std::unique_ptr<ChildProcess> hub_;
  std::unique_ptr<ChildProcess> node_;
};

// ---- both ends of every relay: send and receive at once ----

// One side of all pairs (the clients, or the targets): a thread that writes
// to every socket while `sending` and reads from every socket, counting.
class Side {
 public:
  explicit Side(std::size_t chunk) : out_(chunk, 'p'), in_(chunk) {}
  ~Side() { stop(); }

  // Takes ownership of the descriptor, which stop() closes. Every add has to come before start(),
  // since run() sizes its poll array once from fds_.
  void add(int fd) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    fds_.push_back(fd);
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  // Reading goes on after this, so bytes still on their way are counted.
  void stop_sending() { sending_ = false; }
  // The thread is joined before the descriptors are closed, so it never polls a closed one. A
  // second call finds nothing to join or close, which lets the destructor follow an explicit
  // stop().
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t received() const { return received_; }

 private:
  void run() {
    std::vector<pollfd> p(fds_.size());
    while (running_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        // Once sending ends POLLOUT is no longer asked for; idle sockets are nearly always
        // writable and would make poll return at once, turning the loop into a busy spin.
        p[i] = {fds_[i], static_cast<short>(POLLIN | (sending_ ? POLLOUT : 0)), 0};
      }
      // The timeout bounds how long a quiet thread takes to notice that running_ was cleared.
      if (::poll(p.data(), p.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < p.size(); ++i) {
        // One read of at most a chunk per socket and round, so a busy relay cannot hold up the
        // others.
        if (p[i].revents & POLLIN) {
          const ssize_t n = ::read(p[i].fd, in_.data(), in_.size());
          if (n > 0) received_ += static_cast<std::uint64_t>(n);
        }
        if (sending_ && (p[i].revents & POLLOUT)) {
          // The socket does not block, so this may take only part of the chunk, and just that part
          // is counted. A blocking send could stall the same thread that has to drain the other
          // direction.
          const ssize_t n = ::send(p[i].fd, out_.data(), out_.size(), MSG_NOSIGNAL);
          if (n > 0) sent_ += static_cast<std::uint64_t>(n);
        }
      }
    }
  }

  std::vector<char> out_;
  std::vector<char> in_;
  std::vector<int> fds_;
  std::thread thread_;
  // Atomic because the main thread sets the flags and reads the counters while run() is working.
  std::atomic<bool> running_{true};
  std::atomic<bool> sending_{true};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> received_{0};
};

// Accepts `count` connections on the public address; their port.
class Targets {
 public:
  // The side is kept by reference in the accepting thread, so it must outlive this object.
  explicit Targets(int count, Side& side) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, kPublic, &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 512) != 0) {
      fail("cannot listen on the public test address (not in the namespace?)");
    }
    // The bind left the port at 0 for the kernel to choose; this asks which one it took.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, count, &side] {
      for (int i = 0; i < count; ++i) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        side.add(c);
      }
    });
  }
  ~Targets() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // Returns when all connections are accepted. The side may be started only after this, as the
  // accepting thread adds to it until then.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

double mib(double kib) {
  return kib / 1024.0;
}

// ---- the run ----

int run(const Options& o) {
  Programs p(o);
  p.start_hub("ok");
  p.start_node();
  // Lets the work of starting up settle before the baseline that later figures are compared with.
  std::this_thread::sleep_for(2s);
  const long idle_rss = brisel::test::rss_kib(p.node_pid());
  const int idle_fds = brisel::test::open_fds(p.node_pid());
  std::printf("idle online node: %.1f MiB resident, %d descriptors\n", mib(idle_rss), idle_fds);

  // Bulk both ways through `streams` relays.
  Side clients(o.chunk);
  // Declared outside the block, so the accepted sockets live on when the listener is closed.
  Side targets(o.chunk);
  {
    Targets listener(o.streams, targets);
    const std::string target = std::string(kPublic) + ":" + std::to_string(listener.port());
    for (int i = 0; i < o.streams; ++i) {
      int status = 0;
      const int fd = brisel::test::proxy_client(p.proxy_port(), target, &status);
      if (fd < 0) {
        fail("relay " + std::to_string(i) + " did not open (proxy status " +
             std::to_string(status) + ")\n" + p.hub().all());
      }
      clients.add(fd);
    }
    listener.wait();
  }
  clients.start();
  targets.start();
  std::printf("\n%d relays of bulk data both ways for %d s; the node's resident memory:\n",
              o.streams, o.seconds);
  std::vector<long> rss;
  const auto t0 = Clock::now();
  for (int s = 1; s <= o.seconds; ++s) {
    // Sleeping until a fixed point from t0 keeps the samples on whole seconds; the time spent
    // sampling does not add up.
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
    rss.push_back(brisel::test::rss_kib(p.node_pid()));
    if (s % 60 == 0 || s == o.seconds) {
      std::printf("  at %3d s: %7.1f MiB   %d descriptors   %.0f MiB/s relayed so far\n", s,
                  mib(rss.back()), brisel::test::open_fds(p.node_pid()),
                  static_cast<double>(clients.received() + targets.received()) / (1 << 20) / s);
      std::fflush(stdout);
    }
  }
  // Skips the first 60 samples while memory still grows. A 30-second run has only 30, so the index
  // becomes 29 and the spread covers the last sample alone.
  const std::size_t after_first_minute = std::min<std::size_t>(60, rss.size() - 1);
  const auto [lo, hi] =
      std::minmax_element(rss.begin() + static_cast<long>(after_first_minute), rss.end());
  std::printf("  after the first minute: between %.1f and %.1f MiB (spread %.1f MiB)\n", mib(*lo),
              mib(*hi), mib(*hi - *lo));

  // Stop sending, let what is in flight arrive, then compare the counts.
  clients.stop_sending();
  targets.stop_sending();
  std::uint64_t last = 0;
  // Ends after 20 unchanged readings in a row, two seconds of silence; a single new byte starts
  // the count again.
  for (int quiet = 0; quiet < 20;) {
    std::this_thread::sleep_for(100ms);
    const std::uint64_t now = clients.received() + targets.received();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  // Read only after the silence, as a figure taken during traffic would not match the clients' and
  // targets' counts.
  const long long shared = p.figure("sharedBytes");
  const std::uint64_t counted = clients.received() + targets.received();
  std::printf("  node's sharedBytes %lld; clients and targets received %llu (%s); sent %llu\n",
              shared, static_cast<unsigned long long>(counted),
              static_cast<std::uint64_t>(shared) == counted ? "equal" : "DIFFERENT",
              static_cast<unsigned long long>(clients.sent() + targets.sent()));
  clients.stop();
  targets.stop();
  // Running out of time here is no failure: the count that remains is printed below.
  const auto until = Clock::now() + 30s;
  while (p.figure("conns") != 0 && Clock::now() < until) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1s);
  std::printf("  relays closed: conns %lld, %d descriptors (idle %d), %.1f MiB resident\n",
              p.figure("conns"), brisel::test::open_fds(p.node_pid()), idle_fds,
              mib(brisel::test::rss_kib(p.node_pid())));

  // Sessions dropped by the hub and made again by the node.
  std::printf("\n%d hub sessions dropped and made again:\n", o.sessions);
  // The node keeps running and finds the new hub on the same port by itself.
  p.start_hub("drop-after=10");
  const auto r0 = Clock::now();
  while (p.hub().count("session open") < o.sessions) {
    // The limit grows with the work: 1000 sessions get 30 + 200 = 230 seconds.
    if (Clock::now() - r0 > std::chrono::seconds(30 + o.sessions / 5)) {
      fail("only " + std::to_string(p.hub().count("session open")) + " sessions came");
    }
    std::this_thread::sleep_for(100ms);
  }
  const double took = std::chrono::duration<double>(Clock::now() - r0).count();
  p.start_hub("ok");
  const auto online_until = Clock::now() + 20s;
  while (p.state().find("\"online\"") == std::string::npos && Clock::now() < online_until) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(2s);
  // Set beside the idle figures, anything kept per session would show up here multiplied by the
  // number of sessions.
  std::printf(
      "  %d sessions in %.1f s; online again: %d descriptors (idle %d), %.1f MiB resident "
      "(idle %.1f)\n",
      o.sessions, took, brisel::test::open_fds(p.node_pid()), idle_fds,
      mib(brisel::test::rss_kib(p.node_pid())), mib(idle_rss));
  return 0;
}

void usage() {
  std::fprintf(stderr,
               "usage: node_soak_bench [--seconds N] [--streams N] [--sessions N] [--chunk N]\n"
               "                       [--node EXE] [--devhub EXE]\n"
               "  run inside tests/e2e/in_netns.sh (bench/run soak does that)\n"
               "  --seconds   how long the relays move data (default 300)\n"
               "  --streams   relays, each moving data both ways (default 128)\n"
               "  --sessions  hub sessions dropped and made again afterwards (default 1000)\n"
               "  --chunk     buffer of the clients and targets in bytes (default 32768)\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      usage();
      return 0;
    }
    // Every option but --help takes a value, so a name in last place is an error.
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const std::string value = argv[++i];
    long n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole text must be a number above zero: "12x" stops early and is refused, as are "0" and
    // a value too big for long.
    const bool number = ec == std::errc{} && end == value.data() + value.size() && n > 0;
    if (arg == "--node") {
      o.node = value;
    } else if (arg == "--devhub") {
      o.devhub = value;
    } else if (arg == "--seconds" && number) {
      // A value that fails the number check matches no branch and ends in the usage text with
      // status 2.
      o.seconds = static_cast<int>(n);
    } else if (arg == "--streams" && number && n <= 512) {
      // The limit of 512 equals the backlog the targets listen with.
      o.streams = static_cast<int>(n);
    } else if (arg == "--sessions" && number) {
      o.sessions = static_cast<int>(n);
    } else if (arg == "--chunk" && number && n <= (1 << 22)) {
      o.chunk = static_cast<std::size_t>(n);
    } else {
      usage();
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  return run(o);
}
