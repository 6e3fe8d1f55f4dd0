/*
 * Gives mux::Errc its std::error_category, so that the multiplexer's errors travel as
 * std::error_code next to those of the transport. make_error_code() in the header joins an
 * enumerator to the one object returned by category().
 */
#include "mux/errors.hpp"

#include <string>

namespace brisel::mux {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "mux"; }
  std::string message(int ev) const override {
    // Without a default label, a compiler that warns about unhandled enumerators points here when
    // an Errc lacks its text. A number outside the enum reaches the return after the switch.
    switch (static_cast<Errc>(ev)) {
      // The value is 0, so an error_code made from it tests false, as success does.
      case Errc::kOk:
        return "ok";
      case Errc::kWouldBlock:
        return "would block";
      case Errc::kEof:
        return "stream ended";
      case Errc::kStreamClosed:
        return "stream closed";
      case Errc::kStreamReset:
        return "stream reset";
      case Errc::kSessionClosed:
        return "session closed";
      case Errc::kConnectionLost:
        return "connection lost";
      case Errc::kKeepAliveTimeout:
        return "keep-alive timeout";
      case Errc::kWriteTimeout:
        return "write timeout";
      case Errc::kTimeout:
        return "timeout";
      case Errc::kInvalidVersion:
        return "invalid protocol version";
      case Errc::kInvalidType:
        return "invalid frame type";
      case Errc::kRecvWindowExceeded:
        return "receive window exceeded";
      case Errc::kDuplicateStream:
        return "duplicate stream";
      case Errc::kUnexpectedFlag:
        return "unexpected flag";
      case Errc::kWrongStreamParity:
        return "stream id of the wrong parity";
      case Errc::kOversizedFrame:
        return "frame larger than any window";
      case Errc::kRemoteGoAwayProtocol:
        return "peer: protocol error";
      case Errc::kRemoteGoAwayInternal:
        return "peer: internal error";
      case Errc::kRemoteGoAwayOther:
        return "peer: go away";
      case Errc::kRemoteGoAway:
        return "peer is going away";
      case Errc::kStreamsExhausted:
        return "streams exhausted";
      case Errc::kOpenTimeout:
        return "stream open timeout";
      case Errc::kPeerNotReading:
        return "peer does not read";
    }
    return "unknown mux error";
  }
};

}  // namespace

// Categories are compared by address, so codes are equal only if they refer to the same object.
// The local static is built on first use, which also makes it usable while other globals are being
// initialised.
const std::error_category& category() {
  static const Category c;
  return c;
}

}  // namespace brisel::mux
