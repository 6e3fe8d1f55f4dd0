// The event lines brisel-devhub prints: one line per event on stdout, flushed
// at once, "word word key=value key="quoted value"" so that a person can read
// them and a test can wait for them.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <string>
#include <string_view>

namespace brisel::devhub {

inline void emit(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// `text` in double quotes; quotes, backslashes and control bytes escaped so
// that outside input cannot break a line.
inline std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// "127.0.0.1:80" or "[::1]:80".
inline std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace brisel::devhub
