// Counts the requests for the control page itself ("GET /<32 hex>/ HTTP/1.1")
// that cross the loopback interface, by watching its packets: the window's
// web engine fetches the page in processes of its own, so the only neutral
// place to see whether it loaded the page again is the wire.
//
// Needs CAP_NET_RAW (root); without it available() is false and the caller
// relies on its other checks. A thread of its own reads until destruction
// (support/sockets.hpp).
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/sockets.hpp"

namespace brisel::test {

class PageRequests {
 public:
  PageRequests() {
    UniqueFd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
    if (!fd.valid()) return;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (at.sll_ifindex == 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      return;
    }
    socket_.start(
        std::move(fd), [this](int s) { read_packet(s); }, std::chrono::milliseconds(100));
  }
  PageRequests(const PageRequests&) = delete;
  PageRequests& operator=(const PageRequests&) = delete;

  bool available() const { return socket_.valid(); }

  // Requests seen so far for the page `prefix` ("/<32 hex>/") on `port`.
  int count(std::uint16_t port, const std::string& prefix) {
    const std::string line = "GET " + prefix + " HTTP/1.1";
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [p, first] : seen_) n += p == port && first == line ? 1 : 0;
    return n;
  }

 private:
  void read_packet(int fd) {
    std::vector<unsigned char> buf(65536);
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Loopback shows each packet going out and coming in: count it once.
    if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) return;
    take(std::string_view(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n)));
  }

  void take(std::string_view packet) {
    if (packet.size() < sizeof(iphdr)) return;
    const auto* ip = reinterpret_cast<const iphdr*>(packet.data());
    const std::size_t ip_len = static_cast<std::size_t>(ip->ihl) * 4;
    if (ip->protocol != IPPROTO_TCP || packet.size() < ip_len + sizeof(tcphdr)) return;
    const auto* tcp = reinterpret_cast<const tcphdr*>(packet.data() + ip_len);
    const std::size_t tcp_len = static_cast<std::size_t>(tcp->doff) * 4;
    if (packet.size() < ip_len + tcp_len) return;
    const std::string_view payload = packet.substr(ip_len + tcp_len);
    if (!payload.starts_with("GET /")) return;
    const std::string_view first = payload.substr(0, payload.find("\r\n"));
    std::lock_guard lock(mu_);
    seen_.emplace_back(ntohs(tcp->dest), std::string(first));
  }

  std::mutex mu_;
  std::vector<std::pair<std::uint16_t, std::string>> seen_;
  // Last: its thread stops before the members it uses go.
  PolledSocket socket_;
};

}  // namespace brisel::test
