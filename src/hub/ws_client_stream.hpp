// The node's end of the hub's WebSocket connection once the opening
// handshake is done (ws_upgrade.hpp): the multiplexer's byte stream.
//
// The frames are our own (ws_frames.hpp) rather than a library's, because the
// byte stream is the node's hot path: arriving messages are parsed where they
// were read and handed to the multiplexer without copying, and a batch of
// outgoing frames is masked in place and written with one gathering write.
//
// Binary messages of any size are one continuous byte stream; boundaries mean
// nothing. A text message is a protocol violation: the connection is closed
// with status 1003 (binary bytes before it are still handed out). A close
// frame with 1000 or 1001 is the end of the stream; any other status, or
// none, is an error. Pings are answered with pongs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hub/link.hpp"
#include "mux/session.hpp"
#include "net/clock.hpp"

namespace brisel::hub {

// Makes the multiplexer's byte stream over an upgraded connection; `early`
// are the bytes that arrived with the handshake's answer. `close_write`
// bounds sending our close frame, `close_wait` waiting for the peer's, both
// on `clock`.
std::unique_ptr<mux::ByteStream> make_ws_client_stream(std::unique_ptr<Link> link,
                                                       std::vector<std::uint8_t> early,
                                                       Duration close_write, Duration close_wait,
                                                       const Clock& clock = system_clock());

}  // namespace brisel::hub
