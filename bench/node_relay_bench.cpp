// The real brisel-node relaying traffic for brisel-devhub, measured from the
// outside: the node runs as its own process, and every figure comes from what
// its clients and targets see and from /proc/PID of the node.
//
// Runs inside the network namespace of tests/e2e/in_netns.sh (the node dials
// only public addresses; there 11.22.33.44 is on lo and nothing else is
// reachable). All in one run, for ws and for wss:
//   throughput   one stream hub->target (a client writes through the devhub
//                proxy to a sink on 11.22.33.44), one stream target->hub (a
//                source there writes to the client), and N streams each way,
//                next to raw TCP between the same kind of sockets with the
//                same buffers (MiB/s and ratio), and the node's utime+stime
//                per GiB from /proc/PID/stat next to what a plain user-space
//                TCP forwarder with those buffers spends.
//   stream open  CONNECT through the proxy until the "200" line, p50/p99,
//                next to a plain TCP connect to the same target.
//   idle relays  VmHWM and VmRSS of a fresh node before and with 128 idle
//                relays open, per relay.
//   idle node    CPU time of an online node with nothing to do (ws only),
//                from 90 s after its start for 60 s (several of its save
//                and recheck intervals, not only its first minute): utime+
//                stime, and the scheduler's nanosecond counters, per minute.
// Every socket call is bounded by a socket timeout and every wait by a limit;
// a run that fails ends the program with status 1. Missed targets are shown in
// the table, not in the exit status. `--help` lists the options.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/sockets.hpp"

namespace {

using brisel::test::ChildProcess;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t kKiB = 1ull << 10;
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr const char* kTargetAddress = "11.22.33.44";
constexpr const char* kToken = "bench-token";
// A call on a socket that takes longer than this has failed, not run slowly.
constexpr int kSocketTimeoutSeconds = 30;
constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kDrainLimit = std::chrono::seconds(20);

// Targets of the node, for the table.
constexpr double kCpuPerGiBTarget = 0.7;    // seconds
constexpr double kIdleRelayTargetKiB = 20;  // per relay
constexpr double kIdleCpuTargetMs = 10;     // per minute idle

[[noreturn]] void fail(const std::string& why) {
  throw std::runtime_error(why);
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- sockets ----

using Fd = brisel::test::UniqueFd;

sockaddr_in v4_address(const char* ip, std::uint16_t port) {
  const sockaddr_in a = brisel::test::ipv4_address(ip, port);
  if (a.sin_family != AF_INET) fail(std::string("bad address ") + ip);
  return a;
}

void set_timeouts(int fd) {
  brisel::test::set_io_timeouts(fd, std::chrono::seconds(kSocketTimeoutSeconds));
}

Fd new_socket() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) fail(std::string("socket: ") + std::strerror(errno));
  set_timeouts(fd.get());
  return fd;
}

// A listener on `ip`, port chosen by the system.
Fd listen_on(const char* ip, std::uint16_t& port) {
  Fd fd = brisel::test::tcp_listen(ip, 0, 1024);
  if (!fd.valid()) {
    fail(std::string("listen on ") + ip + ": " + std::strerror(errno) +
         " (run inside tests/e2e/in_netns.sh)");
  }
  set_timeouts(fd.get());
  port = brisel::test::local_port(fd.get());
  return fd;
}

Fd connect_to(const char* ip, std::uint16_t port) {
  Fd fd = brisel::test::tcp_connect(ip, port);
  if (!fd.valid()) {
    fail("connect " + std::string(ip) + ":" + std::to_string(port) + ": " + std::strerror(errno));
  }
  set_timeouts(fd.get());
  return fd;
}

// The next connection on `listener`, waiting at most `limit`.
Fd accept_within(int listener, std::chrono::milliseconds limit) {
  Fd fd = brisel::test::accept_within(listener, limit);
  if (!fd.valid()) fail("no connection arrived at a target");
  set_timeouts(fd.get());
  return fd;
}

void write_all(int fd, const void* data, std::size_t n) {
  if (!brisel::test::send_all(fd, data, n)) fail(std::string("send: ") + std::strerror(errno));
}

// Asks the devhub proxy for a stream to `port` on the target address; true once
// the "200" answer has arrived (nothing follows the answer's head).
bool proxy_connect(int fd, std::uint16_t port) {
  const std::string target = std::string(kTargetAddress) + ":" + std::to_string(port);
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  write_all(fd, req.data(), req.size());
  std::string head;
  char buf[512];
  // The answer head is small; the loop ends at its end, at EOF or at 4 KiB.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head.starts_with("HTTP/1.1 200 ") && head.ends_with("\r\n\r\n");
}

// ---- child processes ----

