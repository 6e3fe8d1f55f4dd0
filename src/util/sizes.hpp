// Every size and count bound of the relay path and the local servers, in one
// place (time limits live beside them in timing.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace brisel::sizes {

// Relays open at once when the agent is given no limit of its own.
inline constexpr std::int64_t kRelayLimit = 128;

// Multiplexer: every stream's window per direction starts here and never
// grows beyond it.
inline constexpr std::uint32_t kStreamWindow = 256 * 1024;
// Streams the hub opened and the node has not accepted yet; one more is reset.
inline constexpr std::uint32_t kAcceptBacklog = 256;
// Data queued for the byte stream beyond which a stream that already has a
// frame queued waits (every stream may always queue one frame).
inline constexpr std::size_t kQueueBudget = 256 * 1024;
// The most data one write of the session carries.
inline constexpr std::size_t kWriteBatch = 256 * 1024;
// The session reads its byte stream this much at a time.
inline constexpr std::size_t kSessionRead = 256 * 1024;
// Unsent control frames beyond this end the session (the peer does not read).
inline constexpr std::size_t kMaxPendingControl = 1 << 20;
// Spare buffers a session keeps for reuse even when idle (half for receive
// buffers, half for outgoing frames); while its streams are busy it keeps up
// to as much as they used at once.
inline constexpr std::size_t kBufferPool = 1 << 20;
// Streams a session has closed and let go of that still wait for the peer's
// FIN; one more resets the one let go longest ago.
inline constexpr std::size_t kMaxClosingStreams = 1024;

// Addresses of the machine the network watch remembers, to tell a change from
// a mere refresh of an address's lifetimes.
inline constexpr std::size_t kWatchedAddresses = 256;

// The control page's view of itself (app/page_memory.hpp) the node keeps for
// it; it travels in one request body (control::kMaxBodyBytes, 4 KiB).
inline constexpr std::size_t kMaxPageView = 3 * 1024;

// TLS to the hub reads ahead this much from the socket at once.
inline constexpr std::size_t kTlsReadAhead = 256 * 1024;

// Relay: the most one frame read from a target carries.
inline constexpr std::size_t kCopyChunk = 32 * 1024;
// Relay: the request line is read this much at a time, and may be this long.
inline constexpr std::size_t kRequestLineChunk = 512;
inline constexpr std::size_t kMaxRequestLine = 8 * 1024;

// Self-update: the most a bundle's marker file and an update's journal state
// file may hold.
inline constexpr std::size_t kMaxBundleMarker = std::size_t{64} * 1024;
inline constexpr std::size_t kMaxUpdateJournal = std::size_t{4} * 1024;

// Loopback HTTP servers (control page, metrics): connections one server holds
// at once; a new one beyond them closes an idle or unchecked one first.
inline constexpr std::size_t kHttpConnections = 64;

// Multiplexer: control frames (ping answers, resets) owed to the peer beyond
// which the session stops reading until the writer has sent them: a peer that
// floods it with pings must read the answers. Well below
// kMaxPendingControl, which ends the session.
inline constexpr std::size_t kControlHighWater = kMaxPendingControl / 16;
static_assert(kControlHighWater < kMaxPendingControl);

// Relay: frames read from a target in one go before the session's writer and
// the other relays run (the writer then sends them in one batch).
inline constexpr std::size_t kFramesPerTurn = 4;
static_assert(kFramesPerTurn * kCopyChunk <= kWriteBatch);
// Relay: one frame from a target never carries more than a stream's window.
static_assert(kCopyChunk <= kStreamWindow);

// Bandwidth caps: the least one grant of a cap carries, and a quiet spell
// saves up, in bytes: one typical packet, so that tiny rates still move
// whole packets.
inline constexpr std::size_t kRateGrantFloor = 1500;

}  // namespace brisel::sizes
