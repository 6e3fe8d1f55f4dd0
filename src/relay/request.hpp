// The opening of every relayed stream: the hub's request line and the relay's
// one status byte in answer.
//
// The hub sends "CONNECT host:port" ended by a line feed ("[v6literal]:port"
// for IPv6; a CR before the line feed and white space around host:port are
// allowed; the port may be a service name such as "https"). The relay answers
// with exactly one status byte (relay.hpp says when it sends which); after any
// status but kConnected the stream is closed at once. Pure: no I/O here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::relay {

enum class Status : std::uint8_t {
  kConnected = 0,
  kBadRequest = 1,
  kRefused = 2,
  kUnreachable = 3,
};

// The request line (without its line feed) split into host and port text;
// nullopt when it does not start with "CONNECT ", when host or port is empty,
// or when the text cannot be split (an unbracketed host with a colon, text
// after "]" other than ":port", a port with ':' or brackets, control bytes).
struct Target {
  std::string host;
  std::string port;
};
std::optional<Target> parse_request(std::string_view line);

}  // namespace brisel::relay