// A program with its stdout and stderr read line by line; it dies with this
// process. Per-stream lines of the devhub are many and of no interest here.
std::unique_ptr<ChildProcess> start_child(std::vector<std::string> argv,
                                          const std::map<std::string, std::string>& env) {
  brisel::test::ChildOptions options;
  options.merge_stderr = true;
  options.die_with_parent = true;
  options.keep_line = [](std::string_view line) {
    return !line.starts_with("connect stream=") && !line.starts_with("relay stream=");
  };
  const std::string name = fs::path(argv.at(0)).filename();
  auto child = std::make_unique<ChildProcess>(std::move(argv), env, std::move(options));
  if (!child->started()) fail(name + ": " + std::strerror(errno));
  return child;
}

// The first line not taken yet from `child` that contains `text`; fails after `limit`.
std::string must_line(ChildProcess& child, const std::string& name, const std::string& text,
                      Clock::duration limit) {
  const auto line =
      child.wait_line(text, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (!line) fail(name + ": no line with \"" + text + "\"; its output:\n" + child.tail(20));
  return *line;
}

// ---- /proc ----

// utime + stime of the whole process, in seconds.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields count from the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) fail("cannot read /proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // After the name: state is field 3, utime 14, stime 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Time on the CPU of the process's live threads, in seconds, from the
// scheduler's nanosecond counters (finer than the clock ticks of stat).
double process_runtime_seconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

struct Memory {
  double rss_kib = 0;
  double hwm_kib = 0;
};

Memory process_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string line;
  while (std::getline(in, line)) {
    const auto value = [&line] { return std::strtod(line.c_str() + line.find(':') + 1, nullptr); };
    if (line.starts_with("VmRSS:")) m.rss_kib = value();
    if (line.starts_with("VmHWM:")) m.hwm_kib = value();
  }
  if (m.rss_kib == 0) fail("cannot read /proc/" + std::to_string(pid) + "/status");
  return m;
}

// ---- data ----

constexpr std::size_t kPatternPeriod = 256;

std::uint8_t pattern_at(std::uint64_t i) {
  return static_cast<std::uint8_t>(i * 131 + 7);
}

// Chunk-sized data plus one period, so that any offset into the pattern can be
// compared against with one memcmp.
std::vector<std::uint8_t> pattern_buffer(std::size_t chunk) {
  std::vector<std::uint8_t> v(chunk + kPatternPeriod);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = pattern_at(i);
  return v;
}

// ---- throughput ----

struct Pair {
  Fd client;  // the client's side: through the proxy, or the plain TCP peer
  Fd target;  // the connection the target accepted
};

struct Transfer {
  double seconds = 0;
  double relay_cpu = 0;   // seconds: the node's (/proc/PID/stat) or the forwarder's
  double devhub_cpu = 0;  // seconds, /proc/PID/stat
};

// Moves `bytes` over `pairs` at once, split evenly, from the client side to the
// target side (`up`) or the other way. Every byte is checked. The time runs from
// the release of all senders to the last expected byte at a receiver.
Transfer transfer(std::vector<Pair>& pairs, bool up, std::uint64_t bytes, std::size_t chunk,
                  pid_t node, pid_t devhub) {
  const std::size_t n = pairs.size();
  const auto data = pattern_buffer(chunk);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::string error;
  std::vector<Clock::time_point> finished(n);
  auto record_error = [&](const std::string& e) {
    std::lock_guard lock(mu);
    if (error.empty()) error = e;
  };
  auto wait_go = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
  };

  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t share = bytes / n + (i == 0 ? bytes % n : 0);
    const int from = up ? pairs[i].client.get() : pairs[i].target.get();
    const int to = up ? pairs[i].target.get() : pairs[i].client.get();
    threads.emplace_back([&, from, share] {
      wait_go();
      try {
        std::uint64_t sent = 0;
        while (sent < share) {
          const std::size_t len =
              static_cast<std::size_t>(std::min<std::uint64_t>(share - sent, chunk));
          write_all(from, data.data() + sent % kPatternPeriod, len);
          sent += len;
        }
        ::shutdown(from, SHUT_WR);
      } catch (const std::exception& e) {
        record_error(std::string("sender: ") + e.what());
      }
    });
    threads.emplace_back([&, to, share, i] {
      std::vector<std::uint8_t> buf(chunk);
      wait_go();
      std::uint64_t got = 0;
      for (;;) {
        const ssize_t r = ::recv(to, buf.data(), buf.size(), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return record_error(std::string("receiver: ") + std::strerror(errno));
        if (r == 0) break;
        const auto len = static_cast<std::size_t>(r);
        if (got + len > share) return record_error("receiver: more bytes than were sent");
        if (std::memcmp(buf.data(), data.data() + got % kPatternPeriod, len) != 0) {
          return record_error("receiver: the bytes differ from those sent");
        }
        got += len;
        if (got == share) finished[i] = Clock::now();
      }
      if (got != share) {
        record_error("receiver: stream ended after " + std::to_string(got) + " of " +
                     std::to_string(share) + " bytes");
      }
    });
  }

  const double node0 = node > 0 ? process_cpu_seconds(node) : 0;
  const double hub0 = devhub > 0 ? process_cpu_seconds(devhub) : 0;
  const auto t0 = Clock::now();
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  // Each thread ends: every socket call in them is bounded by the socket timeout.
  for (auto& t : threads) t.join();
  Transfer r;
  r.relay_cpu = node > 0 ? process_cpu_seconds(node) - node0 : 0;
  r.devhub_cpu = devhub > 0 ? process_cpu_seconds(devhub) - hub0 : 0;
  if (!error.empty()) fail(error);
  r.seconds =
      std::chrono::duration<double>(*std::max_element(finished.begin(), finished.end()) - t0)
          .count();
  return r;
}

