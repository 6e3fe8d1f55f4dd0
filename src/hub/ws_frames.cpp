/*
 * Parses the server's frames from input pieces of arbitrary size and builds the headers and
 * masking for frames sent to it. feed() alternates between two states: it collects a header in
 * hdr_, which header_done() checks and turns into opcode_ and payload_left_, and then it consumes
 * that many payload bytes, after which frame_done() acts on control frames. Binary payload goes to
 * the sink straight from the caller's buffer, while control payload gathers in ctl_ because it may
 * be split over several feeds.
 */
#include "hub/ws_frames.hpp"

#include <algorithm>
#include <cstring>

namespace brisel::hub::ws {

std::size_t FrameReader::feed(std::span<const std::uint8_t> in, DataSink data) {
  std::size_t used = 0;
  while (used < in.size() && stop_ == Stop::kNone) {
    const auto rest = in.subspan(used);
    if (payload_left_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, rest.size()));
      // Control opcodes start at 8, so one comparison separates them. The copy cannot overrun
      // ctl_: header_done() has refused lengths above 125 and set ctl_have_ to 0.
      if (static_cast<std::uint8_t>(opcode_) >= static_cast<std::uint8_t>(Opcode::kClose)) {
        std::memcpy(ctl_.data() + ctl_have_, rest.data(), n);
        ctl_have_ += n;
      } else if (!text_) {
        data(rest.first(n));  // a text message's bytes are skipped (after resume())
      }
      payload_left_ -= n;
      used += n;
      if (payload_left_ == 0) frame_done();
      continue;
    }
    const std::size_t n = std::min(hdr_need_ - hdr_have_, rest.size());
    std::memcpy(hdr_.data() + hdr_have_, rest.data(), n);
    hdr_have_ += n;
    used += n;
    if (hdr_have_ < hdr_need_) continue;
    if (hdr_need_ == 2) {
      // A server never masks; the length may take 2 or 8 more bytes.
      if ((hdr_[1] & 0x80) != 0) {
        fail();
        break;
      }
      // The first two bytes tell the header's full size: 126 means 4 bytes, 127 means 10, and a
      // smaller value is the length itself. After a change to 4 or 10 the loop goes on collecting
      // behind the two bytes it has.
      const std::uint8_t len7 = hdr_[1] & 0x7f;
      hdr_need_ = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
      if (hdr_need_ > 2) continue;
    }
    header_done();
  }
  return used;
}

void FrameReader::header_done() {
  const bool fin = (hdr_[0] & 0x80) != 0;
  const std::uint8_t rsv = hdr_[0] & 0x70;
  const auto op = static_cast<Opcode>(hdr_[0] & 0x0f);
  std::uint64_t len = hdr_[1] & 0x7f;
  if (hdr_need_ == 4) {
    len = (std::uint64_t{hdr_[2]} << 8) | hdr_[3];
    if (len < 126) return fail();  // lengths use the shortest form
  } else if (hdr_need_ == 10) {
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | hdr_[static_cast<std::size_t>(i)];
    if (len <= 0xffff || (len >> 63) != 0) return fail();
  }
  hdr_have_ = 0;
  hdr_need_ = 2;
  if (rsv != 0) return fail();  // no extension was agreed
  switch (op) {
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong:
      if (!fin || len > kMaxControlPayload) return fail();
      ctl_have_ = 0;
      break;
    case Opcode::kContinuation:
      if (!in_message_) return fail();
      // A first fragment without fin sets in_message_, and the continuation with fin clears it.
      // Control frames leave it and text_ alone, so a ping may come between two fragments.
      in_message_ = !fin;
      break;
    case Opcode::kBinary:
      if (in_message_) return fail();
      in_message_ = !fin;
      text_ = false;
      break;
    case Opcode::kText:
      if (in_message_) return fail();
      in_message_ = !fin;
      text_ = true;
      // opcode_ and payload_left_ are still set below, so after resume() feed() knows how many
      // bytes to skip.
      stop_ = Stop::kText;
      break;
    default:
      return fail();
  }
  opcode_ = op;
  payload_left_ = len;
  // feed() finishes a frame when its payload runs out, so one without payload must be finished
  // here.
  if (len == 0) frame_done();
}

void FrameReader::frame_done() {
  switch (opcode_) {
    case Opcode::kPing:
      ping_.emplace(ctl_.begin(), ctl_.begin() + static_cast<std::ptrdiff_t>(ctl_have_));
      break;
    case Opcode::kClose:
      // A status takes two bytes, so a single byte is malformed, while an empty payload leaves
      // close_code_ unset. The bytes 0x03 0xe8 give 3 * 256 + 232 = 1000.
      if (ctl_have_ == 1) return fail();
      if (ctl_have_ >= 2) {
        const auto code = static_cast<std::uint16_t>((ctl_[0] << 8) | ctl_[1]);
        if (!valid_close_code(code)) return fail();
        close_code_ = code;
      }
      stop_ = Stop::kClose;
      break;
    default:
      break;
  }
}

bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

std::size_t write_header(Opcode op, std::uint64_t length, const MaskKey& key,
                         std::span<std::uint8_t, kMaxHeaderSize> out) {
  // 0x80 marks the frame as final here and as masked in the second byte. A length of 300 gives
  // 0xfe 0x01 0x2c after this byte, and with the key a header of 8 bytes.
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
  std::size_t at = 2;
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(0x80 | length);
  } else if (length <= 0xffff) {
    out[1] = 0x80 | 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    at = 4;
  } else {
    out[1] = 0x80 | 127;
    for (std::size_t i = 0; i < 8; ++i)
      out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    at = 10;
  }
  std::memcpy(out.data() + at, key.data(), key.size());
  return at + key.size();
}

// The key repeats after four payload bytes, so the returned offset must be passed on with the
// frame's next piece. With offset 5 the first loop handles three bytes with key[1] to key[3]; from
// 8 on the wide steps can start at key[0].
std::size_t apply_mask(std::span<std::uint8_t> bytes, const MaskKey& key, std::size_t offset) {
  std::size_t i = 0;
  std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  // Bytes until the key lines up again.
  for (; i < n && ((offset + i) & 3) != 0; ++i) p[i] ^= key[(offset + i) & 3];
  // Sixteen bytes per step in a vector register (any x86-64 or ARMv8 has
  // one), then eight.
  using V16 = std::uint8_t __attribute__((vector_size(16)));
  V16 k16;
  for (std::size_t j = 0; j < 16; ++j) k16[j] = key[j & 3];
  for (; i + 16 <= n; i += 16) {
    V16 w;
    // Copied rather than cast, since p + i need not be aligned for V16.
    std::memcpy(&w, p + i, 16);
    w ^= k16;
    std::memcpy(p + i, &w, 16);
  }
  std::uint64_t k64 = 0;
  std::memcpy(&k64, &k16, 8);
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p + i, 8);
    w ^= k64;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] ^= key[(offset + i) & 3];
  return offset + n;
}

}  // namespace brisel::hub::ws
