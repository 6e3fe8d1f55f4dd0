// A small name server on loopback for tests, run by a thread of its own: it
// answers A and AAAA questions for the names it is given at once, answers
// "no such name" for every other name, and never answers the names it is told
// to hang on. It counts the questions it got for each name.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/sockets.hpp"

namespace brisel::test {

class TestDnsServer {
 public:
  // `names`: each name's addresses, IPv4 and IPv6 text. Port 0: any free port.
  explicit TestDnsServer(std::map<std::string, std::vector<std::string>> names,
                         std::set<std::string> hanging = {}, std::uint16_t port = 0)
      : names_(std::move(names)), hanging_(std::move(hanging)) {
    UniqueFd fd = bound_socket(SOCK_DGRAM, "127.0.0.1", port);
    port_ = fd.valid() ? local_port(fd.get()) : 0;
    socket_.start(std::move(fd), [this](int s) { answer_one(s); });
  }
  TestDnsServer(const TestDnsServer&) = delete;
  TestDnsServer& operator=(const TestDnsServer&) = delete;

  bool ok() const { return socket_.valid(); }
  std::uint16_t port() const { return port_; }
  // What a resolver's server option names.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Questions asked about `name` so far (A and AAAA each count).
  int asked(const std::string& name) const {
    std::lock_guard lock(mu_);
    const auto it = asked_.find(name);
    return it == asked_.end() ? 0 : it->second;
  }
  // Waits until `name` has been asked about at least `times` times.
  bool wait_asked(const std::string& name, int times = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      const auto it = asked_.find(name);
      return it != asked_.end() && it->second >= times;
    });
  }

 private:
  static constexpr std::uint16_t kTypeA = 1;
  static constexpr std::uint16_t kTypeAaaa = 28;

  void answer_one(int fd) {
    std::vector<std::uint8_t> buf(1500);
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 12) return;
    const std::vector<std::uint8_t> answer = answer_to({buf.begin(), buf.begin() + n});
    if (!answer.empty()) {
      ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  // The answer to one query; empty: none is sent.
  std::vector<std::uint8_t> answer_to(const std::vector<std::uint8_t>& q) {
    // The question: labels from byte 12, then type and class.
    std::string name;
    std::size_t at = 12;
    while (at < q.size() && q[at] != 0) {
      const std::size_t len = q[at];
      if (at + 1 + len > q.size()) return {};
      if (!name.empty()) name += '.';
      name.append(q.begin() + static_cast<long>(at + 1),
                  q.begin() + static_cast<long>(at + 1 + len));
      at += 1 + len;
    }
    if (at + 5 > q.size()) return {};
    const std::size_t question_end = at + 5;
    const auto type = static_cast<std::uint16_t>(q[at + 1] << 8 | q[at + 2]);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    {
      std::lock_guard lock(mu_);
      ++asked_[name];
    }
    cv_.notify_all();
    if (hanging_.contains(name)) return {};

    std::vector<std::vector<std::uint8_t>> records;
    const auto it = names_.find(name);
    if (it != names_.end()) {
      for (const std::string& text : it->second) {
        std::vector<std::uint8_t> rdata(16);
        if (type == kTypeA && ::inet_pton(AF_INET, text.c_str(), rdata.data()) == 1) {
          rdata.resize(4);
        } else if (type != kTypeAaaa || ::inet_pton(AF_INET6, text.c_str(), rdata.data()) != 1) {
          continue;
        }
        records.push_back(std::move(rdata));
      }
    }
    std::vector<std::uint8_t> out(q.begin(), q.begin() + static_cast<long>(question_end));
    out[2] = static_cast<std::uint8_t>(0x80 | (q[2] & 0x01));  // an answer; RD as asked
    out[3] = static_cast<std::uint8_t>(0x80 | (it == names_.end() ? 3 : 0));  // RA; NXDOMAIN
    out[4] = 0;
    out[5] = 1;  // one question
    out[6] = 0;
    out[7] = static_cast<std::uint8_t>(records.size());
    for (int i = 8; i < 12; ++i) out[i] = 0;  // no authority, no additional records
    for (const auto& rdata : records) {
      const std::uint8_t head[] = {0xc0,
                                   12,  // the question's name
                                   static_cast<std::uint8_t>(type >> 8),
                                   static_cast<std::uint8_t>(type),
                                   0,
                                   1,  // IN
                                   0,
                                   0,
                                   0,
                                   60,  // TTL
                                   0,
                                   static_cast<std::uint8_t>(rdata.size())};
      out.insert(out.end(), std::begin(head), std::end(head));
      out.insert(out.end(), rdata.begin(), rdata.end());
    }
    return out;
  }

  const std::map<std::string, std::vector<std::string>> names_;
  const std::set<std::string> hanging_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, int> asked_;
  // Last: its thread stops before the members it uses go.
  PolledSocket socket_;
};

}  // namespace brisel::test