// ---- targets ----

// Accepts connections on the target address and closes each at once: the
// target of the stream-open runs.
class ClosingTarget {
 public:
  ClosingTarget() : listener_(listen_on(kTargetAddress, port_)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    });
  }
  ClosingTarget(const ClosingTarget&) = delete;
  ClosingTarget& operator=(const ClosingTarget&) = delete;
  ~ClosingTarget() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  Fd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Opens `count` streams through the proxy to `listener`, each paired with the
// connection the target accepted for it.
std::vector<Pair> open_relays(std::uint16_t proxy_port, int listener, std::uint16_t target_port,
                              std::size_t count) {
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < count; ++i) {
    Pair p;
    p.client = connect_to("127.0.0.1", proxy_port);
    if (!proxy_connect(p.client.get(), target_port)) {
      fail("relay " + std::to_string(i + 1) + " of " + std::to_string(count) +
           ": the proxy did not answer 200");
    }
    // The node answered after its connect succeeded: the connection is queued.
    p.target = accept_within(listener, std::chrono::seconds(5));
    pairs.push_back(std::move(p));
  }
  return pairs;
}

std::vector<Pair> open_plain(int listener, std::uint16_t target_port, std::size_t count) {
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < count; ++i) {
    Pair p;
    p.client = connect_to(kTargetAddress, target_port);
    p.target = accept_within(listener, std::chrono::seconds(5));
    pairs.push_back(std::move(p));
  }
  return pairs;
}

// A plain user-space TCP forwarder between clients and a target: one thread
// per connection pair copies the transfer's direction with `chunk` buffers.
// What relaying costs with nothing but recv and send, on this machine.
class Forwarder {
 public:
  Forwarder(int target_listener, std::uint16_t target_port, std::size_t count, bool up,
            std::size_t chunk) {
    std::uint16_t port = 0;
    Fd listener = listen_on("127.0.0.1", port);
    for (std::size_t i = 0; i < count; ++i) {
      Pair p;
      p.client = connect_to("127.0.0.1", port);
      Fd from_client = accept_within(listener.get(), std::chrono::seconds(5));
      Fd to_target = connect_to(kTargetAddress, target_port);
      p.target = accept_within(target_listener, std::chrono::seconds(5));
      pairs_.push_back(std::move(p));
      mids_.push_back(std::move(from_client));
      mids_.push_back(std::move(to_target));
    }
    cpu_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const int from = mids_[2 * i + (up ? 0 : 1)].get();
      const int to = mids_[2 * i + (up ? 1 : 0)].get();
      threads_.emplace_back([this, from, to, chunk, i] {
        const double t0 = thread_cpu_seconds();
        std::vector<char> buf(chunk);
        // Ends at EOF or on an error, or when a recv waits past its timeout.
        for (;;) {
          const ssize_t r = ::recv(from, buf.data(), buf.size(), 0);
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) break;
          try {
            write_all(to, buf.data(), static_cast<std::size_t>(r));
          } catch (const std::exception&) {
            break;
          }
        }
        ::shutdown(to, SHUT_WR);
        cpu_[i] = thread_cpu_seconds() - t0;
      });
    }
  }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;
  ~Forwarder() {
    // Wakes copies still waiting, when a transfer failed.
    for (auto& m : mids_) ::shutdown(m.get(), SHUT_RDWR);
    join();
  }

  std::vector<Pair>& pairs() { return pairs_; }

  // CPU time of the copying threads, once they have ended.
  double cpu_seconds() {
    join();
    double total = 0;
    for (double c : cpu_) total += c;
    return total;
  }

 private:
  static double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  std::vector<Pair> pairs_;
  std::vector<Fd> mids_;
  std::vector<double> cpu_;
  std::vector<std::thread> threads_;
};

