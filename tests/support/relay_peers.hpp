// The outside world of a relaying node, for tests and benchmarks that run
// the real programs inside the isolated network namespace: targets on a
// public test address, clients of the local hub's proxy, and what /proc says
// about a process. Plain blocking sockets and threads.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/sockets.hpp"

namespace brisel::test {

// The public test address the namespace has on its loopback device
// (tests/e2e/in_netns.sh): targets listen there.
inline constexpr const char* kPublic = "11.22.33.44";

// Resident memory of a process in KiB; 0 when it cannot be read.
inline long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_port() {
  const UniqueFd fd = bound_socket(SOCK_STREAM, "127.0.0.1");
  return fd.valid() ? local_port(fd.get()) : 0;
}

// Targets: a thread per connection.
enum class Behaviour {
  kEcho,       // sends back what it reads
  kFlood,      // sends without end, never reads
  kReset,      // after the client's first byte, sends 64 KiB and resets
  kNeverRead,  // accepts, then neither reads nor sends
  kSink,       // reads and counts (received()) until the peer closes
};

class Target {
 public:
  Target(const char* address, Behaviour b)
      : behaviour_(b), fd_(tcp_listen(address).release()), port_(local_port(fd_)) {
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Target() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    for (auto& t : served_) t.join();
  }
  std::uint16_t port() const { return port_; }
  // Bytes a kSink target has read so far, over all its connections.
  std::int64_t received() const { return received_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      served_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::vector<char> buf(std::size_t{32} * 1024, 'x');
    switch (behaviour_) {
      case Behaviour::kEcho:
        for (;;) {
          const ssize_t n = ::read(c, buf.data(), buf.size());
          if (n <= 0 || ::send(c, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
            break;
          }
        }
        break;
      case Behaviour::kFlood:
        while (!stop_ && ::send(c, buf.data(), buf.size(), MSG_NOSIGNAL) > 0) {
        }
        break;
      case Behaviour::kReset: {
        // Only once the client has spoken through the relay, so that the
        // reset lands mid-stream and never during the relay's connect.
        pollfd p{c, POLLIN, 0};
        while (!stop_ && ::poll(&p, 1, 20) == 0) {
        }
        if (stop_ || ::read(c, buf.data(), 1) != 1) break;
        for (int i = 0; i < 2; ++i) ::send(c, buf.data(), buf.size(), MSG_NOSIGNAL);
        const linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
      case Behaviour::kNeverRead:
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
      case Behaviour::kSink:
        for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) received_ += n;
        break;
    }
    ::close(c);
  }

  Behaviour behaviour_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> received_{0};
  std::thread acceptor_;
  std::vector<std::thread> served_;
};

// A client of the hub's proxy: CONNECT to `target`; the socket once the proxy
// answered 200, else -1 (and the status in `status`).
inline int proxy_client(std::uint16_t proxy_port, const std::string& target,
                        int* status = nullptr) {
  const int fd = tcp_connect("127.0.0.1", proxy_port).release();
  if (fd < 0) return -1;
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string head;
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
  int code = 0;
  if (head.size() > 12) std::from_chars(head.data() + 9, head.data() + 12, code);
  if (status != nullptr) *status = code;
  if (code != 200) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `n` bytes through `fd` (to an echo target) and reads as many back
// within `limit`; true when they came.
inline bool echo_round(int fd, std::size_t n,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  std::vector<char> out(n, 'e');
  if (::send(fd, out.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
  std::size_t got = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<char> in(std::size_t{64} * 1024);
  while (got < n && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t r = ::read(fd, in.data(), in.size());
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return got == n;
}

// Open descriptors of a process; -1 when they cannot be listed.
inline int open_fds(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  int n = 0;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) ++n;
  return ec ? -1 : n;
}

}  // namespace brisel::test
