// WebSocket frames as the hub sends them, read by the node's frame reader,
// and the masked frames the node writes.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "hub/ws_frames.hpp"

namespace brisel::hub::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Stop = FrameReader::Stop;

// An unmasked frame as a server writes it; `len_bytes` forces the length
// form (0: shortest).
Bytes server_frame(std::uint8_t first, const Bytes& payload, int len_bytes = 0) {
  const std::size_t n = payload.size();
  // The shortest form holds up to 125 in the second byte itself, then up to 65535 in two more
  // bytes, then anything in eight. Forcing a longer form than needed makes the frames the reader
  // must refuse.
  if (len_bytes == 0) len_bytes = n < 126 ? 1 : n <= 0xffff ? 2 : 8;
  std::array<std::uint8_t, 10> head{first};
  std::size_t hn = 2;
  if (len_bytes == 1) {
    head[1] = static_cast<std::uint8_t>(n);
  } else if (len_bytes == 2) {
    head[1] = 126;
    // The length goes high byte first: 126 is written as 0x00 0x7e.
    head[2] = static_cast<std::uint8_t>(n >> 8);
    head[3] = static_cast<std::uint8_t>(n);
    hn = 4;
  } else {
    head[1] = 127;
    // Also high byte first, by shifts of 56 down to 0: 70000 is 0x11170, so the last three bytes
    // are 0x01 0x11 0x70 and the five before them are zero.
    for (std::size_t i = 0; i < 8; ++i)
      head[2 + i] = static_cast<std::uint8_t>(std::uint64_t{n} >> (56 - 8 * i));
    hn = 10;
  }
  Bytes f(hn + n);
  std::copy(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(hn), f.begin());
  std::copy(payload.begin(), payload.end(), f.begin() + static_cast<std::ptrdiff_t>(hn));
  return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(const std::string& s) {
  return {s.begin(), s.end()};
}

// Neighbouring bytes differ (7, 38, 69 and so on), so a lost, doubled or swapped byte shows in a
// comparison. The values repeat every 256 bytes.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// What the reader had delivered and recorded when it stopped or the input ran out.
struct Read {
  Bytes data;
  Stop stop = Stop::kNone;
  std::optional<std::uint16_t> close;
  std::optional<Bytes> ping;
};

// Feeds `in` in pieces of `piece` bytes (0: whole).
Read read_all(const Bytes& in, std::size_t piece = 0) {
  // One reader takes all the pieces, so a header or payload cut between two of them must be
  // carried over inside it.
  FrameReader r;
  Read out;
  auto sink = [&](std::span<const std::uint8_t> b) {
    out.data.insert(out.data.end(), b.begin(), b.end());
  };
  std::size_t at = 0;
  while (at < in.size() && r.stopped() == Stop::kNone) {
    const std::size_t n = piece == 0 ? in.size() - at : std::min(piece, in.size() - at);
    // The whole piece counts as taken although feed() may use less: when the reader stops inside a
    // piece the loop ends, and the rest of the input is dropped on purpose.
    EXPECT_GT(r.feed({in.data() + at, n}, sink), 0u);
    at += n;
  }
  out.stop = r.stopped();
  out.close = r.close_code();
  out.ping = r.ping();
  return out;
}

// Set in the first byte of a message's last or only frame; a data frame without it leaves the
// message open for continuations.
constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kBin = 0x02;
constexpr std::uint8_t kCont = 0x00;

TEST(WsFrames, BinaryMessagesAreOneStreamWhateverTheirFramingAndPieces) {
  // The sizes need the three length forms in turn: in the second byte, in 16 bits and in 64 bits.
  const Bytes a = pattern(125), b = pattern(126), c = pattern(70000);
  // Three messages: one in a single frame, one in fragments with a ping and
  // a pong between them, one with a 64-bit length.
  const Bytes in = cat({server_frame(kFin | kBin, a), server_frame(kBin, b),
                        server_frame(kFin | 0x9, text("hi")), server_frame(kFin | 0xA, {}),
                        server_frame(kCont, {}), server_frame(kFin | kCont, a),
                        server_frame(kFin | kBin, c), server_frame(kFin | kBin, {})});
  // Control payloads such as the ping's "hi" must not appear here, and the empty frames add
  // nothing.
  const Bytes want = cat({a, b, a, c});
  // Pieces of one byte cut every header at every place; the other sizes let the cuts drift across
  // headers and payloads.
  for (std::size_t piece : {0, 1, 2, 3, 13, 4096}) {
    const Read r = read_all(in, piece);
    EXPECT_EQ(r.stop, Stop::kNone) << "piece " << piece;
    EXPECT_EQ(r.data, want) << "piece " << piece;
    ASSERT_TRUE(r.ping.has_value());
    EXPECT_EQ(*r.ping, text("hi"));
  }
}

TEST(WsFrames, OnlyTheLatestPingIsOwedAnAnswer) {
  FrameReader r;
  auto sink = [](std::span<const std::uint8_t>) {};
  const Bytes in =
      cat({server_frame(kFin | 0x9, text("one")), server_frame(kFin | 0x9, text("two"))});
  // Both pings arrive in one call, so the second replaces the first before the caller has had a
  // chance to answer.
  r.feed(in, sink);
  ASSERT_TRUE(r.ping());
  EXPECT_EQ(*r.ping(), text("two"));
  r.answered();
  EXPECT_FALSE(r.ping());
}

TEST(WsFrames, CloseFramesAndTheirStatus) {
  struct Case {
    Bytes payload;
    Stop stop;
    std::optional<std::uint16_t> code;
  };
  // A status is the first two payload bytes, high byte first: 0x03 0xe8 is 1000. An empty payload
  // is a valid close, but a single byte cannot hold a status and is an error.
  const Case cases[] = {
      {{0x03, 0xe8}, Stop::kClose, 1000},
      {cat({{0x03, 0xe9}, text("bye")}), Stop::kClose, 1001},
      {{0x0f, 0xa0}, Stop::kClose, 4000},
      {{}, Stop::kClose, std::nullopt},  // no status at all
      {{0x03}, Stop::kProtocolError, std::nullopt},
      {{0x03, 0xed}, Stop::kProtocolError, std::nullopt},  // 1005 is never sent
      {{0x03, 0xee}, Stop::kProtocolError, std::nullopt},  // 1006 neither
      {{0x00, 0x10}, Stop::kProtocolError, std::nullopt},
      {{0x13, 0x88}, Stop::kProtocolError, std::nullopt},  // 5000
  };
  for (const auto& c : cases) {
    // The close sits between two data frames in one buffer, so a reader that went on after it
    // would deliver "after" as well.
    const Bytes in =
        cat({server_frame(kFin | kBin, text("ab")), server_frame(kFin | 0x8, c.payload),
             server_frame(kFin | kBin, text("after"))});
    const Read r = read_all(in);
    EXPECT_EQ(r.data, text("ab"));  // what came before stays good; nothing after
    EXPECT_EQ(r.stop, c.stop);
    EXPECT_EQ(r.close, c.code);
  }
}

TEST(WsFrames, TextAndProtocolViolationsStopReading) {
  struct Case {
    const char* what;
    Bytes frame;
    Stop stop;
  };
  // Two frames are written by hand because server_frame() cannot make them. In the masked one,
  // 0x81 is the mask bit with length 1, then come four key bytes and the payload. The one with the
  // top bit set needs no payload, as its header alone must be refused.
  const Case cases[] = {
      {"text message", server_frame(kFin | 0x1, text("x")), Stop::kText},
      {"masked frame", {kFin | kBin, 0x81, 1, 2, 3, 4, 'x'}, Stop::kProtocolError},
      {"reserved bit", server_frame(kFin | 0x40 | kBin, text("x")), Stop::kProtocolError},
      {"reserved data opcode", server_frame(kFin | 0x3, text("x")), Stop::kProtocolError},
      {"reserved control opcode", server_frame(kFin | 0xB, {}), Stop::kProtocolError},
      {"continuation without a message", server_frame(kFin | kCont, text("x")),
       Stop::kProtocolError},
      {"fragmented control frame", server_frame(0x9, text("x")), Stop::kProtocolError},
      {"control frame over 125 bytes", server_frame(kFin | 0x9, pattern(126)),
       Stop::kProtocolError},
      {"16-bit length under 126", server_frame(kFin | kBin, pattern(100), 2), Stop::kProtocolError},
      {"64-bit length under 65536", server_frame(kFin | kBin, pattern(100), 8),
       Stop::kProtocolError},
      {"64-bit length with the top bit",
       {kFin | kBin, 127, 0x80, 0, 0, 0, 0, 0, 0, 1},
       Stop::kProtocolError},
  };
  for (const auto& c : cases) {
    // A good frame comes first, to show that its data is kept when the next one is refused.
    const Read r = read_all(cat({server_frame(kFin | kBin, text("ok")), c.frame}));
    EXPECT_EQ(r.stop, c.stop) << c.what;
    EXPECT_EQ(r.data, text("ok")) << c.what;
  }
  // A new message while a fragmented one goes on.
  const Read r =
      read_all(cat({server_frame(kBin, text("a")), server_frame(kFin | kBin, text("b"))}));
  EXPECT_EQ(r.stop, Stop::kProtocolError);
  // The "a" is delivered although its message never ends: data goes out as it arrives, not once a
  // message is complete.
  EXPECT_EQ(r.data, text("a"));
}

TEST(WsFrames, ResumingAfterATextMessageReadsOnToTheClose) {
  // A fragmented text message, a ping, its last fragment, then a close.
  const Bytes in =
      cat({server_frame(0x1, text("he")), server_frame(kFin | 0x9, text("p")),
           server_frame(kFin | kCont, text("llo")), server_frame(kFin | 0x8, {0x03, 0xe8})});
  FrameReader r;
  Bytes data;
  auto sink = [&](std::span<const std::uint8_t> b) { data.insert(data.end(), b.begin(), b.end()); };
  std::span<const std::uint8_t> rest(in);
  // feed() returns how many bytes it used, so the rest starts exactly where the reader stopped.
  rest = rest.subspan(r.feed(rest, sink));
  EXPECT_EQ(r.stopped(), Stop::kText);
  // Clears the stop but keeps the place in the stream: the reader still has to pass over the rest
  // of the text message, with the ping inside it, to reach the close.
  r.resume();
  rest = rest.subspan(r.feed(rest, sink));
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(r.stopped(), Stop::kClose);
  EXPECT_EQ(r.close_code(), 1000);
  EXPECT_TRUE(data.empty()) << "text is never data";
}

TEST(WsFrames, WrittenFramesAreMaskedAndReadBack) {
  const MaskKey key{0x12, 0x34, 0x56, 0x78};
  // The sizes lie on both sides of each change of length form: 125 and 126, then 65535 and 65536.
  for (std::size_t n : {0, 1, 125, 126, 65535, 65536, 300000}) {
    const Bytes payload = pattern(n);
    // The header's size depends on the length, so it is written into the largest buffer needed and
    // cut to the size returned.
    Bytes frame(kMaxHeaderSize);
    const std::size_t hn =
        write_header(Opcode::kBinary, n, key,
                     std::span<std::uint8_t, kMaxHeaderSize>(frame.data(), kMaxHeaderSize));
    frame.resize(hn);
    Bytes masked = payload;
    // Masked in two uneven parts, as a batch of several buffers is.
    const std::size_t cut = n / 3;
    // Returns the place in the key where the next part goes on. For 125 bytes the cut is at 41, so
    // the second part must start with key byte 1; starting again at 0 would garble everything
    // after the cut.
    const std::size_t off = apply_mask({masked.data(), cut}, key, 0);
    apply_mask({masked.data() + cut, n - cut}, key, off);
    ASSERT_EQ(frame[0], 0x82);
    ASSERT_NE(frame[1] & 0x80, 0) << "mask bit";
    // Unmask as a server would, byte by byte.
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(masked[i] ^ key[i % 4], payload[i]) << n << "@" << i;
    const std::size_t len7 = frame[1] & 0x7f;
    // The header is 2, 4 or 10 bytes by length form, plus the four of the key: 6 bytes for a
    // payload of 125, 8 for 126 and 14 for 65536.
    EXPECT_EQ(hn, (len7 < 126 ? 2 : len7 == 126 ? 4 : 10) + 4u);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), frame.end() - 4));
  }
}

}  // namespace
}  // namespace brisel::hub::ws