// Closes the clients' ends and waits until the node has closed each target
// connection too, so that its relays have ended.
void close_relays(std::vector<Pair>& pairs) {
  for (auto& p : pairs) p.client.reset();
  const auto deadline = Clock::now() + kDrainLimit;
  char buf[4096];
  for (auto& p : pairs) {
    for (;;) {
      pollfd pf{p.target.get(), POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) != 1) {
        fail("a relay's target connection was not closed by the node");
      }
      const ssize_t r = ::recv(p.target.get(), buf, sizeof buf, 0);
      if (r <= 0) break;
    }
    p.target.reset();
  }
  pairs.clear();
}

// ---- the hub and the node ----

struct Options {
  std::string node_exe = BRISEL_NODE_EXE;
  std::string devhub_exe = BRISEL_DEVHUB_EXE;
  std::string cert_script = BRISEL_CERT_SCRIPT;
  std::uint64_t bytes = kGiB;
  std::size_t chunk = 32 * kKiB;
  std::size_t streams = 16;
  int opens = 500;
  std::size_t idle_relays = 128;
  int idle_seconds = 60;
  int idle_from = 90;  // seconds after the node's start
  int runs = 1;
  std::string only;       // "ws" or "wss": that transport alone (for profiling); "refs";
                          // "idle": the idle node alone
  std::string direction;  // "up" (hub->target) or "down": that direction alone
  int cap_mbps = 0;       // > 0: the cap's bookkeeping alone (run_cap_overhead)
};

// A devhub and a node connected to it, in a temporary folder.
class Setup {
 public:
  Setup(const Options& o, bool tls, const fs::path& dir) {
    std::vector<std::string> hub_args = {o.devhub_exe, "--listen=127.0.0.1:0",
                                         "--proxy=127.0.0.1:0", std::string("--token=") + kToken};
    std::map<std::string, std::string> node_env = {{"XDG_CONFIG_HOME", dir.string()}};
    if (tls) {
      hub_args.push_back("--tls-cert=" + (dir / "server.pem").string());
      hub_args.push_back("--tls-key=" + (dir / "server.key").string());
      node_env["SSL_CERT_FILE"] = (dir / "ca.pem").string();
    }
    // No proxy of the environment may stand between the node and the hub.
    for (const char* v :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      node_env[v] = "";
    }
    hub_ = start_child(hub_args, {});
    const std::string listening = must_line(*hub_, "brisel-devhub", "listening ", kStartLimit);
    const std::string proxy = must_line(*hub_, "brisel-devhub", "proxy http://", kStartLimit);
    must_line(*hub_, "brisel-devhub", "ready", kStartLimit);
    const std::string url = listening.substr(listening.find(' ') + 1);
    proxy_port_ = static_cast<std::uint16_t>(std::stoul(proxy.substr(proxy.rfind(':') + 1)));

    started_ = Clock::now();
    node_ = start_child({o.node_exe, "--hub=" + url}, node_env);
    // The node prints nothing; the hub reports the session it accepted.
    must_line(*hub_, "brisel-devhub", "session open", kStartLimit);
  }

  pid_t node_pid() const { return node_->pid(); }
  pid_t hub_pid() const { return hub_->pid(); }
  std::uint16_t proxy_port() const { return proxy_port_; }
  Clock::time_point started() const { return started_; }

  void stop() {
    node_->stop();
    hub_->stop();
  }

 private:
  std::unique_ptr<ChildProcess> hub_;
  std::unique_ptr<ChildProcess> node_;
  std::uint16_t proxy_port_ = 0;
  Clock::time_point started_;
};

// ---- figures ----

struct Latency {
  double p50_ms = 0;
  double p99_ms = 0;
};

Latency percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&ms](double q) {
    const auto i = static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5);
    return ms[std::min(i, ms.size() - 1)];
  };
  return {at(0.50), at(0.99)};
}

Latency plain_connect_latency(const ClosingTarget& target, int count) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    Fd fd = new_socket();
    sockaddr_in a = v4_address(kTargetAddress, target.port());
    const auto t0 = Clock::now();
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      fail(std::string("plain connect: ") + std::strerror(errno));
    }
    ms.push_back(seconds_since(t0) * 1e3);
  }
  return percentiles(std::move(ms));
}

Latency relay_open_latency(const ClosingTarget& target, std::uint16_t proxy_port, int count) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    Fd fd = connect_to("127.0.0.1", proxy_port);
    if (!proxy_connect(fd.get(), target.port())) {
      fail("stream open " + std::to_string(i + 1) + ": the proxy did not answer 200");
    }
    ms.push_back(seconds_since(t0) * 1e3);
  }
  return percentiles(std::move(ms));
}

struct IdleRelays {
  Memory before;
  Memory with;
  Memory after_close;
};

