// The control server of the real brisel-node, online against brisel-devhub:
//   - time from process start to the first answered "api/ping", next to the
//     time to start and reap a trivial program;
//   - "api/state" with two concurrent pollers on keep-alive connections
//     (requests per second, p50 and p99), next to "api/ping" the same way;
//   - "api/state" under wrk, when wrk is installed.
//
//   control_api_bench [--seconds N] [--starts N]
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

using Page = brisel::test::PageUrl;

// Reads the instance file afresh on every call, so the start-up loops in main can repeat it; an
// empty result there means the page is not known yet.
std::optional<Page> page_of(const fs::path& instance) {
  return brisel::test::page_url_in(brisel::test::read_file(instance));
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Takes the samples by value, so sorting leaves the caller's order alone. The index is q times the
// size, rounded down and capped at the last element: with 10 samples, q 0.5 picks index 5 (the
// sixth smallest), and q 1.0 gives 10, capped to 9, the maximum. No samples gives 0.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Two keep-alive pollers for `seconds`; prints requests per second and latencies.
void poll(const Page& p, const std::string& route, int seconds) {
  // One vector per poller, so they record without a lock; the two are merged only after both
  // threads are joined.
  std::vector<double> lat[2];
  std::atomic<bool> failed{false};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> pollers;
  for (int t = 0; t < 2; ++t) {
    // The index is captured by value because the loop changes it while the thread runs. The other
    // captures are references to locals, which stay alive because the threads are joined below.
    pollers.emplace_back([&, t] {
      brisel::test::RawConnection c(p.port);
      const std::string req =
          "GET " + p.prefix + route + " HTTP/1.1\r\nHost: " + p.host() + "\r\n\r\n";
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        // A failure ends only this poller. The other runs on to the deadline, and the samples
        // taken so far still count in the printed figures.
        if (!c.send(req) || c.read(5s).status != 200) {
          failed = true;
          return;
        }
        lat[t].push_back(ms(Clock::now() - t0));
      }
    });
  }
  for (auto& th : pollers) th.join();
  std::vector<double> all = lat[0];
  all.insert(all.end(), lat[1].begin(), lat[1].end());
  std::printf("  %-10s 2 pollers: %8.0f req/s   p50 %.3f ms   p99 %.3f ms%s\n", route.c_str(),
              static_cast<double>(all.size()) / seconds, percentile(all, 0.5),
              percentile(all, 0.99), failed ? "   (a request failed)" : "");
}

// Returns the exit code, or -1 if the program could not be spawned or did not exit normally. The
// child inherits this process's environment and output.
int run_wait(std::vector<std::string> argv) {
  std::vector<char*> args;
  // These pointers refer to the strings in argv, which must stay unchanged until the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  int starts = 10;
  // Options are read as name and value pairs: an unknown name is skipped with its value, and a
  // last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::stoi(argv[i + 1]);
    if (a == "--starts") starts = std::stoi(argv[i + 1]);
  }
  const brisel::test::TempDir dir("control-bench");
  fs::create_directories(dir / "config" / "brisel-node");
  const std::string token = "bn_benchmarkbenchmarkbenchmark";
  // The temporary stream closes at the end of the statement, so the token is on disk before a node
  // starts. The hub gets the same token below.
  std::ofstream(dir / "config" / "brisel-node" / "app.json") << "{\"token\":\"" << token << "\"}";
  const std::map<std::string, std::string> env = {{"HOME", dir.string()},
                                                  {"XDG_CONFIG_HOME", (dir / "config").string()},
                                                  {"DISPLAY", ""},
                                                  {"WAYLAND_DISPLAY", ""}};
  const fs::path instance = dir / "config" / "brisel-node" / "instance.json";

  const brisel::test::DevHub hub = brisel::test::start_devhub(
      BRISEL_DEVHUB_EXE,
      {"--token=" + token,
       R"(--earnings={"score":87,"speedMbps":212.5,"earnedMicro":1234567,"yearlyMicro":9876543})"});
  if (!hub.process) {
    std::fprintf(stderr, "the local hub did not start: %s\n", hub.error.c_str());
    return 1;
  }
  const std::string& hub_url = hub.url;

  std::printf("control_api: brisel-node online against brisel-devhub\n");
  // Start-up: spawn to first answered ping.
  std::vector<double> start_ms;
  std::vector<double> ref_ms;
  for (int i = 0; i < starts; ++i) {
    // Removes the file of the previous round, which could otherwise pass for the new node's page.
    fs::remove(instance);
    const auto t0 = Clock::now();
    ChildProcess node({BRISEL_NODE_EXE, "--hub=" + hub_url}, env);
    std::optional<Page> p;
    while (Clock::now() - t0 < 10s) {
      if ((p = page_of(instance)) && brisel::test::page_answers(*p)) break;
      // Forgets a page that has not answered, so that running into the 10 s limit leaves no value
      // and adds no sample below.
      p.reset();
      std::this_thread::sleep_for(200us);
    }
    if (p) start_ms.push_back(ms(Clock::now() - t0));
    node.signal(SIGTERM);
    node.wait_exit(15s);
    const auto r0 = Clock::now();
    run_wait({"true"});
    ref_ms.push_back(ms(Clock::now() - r0));
  }
  std::printf(
      "  start to first answered api/ping over %d starts: p50 %.1f ms, max %.1f ms"
      "   (reference: start and reap `true`: p50 %.2f ms)\n",
      starts, percentile(start_ms, 0.5), percentile(start_ms, 1.0), percentile(ref_ms, 0.5));

  fs::remove(instance);
  ChildProcess node({BRISEL_NODE_EXE, "--hub=" + hub_url}, env);
  std::optional<Page> p;
  // Waits about 5 s at most (500 tries, 10 ms apart), and only for the page; the loop after it
  // waits for the content.
  for (int i = 0; i < 500 && !(p = page_of(instance)); ++i) std::this_thread::sleep_for(10ms);
  if (!p) {
    std::fprintf(stderr, "the node did not start\n");
    return 1;
  }
  // Online first, and the earnings fetched, so the snapshot is complete.
  for (int i = 0; i < 100; ++i) {
    // The prefix is joined to the route as it is, so it must bring its own slashes. After 100
    // tries the benchmark goes on even if the snapshot is still incomplete.
    const auto r = brisel::test::raw_exchange(
        p->port, "GET " + p->prefix + "api/state HTTP/1.1\r\nHost: " + p->host() + "\r\n\r\n");
    if (r.body.find("\"online\"") != std::string::npos &&
        r.body.find("\"earnings\"") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  poll(*p, "api/ping", seconds);
  poll(*p, "api/state", seconds);
  const std::string url = "http://" + p->host() + p->prefix + "api/state";
  std::printf("  api/state under wrk (2 threads, 16 connections):\n");
  // wrk writes to the same stdout, so the buffered text must go out first to stay above its
  // report.
  std::fflush(stdout);
  const int wrk =
      run_wait({"wrk", "-t2", "-c16", "-d" + std::to_string(seconds) + "s", "--latency", url});
  if (wrk < 0) std::printf("  wrk: not installed\n");
  node.signal(SIGTERM);
  node.wait_exit(15s);
  return 0;
}
