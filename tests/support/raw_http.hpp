// A bare HTTP/1.1 client for tests: sends exactly the bytes it is given over a
// loopback TCP connection and parses the answer (status, headers, body by
// Content-Length), so tests control every byte of the request line and headers.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/sockets.hpp"

namespace brisel::test {

// Sends raw request bytes over one loopback TCP connection and turns what comes back into a
// status, headers and a body. Reading goes through a single buffer that outlives each call: bytes
// past the end of one answer stay there and begin the next, so several answers can be read in turn
// from one connection. Every wait is bounded by a deadline, and failure shows as status 0 or
// false.
struct RawResponse {
  int status = 0;  // 0: no answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      // The four-iterator form also compares lengths, so "Content" does not match
      // "Content-Length". The first match wins when a header is repeated.
      if (std::equal(k.begin(), k.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

class RawConnection {
 public:
  // release() takes the descriptor out of the temporary owner, which would otherwise close it at
  // the end of this expression. A failed connect leaves -1.
  explicit RawConnection(std::uint16_t port) : fd_(tcp_connect("127.0.0.1", port).release()) {}
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
      // a closed peer into an error instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one answer; status 0 when the connection closed or `limit` passed first.
  RawResponse read(std::chrono::milliseconds limit = std::chrono::seconds(10), bool head = false) {
    RawResponse r;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t header_end = std::string::npos;
    while ((header_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return r;
    }
    const std::string head_text = buf_.substr(0, header_end);
    buf_.erase(0, header_end + 4);
    std::size_t line_end = head_text.find("\r\n");
    const std::string status_line = head_text.substr(0, line_end);
    if (status_line.size() < 12) return r;
    // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, so 12 characters are the least that
    // hold it.
    const int status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      std::size_t e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      const std::string line = head_text.substr(pos, e - pos);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        v.erase(0, v.find_first_not_of(' '));
        r.headers.emplace_back(line.substr(0, colon), v);
      }
      pos = e + 2;
    }
    // The final answer follows in the same buffer; the nested call starts with a fresh `limit`.
    if (status == 100) return read(limit, head);  // an interim answer
    std::size_t length = 0;
    if (auto cl = r.header("Content-Length")) length = std::stoul(*cl);
    // An answer to HEAD may announce a length but carries no body, so waiting for one would last
    // until the deadline.
    if (head) length = 0;
    while (buf_.size() < length) {
      if (!fill(deadline)) return r;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    // Set only once the body is complete: an answer cut short keeps status 0, though its headers
    // are filled in.
    r.status = status;
    return r;
  }

  // Whether the server closed the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Bytes that arrive are kept in buf_ and do not count as a close; a timeout leaves eof_
      // false.
      if (!fill(deadline)) return eof_;
    }
    return false;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[16384];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection.
inline RawResponse raw_exchange(std::uint16_t port, std::string_view request, bool head = false) {
  RawConnection c(port);
  if (!c.ok() || !c.send(request)) return {};
  return c.read(std::chrono::seconds(10), head);
}

}  // namespace brisel::test