IdleRelays idle_relay_memory(const Setup& s, std::size_t count) {
  std::uint16_t port = 0;
  Fd listener = listen_on(kTargetAddress, port);
  IdleRelays r;
  r.before = process_memory(s.node_pid());
  auto pairs = open_relays(s.proxy_port(), listener.get(), port, count);
  // Let the node finish whatever each open left it to do.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  r.with = process_memory(s.node_pid());
  close_relays(pairs);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  r.after_close = process_memory(s.node_pid());
  return r;
}

struct IdleCpu {
  double stat_ms = 0;
  double sched_ms = 0;
};

// From `from` seconds after the node's start, for `secs` seconds.
IdleCpu idle_cpu(const Setup& s, int from, int secs) {
  std::this_thread::sleep_until(s.started() + std::chrono::seconds(from));
  const double c0 = process_cpu_seconds(s.node_pid());
  const double r0 = process_runtime_seconds(s.node_pid());
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  return {(process_cpu_seconds(s.node_pid()) - c0) * 1e3,
          (process_runtime_seconds(s.node_pid()) - r0) * 1e3};
}

// One throughput figure: the fastest of its runs.
struct Row {
  std::string name;
  Transfer t;
  double reference = 0;  // MiB/s of the raw TCP run with as many streams
  enum Kind { kRaw, kForwarder, kNode } kind = kRaw;
};

double rate_mib(const Row& row, std::uint64_t bytes) {
  return static_cast<double>(bytes) / kMiB / row.t.seconds;
}

void print_throughput_header() {
  std::printf("Throughput%27s %8s %11s %8s %6s %10s\n", "MiB/s", "vs raw", "relay s/GiB", "target",
              "", "hub s/GiB");
}

void print_throughput(const Row& row, std::uint64_t bytes) {
  const double rate = rate_mib(row, bytes);
  const double gib = static_cast<double>(bytes) / kGiB;
  char ratio[32] = "-";
  if (row.reference > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", rate / row.reference);
  const double cpu = row.t.relay_cpu / gib;
  switch (row.kind) {
    case Row::kRaw:
      std::printf("  %-33s %8.0f %8s\n", row.name.c_str(), rate, ratio);
      break;
    case Row::kForwarder:
      std::printf("  %-33s %8.0f %8s %11.3f\n", row.name.c_str(), rate, ratio, cpu);
      break;
    case Row::kNode:
      std::printf("  %-33s %8.0f %8s %11.3f %8s %6s %10.3f\n", row.name.c_str(), rate, ratio, cpu,
                  "<= 0.70", cpu <= kCpuPerGiBTarget ? "ok" : "MISSED", row.t.devhub_cpu / gib);
      break;
  }
  std::fflush(stdout);
}

std::string streams_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " stream" : " streams");
}

// ---- options ----

std::optional<std::uint64_t> parse_size(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || v == 0) return std::nullopt;
  const std::string_view unit(p, static_cast<std::size_t>(s.data() + s.size() - p));
  std::uint64_t mult = 1;
  if (unit == "K" || unit == "KiB") {
    mult = kKiB;
  } else if (unit == "M" || unit == "MiB") {
    mult = kMiB;
  } else if (unit == "G" || unit == "GiB") {
    mult = kGiB;
  } else if (!unit.empty()) {
    return std::nullopt;
  }
  if (v > UINT64_MAX / mult) return std::nullopt;
  return v * mult;
}

