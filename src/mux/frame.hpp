// The multiplexer's wire format: a 12-byte big-endian header, followed by the
// payload for data frames.
//
//   version(1) type(1) flags(2) stream id(4) length(4)
//
// Pure functions; no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace brisel::mux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kVersion = 0;

enum class FrameType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
inline constexpr std::uint8_t kMaxFrameType = 3;

namespace flag {
inline constexpr std::uint16_t kSyn = 1;  // opens a stream, or asks for a ping answer
inline constexpr std::uint16_t kAck = 2;  // acknowledges a stream, or answers a ping
inline constexpr std::uint16_t kFin = 4;  // the sender sends no more on the stream
inline constexpr std::uint16_t kRst = 8;  // the stream is reset
}  // namespace flag

enum class GoAwayReason : std::uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct Header {
  std::uint8_t version = kVersion;
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  FrameType frame_type() const { return static_cast<FrameType>(type); }
  bool has(std::uint16_t f) const { return (flags & f) != 0; }
  bool operator==(const Header&) const = default;
};

inline Header make_header(FrameType t, std::uint16_t flags, std::uint32_t id,
                          std::uint32_t length) {
  return Header{kVersion, static_cast<std::uint8_t>(t), flags, id, length};
}

inline void encode(const Header& h, std::span<std::uint8_t, kHeaderSize> out) {
  out[0] = h.version;
  out[1] = h.type;
  out[2] = static_cast<std::uint8_t>(h.flags >> 8);
  out[3] = static_cast<std::uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<std::uint8_t>(h.stream_id >> (24 - 8 * i));
    out[8 + i] = static_cast<std::uint8_t>(h.length >> (24 - 8 * i));
  }
}

inline Header decode(std::span<const std::uint8_t, kHeaderSize> in) {
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{in[at]} << 24) | (std::uint32_t{in[at + 1]} << 16) |
           (std::uint32_t{in[at + 2]} << 8) | std::uint32_t{in[at + 3]};
  };
  Header h;
  h.version = in[0];
  h.type = in[1];
  h.flags = static_cast<std::uint16_t>((in[2] << 8) | in[3]);
  h.stream_id = be32(4);
  h.length = be32(8);
  return h;
}

}  // namespace brisel::mux
