// Command-line options of brisel-devhub, and its help text.
//
// Parsing is pure: it opens no file and no socket (the earnings file is read
// by the hub on each request).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/timing.hpp"

namespace brisel::devhub {

// How the WebSocket endpoint answers a node.
enum class Mode {
  kOk,            // accept
  kUnauthorized,  // always 401
  kForbidden,     // always 403
  kError500,      // always 500
  kSilent,        // read the request, never answer
  kText,          // accept, then send one text message
  kHuge,          // accept, then send one 64 MiB message of multiplexer pings
  kNoClose,       // accept; never answer the node's close frame
  kDropAfter,     // accept; close with 1000 after a delay
  kStallAfter,    // accept; stop reading from the node after a delay
};

std::string_view mode_name(Mode mode);

struct HostPort {
  std::string host;  // an IP literal, without brackets
  std::uint16_t port = 0;
};

struct Options {
  HostPort listen{"127.0.0.1", 0};
  HostPort proxy{"127.0.0.1", 0};
  std::string tls_cert;  // both empty, or both set
  std::string tls_key;
  std::optional<std::string> token;  // nullopt: any non-empty bearer token
  Mode mode = Mode::kOk;
  std::chrono::milliseconds drop_after{0};  // the delay of drop-after and stall-after
  std::string earnings = "{}";              // a serialised JSON object
  std::string earnings_file;                // when set, read on every request instead
  unsigned earnings_status = 200;
  std::string downloads;  // when set, GET /downloads/NAME serves this folder's NAME
  Timing timing;
};

struct ParseResult {
  std::optional<Options> options;  // set when the arguments are valid
  bool help = false;               // --help was asked for
  std::string error;               // why the arguments are invalid
};

// Parses the arguments after the program name. Each option is written
// "--name=value" or "--name value".
ParseResult parse_options(std::span<const std::string_view> args);

std::string help_text();

}  // namespace brisel::devhub