void usage() {
  std::fprintf(
      stderr,
      "usage: node_relay_bench [--bytes N[K|M|G]] [--streams N] [--opens N] [--idle-relays N]\n"
      "                        [--idle-seconds N] [--idle-from N] [--runs N] [--chunk N[K|M]]\n"
      "                        [--only ws|wss|refs|idle]\n"
      "                        [--direction up|down] [--cap-overhead MBPS]\n"
      "                        [--node EXE] [--devhub EXE] [--cert-script SH]\n"
      "  run inside tests/e2e/in_netns.sh (bench/run node_relay does that)\n"
      "  --bytes         amount moved by every throughput run (default 1G)\n"
      "  --streams       streams of the multi-stream runs (default 16)\n"
      "  --opens         stream opens timed (default 500)\n"
      "  --idle-relays   idle relays held open for the memory figure (default 128)\n"
      "  --idle-seconds  how long the idle node is watched (default 60; 0 skips it)\n"
      "  --idle-from     from how many seconds after the node's start (default 90)\n"
      "  --runs          runs of every throughput figure; the fastest is shown (default 1)\n"
      "  --chunk         buffer size of clients, targets and the forwarder (default 32K)\n"
      "  --only          one transport alone, for profiling; refs: raw TCP and the\n"
      "                  forwarder alone (the references of other sections); idle: the\n"
      "                  idle node alone\n"
      "  --direction     one direction alone: up (hub->target) or down (target->hub)\n"
      "  --cap-overhead  only the node's CPU per GiB (ws) with both caps at MBPS, far\n"
      "                  above the rate, next to no cap; runs alternate between the two\n"
      "  --node, --devhub, --cert-script   the programs (default: those of this build)\n");
}

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (arg == "--node") {
      o.node_exe = value;
      continue;
    }
    if (arg == "--devhub") {
      o.devhub_exe = value;
      continue;
    }
    if (arg == "--cert-script") {
      o.cert_script = value;
      continue;
    }
    if (arg == "--only") {
      if (value != "ws" && value != "wss" && value != "refs" && value != "idle") {
        return std::nullopt;
      }
      o.only = value;
      continue;
    }
    if (arg == "--direction") {
      if (value != "up" && value != "down") return std::nullopt;
      o.direction = value;
      continue;
    }
    if (arg == "--cap-overhead") {
      int m = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), m);
      if (ec != std::errc() || p != value.data() + value.size() || m < 1 || m > 100000) {
        return std::nullopt;
      }
      o.cap_mbps = m;
      continue;
    }
    if (arg == "--idle-seconds") {
      int s = -1;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), s);
      if (ec != std::errc() || p != value.data() + value.size() || s < 0 || s > 3600) {
        return std::nullopt;
      }
      o.idle_seconds = s;
      continue;
    }
    if (arg == "--idle-from") {
      int s = -1;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), s);
      if (ec != std::errc() || p != value.data() + value.size() || s < 0 || s > 3600) {
        return std::nullopt;
      }
      o.idle_from = s;
      continue;
    }
    const auto v = parse_size(value);
    if (!v) return std::nullopt;
    if (arg == "--bytes") {
      o.bytes = *v;
    } else if (arg == "--streams" && *v <= 64) {
      o.streams = static_cast<std::size_t>(*v);
    } else if (arg == "--chunk" && *v <= 4 * kMiB) {
      o.chunk = static_cast<std::size_t>(*v);
    } else if (arg == "--runs" && *v <= 20) {
      o.runs = static_cast<int>(*v);
    } else if (arg == "--opens" && *v <= 100000) {
      o.opens = static_cast<int>(*v);
    } else if (arg == "--idle-relays" && *v <= 128) {
      // The node refuses relays beyond its limit of 128.
      o.idle_relays = static_cast<std::size_t>(*v);
    } else {
      return std::nullopt;
    }
  }
  if (o.bytes < o.streams) return std::nullopt;
  return o;
}

// ---- the run ----

// What a bandwidth cap costs when it never holds traffic back: the node's CPU
// per GiB with both caps set far above the rate, next to the same node with
// no cap, in alternating runs (a node of each kind per round, as the settings
// are read at start); the least of each kind is shown.
void run_cap_overhead(const Options& o, const fs::path& dir) {
  std::uint16_t port = 0;
  Fd listener = listen_on(kTargetAddress, port);
  const double gib = static_cast<double>(o.bytes) / kGiB;
  struct Best {
    double cpu = 1e300;  // s/GiB
    double rate = 0;     // MiB/s
  };
  std::map<std::tuple<bool, bool, std::size_t>, Best> best;  // capped, up, streams
  for (int round = 0; round < o.runs; ++round) {
    for (const bool capped : {false, true}) {
      std::ofstream(dir / "brisel-node" / "app.json", std::ios::trunc)
          << "{\"token\":\"" << kToken << "\""
          << (capped ? ",\"capUpMbps\":" + std::to_string(o.cap_mbps) +
                           ",\"capDownMbps\":" + std::to_string(o.cap_mbps)
                     : std::string())
          << "}\n";
      Setup s(o, false, dir);
      for (const bool up : {true, false}) {
        for (const std::size_t n : {std::size_t{1}, o.streams}) {
          auto pairs = open_relays(s.proxy_port(), listener.get(), port, n);
          const Transfer t = transfer(pairs, up, o.bytes, o.chunk, s.node_pid(), s.hub_pid());
          close_relays(pairs);
          Best& b = best[{capped, up, n}];
          b.cpu = std::min(b.cpu, t.relay_cpu / gib);
          b.rate = std::max(b.rate, static_cast<double>(o.bytes) / kMiB / t.seconds);
        }
      }
      s.stop();
    }
  }
  std::printf("Cap bookkeeping: both caps at %d Mbit/s, far above the rate (ws)\n", o.cap_mbps);
  std::printf("  %-28s %9s %9s %9s %9s %7s %8s %6s\n", "", "MiB/s", "MiB/s", "s/GiB", "s/GiB",
              "cost", "target", "");
  std::printf("  %-28s %9s %9s %9s %9s\n", "", "no cap", "cap", "no cap", "cap");
  for (const bool up : {true, false}) {
    for (const std::size_t n : {std::size_t{1}, o.streams}) {
      const Best& plain = best[{false, up, n}];
      const Best& capped = best[{true, up, n}];
      const double cost = capped.cpu / plain.cpu - 1;
      const std::string name =
          std::string(up ? "hub->target, " : "target->hub, ") + streams_text(n);
      std::printf("  %-28s %9.0f %9.0f %9.3f %9.3f %+6.1f%% %8s %6s\n", name.c_str(), plain.rate,
                  capped.rate, plain.cpu, capped.cpu, cost * 100, "< 5%",
                  cost < 0.05 ? "ok" : "MISSED");
    }
  }
  std::printf(
      "  s/GiB: utime+stime of brisel-node (/proc/PID/stat) per GiB relayed; cost: the capped\n"
      "  node's over the uncapped one's. Least of %d alternating run(s) of %.2f GiB each.\n",
      o.runs, gib);
}

