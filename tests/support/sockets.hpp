// Plain blocking sockets for tests and benchmarks: an owned descriptor, TCP
// listeners and connections on IPv4 addresses, and a socket read by a thread
// of its own until it is destroyed. Calls that fail give an invalid
// descriptor; the caller decides whether that fails its test or its run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace brisel::test {

// A descriptor closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// `ip` (IPv4 text) and `port`; the family is AF_UNSPEC when `ip` does not parse.
inline sockaddr_in ipv4_address(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) a.sin_family = AF_UNSPEC;
  return a;
}

// Blocking sends and reads on `fd` give up after `limit` (0: never).
inline void set_io_timeouts(int fd, std::chrono::seconds limit) {
  const timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The local port a bound socket has; 0 when it cannot be read.
inline std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A socket of `type` bound to `ip`:`port` (0: any free port).
inline UniqueFd bound_socket(int type, const std::string& ip, std::uint16_t port = 0) {
  const sockaddr_in a = ipv4_address(ip, port);
  if (a.sin_family != AF_INET) return {};
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  const int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

// A TCP listener on `ip`:`port` (0: any free port; local_port() tells which).
inline UniqueFd tcp_listen(const std::string& ip, std::uint16_t port = 0, int backlog = 64) {
  UniqueFd fd = bound_socket(SOCK_STREAM, ip, port);
  if (fd.valid() && ::listen(fd.get(), backlog) != 0) fd.reset();
  return fd;
}

// A TCP connection to `ip`:`port`.
inline UniqueFd tcp_connect(const std::string& ip, std::uint16_t port) {
  const sockaddr_in a = ipv4_address(ip, port);
  if (a.sin_family != AF_INET) return {};
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.valid() && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    fd.reset();
  }
  return fd;
}

// The next connection on `listener`, if one arrives within `limit`.
inline UniqueFd accept_within(int listener, std::chrono::milliseconds limit) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Sends all of `data`; false when the connection failed first.
inline bool send_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A socket that a thread of its own watches until destruction: `on_readable`
// runs on that thread each time the socket has something to read. The thread
// looks at least every `tick`, so destruction waits at most that long.
class PolledSocket {
 public:
  PolledSocket() = default;
  PolledSocket(const PolledSocket&) = delete;
  PolledSocket& operator=(const PolledSocket&) = delete;
  ~PolledSocket() { stop(); }

  // Takes `fd` and starts the thread; an invalid `fd` starts nothing.
  void start(UniqueFd fd, std::function<void(int fd)> on_readable,
             std::chrono::milliseconds tick = std::chrono::milliseconds(20)) {
    fd_ = std::move(fd);
    if (!fd_.valid()) return;
    thread_ = std::thread([this, on_readable = std::move(on_readable), tick] {
      while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(tick.count())) == 1) on_readable(fd_.get());
      }
    });
  }

  // Ends the thread, then closes the socket.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    fd_.reset();
  }

  bool valid() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace brisel::test
