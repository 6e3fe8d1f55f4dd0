// Error values of the multiplexer, compared by identity through std::error_code.
#pragma once

#include <system_error>

namespace brisel::mux {

enum class Errc {
  kOk = 0,
  kWouldBlock,        // core only: nothing to read, or no send window left
  kEof,               // the peer closed its half of the stream
  kStreamClosed,      // we closed our half; no more writes
  kStreamReset,       // the stream was reset by either side
  kSessionClosed,     // the session was closed locally
  kConnectionLost,    // the byte stream ended or failed under the session
  kKeepAliveTimeout,  // a ping went unanswered
  kWriteTimeout,      // a frame could not be sent in time
  kTimeout,           // a read deadline passed
  kInvalidVersion,    // protocol errors from the peer ...
  kInvalidType,
  kRecvWindowExceeded,
  kDuplicateStream,
  kUnexpectedFlag,
  kWrongStreamParity,
  kOversizedFrame,
  kRemoteGoAwayProtocol,  // the peer ended the session with go away 1
  kRemoteGoAwayInternal,  // ... with go away 2
  kRemoteGoAwayOther,     // ... with another reason
  kRemoteGoAway,          // the peer said go away (normal): no new streams
  kStreamsExhausted,      // no stream IDs left, or too many unacknowledged opens
  kOpenTimeout,           // a stream we opened was not acknowledged in time
  kPeerNotReading,        // control frames piled up because the peer does not read
};

const std::error_category& category();

inline std::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), category()};
}

}  // namespace brisel::mux

template <>
struct std::is_error_code_enum<brisel::mux::Errc> : std::true_type {};