void print_idle(const Options& o, const std::string& name, const IdleCpu& idle) {
  const double per_minute = 60.0 / o.idle_seconds;
  std::printf("\nIdle online node (%s), %d s to %d s after start %12s %12s %8s %6s\n", name.c_str(),
              o.idle_from, o.idle_from + o.idle_seconds, "stat ms/min", "sched ms/min", "target",
              "");
  // A clock tick is 10 ms, as coarse as the target itself: the scheduler's
  // nanosecond counters decide.
  const double sched = idle.sched_ms * per_minute;
  std::printf("  %-44s %12.0f %12.3f %8s %6s\n", "CPU time", idle.stat_ms * per_minute, sched,
              "<= 10", sched <= kIdleCpuTargetMs ? "ok" : "MISSED");
  std::printf(
      "  (stat: utime+stime of /proc/PID/stat, in 10 ms clock ticks; sched: nanosecond\n"
      "  counters of /proc/PID/task/*/schedstat, which the verdict uses; both per minute)\n");
}

struct TransportFigures {
  std::string name;
  IdleRelays idle_relays;
  Latency open;
  std::optional<IdleCpu> idle;
};

void run(const Options& o) {
  char tmpl[] = "/tmp/node_relay_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) fail("mkdtemp failed");
  const fs::path dir = tmpl;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  fs::create_directories(dir / "brisel-node");
  std::ofstream(dir / "brisel-node" / "app.json") << "{\"token\":\"" << kToken << "\"}\n";
  const std::string certs =
      "'" + o.cert_script + "' '" + dir.string() + "' >/dev/null";  // paths of this build only
  if (std::system(certs.c_str()) != 0) fail("could not make the test certificates");

  if (o.cap_mbps > 0) {
    run_cap_overhead(o, dir);
    return;
  }
  if (o.only == "idle") {
    Setup s(o, false, dir);
    const IdleCpu idle = idle_cpu(s, o.idle_from, std::max(o.idle_seconds, 1));
    s.stop();
    Options shown = o;
    shown.idle_seconds = std::max(o.idle_seconds, 1);
    print_idle(shown, "ws", idle);
    return;
  }
  const double gib = static_cast<double>(o.bytes) / kGiB;
  std::printf(
      "%s; targets on %s (network namespace)\n"
      "%.2f GiB per throughput run, %zu KiB buffers in clients and targets\n\n",
      o.only == "refs" ? "References: raw TCP and a plain forwarder"
                       : "brisel-node relaying for brisel-devhub",
      kTargetAddress, gib, o.chunk / kKiB);

  // The fastest of `o.runs` runs of `once`.
  auto best = [&o](Row row, auto once) {
    for (int i = 0; i < o.runs; ++i) {
      const Transfer t = once();
      if (i == 0 || t.seconds < row.t.seconds) row.t = t;
    }
    print_throughput(row, o.bytes);
    return row;
  };
  const std::vector<std::size_t> stream_counts = {1, o.streams};
  std::map<std::size_t, double> raw_rate;  // by number of streams

  // Plain TCP first: the references for every relayed run, and for opens.
  std::uint16_t port = 0;
  Fd listener = listen_on(kTargetAddress, port);
  print_throughput_header();
  for (const std::size_t n : stream_counts) {
    const Row row = best(Row{"raw TCP, " + streams_text(n), {}, 0, Row::kRaw}, [&] {
      auto pairs = open_plain(listener.get(), port, n);
      return transfer(pairs, true, o.bytes, o.chunk, 0, 0);
    });
    raw_rate[n] = rate_mib(row, o.bytes);
  }
  for (const std::size_t n : stream_counts) {
    best(Row{"plain forwarder, " + streams_text(n), {}, raw_rate[n], Row::kForwarder}, [&] {
      Forwarder fwd(listener.get(), port, n, true, o.chunk);
      Transfer t = transfer(fwd.pairs(), true, o.bytes, o.chunk, 0, 0);
      t.relay_cpu = fwd.cpu_seconds();
      return t;
    });
  }

  if (o.only == "refs") {
    std::printf(
        "  vs raw: against raw TCP with as many streams. relay s/GiB: the CPU time of the\n"
        "  forwarder's copying threads. Fastest of %d run(s); %zu KiB buffers everywhere.\n",
        o.runs, o.chunk / kKiB);
    return;
  }
  std::vector<TransportFigures> figures;
  Latency plain_open;
  {
    ClosingTarget target;
    plain_open = plain_connect_latency(target, o.opens);
  }
  for (const bool tls : {false, true}) {
    TransportFigures f;
    f.name = tls ? "wss" : "ws";
    if (!o.only.empty() && o.only != f.name) continue;
    Setup s(o, tls, dir);
    // On a fresh node: nothing has run on it yet, nor raised its peak memory.
    if (!tls && o.idle_seconds > 0) f.idle = idle_cpu(s, o.idle_from, o.idle_seconds);
    f.idle_relays = idle_relay_memory(s, o.idle_relays);
    {
      ClosingTarget target;
      f.open = relay_open_latency(target, s.proxy_port(), o.opens);
    }
    for (const bool up : {true, false}) {
      if (!o.direction.empty() && up != (o.direction == "up")) continue;
      for (const std::size_t n : stream_counts) {
        const std::string name =
            "node " + f.name + (up ? ", hub->target, " : ", target->hub, ") + streams_text(n);
        best(Row{name, {}, raw_rate[n], Row::kNode}, [&] {
          auto pairs = open_relays(s.proxy_port(), listener.get(), port, n);
          const Transfer t = transfer(pairs, up, o.bytes, o.chunk, s.node_pid(), s.hub_pid());
          close_relays(pairs);
          return t;
        });
      }
    }
    s.stop();
    figures.push_back(f);
  }
  std::printf(
      "  vs raw: against raw TCP with as many streams. relay s/GiB: utime+stime of brisel-node\n"
      "  (/proc/PID/stat), or the CPU time of the forwarder's copying threads; hub s/GiB: the\n"
      "  same of brisel-devhub. Fastest of %d run(s); the forwarder copies with %zu KiB too.\n",
      o.runs, o.chunk / kKiB);

  std::printf("\nStream open, %d opens%22s %8s %8s\n", o.opens, "p50 ms", "p99 ms", "p50 vs");
  std::printf("  %-30s %8.3f %8.3f %8s\n", "plain TCP connect", plain_open.p50_ms,
              plain_open.p99_ms, "1.00x");
  for (const auto& f : figures) {
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.1fx", f.open.p50_ms / plain_open.p50_ms);
    std::printf("  %-30s %8.3f %8.3f %8s\n", (f.name + " CONNECT until 200").c_str(), f.open.p50_ms,
                f.open.p99_ms, ratio);
  }

  std::printf("\nIdle relays: node memory, KiB%9s %8s %10s %10s %8s %6s\n", "before", "with",
              "after", "per relay", "target", "");
  for (const auto& f : figures) {
    const auto per = [&](double with, double before) {
      return (with - before) / static_cast<double>(o.idle_relays);
    };
    const double hwm = per(f.idle_relays.with.hwm_kib, f.idle_relays.before.hwm_kib);
    const double rss = per(f.idle_relays.with.rss_kib, f.idle_relays.before.rss_kib);
    const std::string n = std::to_string(o.idle_relays);
    std::printf("  %-30s %8.0f %8.0f %10.0f %10.1f %8s %6s\n",
                (f.name + " VmHWM, " + n + " relays").c_str(), f.idle_relays.before.hwm_kib,
                f.idle_relays.with.hwm_kib, f.idle_relays.after_close.hwm_kib, hwm, "<= 20",
                hwm <= kIdleRelayTargetKiB ? "ok" : "MISSED");
    std::printf("  %-30s %8.0f %8.0f %10.0f %10.1f %8s %6s\n",
                (f.name + " VmRSS, " + n + " relays").c_str(), f.idle_relays.before.rss_kib,
                f.idle_relays.with.rss_kib, f.idle_relays.after_close.rss_kib, rss, "<= 20",
                rss <= kIdleRelayTargetKiB ? "ok" : "MISSED");
  }
  std::printf("  (after: once the relays were closed again)\n");

  for (const auto& f : figures) {
    if (f.idle) print_idle(o, f.name, *f.idle);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto opts = parse_args(argc, argv);
  if (!opts) {
    usage();
    return 2;
  }
  if (const char* ns = std::getenv("BRISEL_E2E_NETNS"); ns == nullptr || std::string(ns) != "1") {
    std::fprintf(stderr,
                 "node_relay_bench: the node dials only public addresses; run it inside the "
                 "network namespace: tests/e2e/in_netns.sh %s\n",
                 argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    run(*opts);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "node_relay_bench: failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
