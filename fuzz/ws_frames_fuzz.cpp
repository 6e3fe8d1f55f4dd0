// Arbitrary bytes from a hub, read by the node's WebSocket frame reader.
//
// The input is read twice: whole, and cut into pieces whose sizes come from
// the input itself. Both readings must deliver the same binary bytes and stop
// the same way, no ping owed may exceed a control frame's size, and no more
// payload may come out than went in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "hub/ws_frames.hpp"

using namespace brisel::hub::ws;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> whole_out;
  auto whole_sink = [&](std::span<const std::uint8_t> b) {
    whole_out.insert(whole_out.end(), b.begin(), b.end());
  };
  FrameReader whole;
  const std::size_t used = whole.feed({data, size}, whole_sink);
  check(used <= size);
  check(whole_out.size() <= size);
  check(used == size || whole.stopped() != FrameReader::Stop::kNone);

  std::vector<std::uint8_t> piece_out;
  auto piece_sink = [&](std::span<const std::uint8_t> b) {
    piece_out.insert(piece_out.end(), b.begin(), b.end());
  };
  FrameReader pieces;
  std::size_t at = 0;
  std::size_t k = 0;
  while (at < size && pieces.stopped() == FrameReader::Stop::kNone) {
    const std::size_t n = std::min<std::size_t>(1 + data[k++ % size] % 17, size - at);
    pieces.feed({data + at, n}, piece_sink);
    at += n;
    if (pieces.ping()) {
      check(pieces.ping()->size() <= kMaxControlPayload);
      if (data[at % size] & 1) pieces.answered();
    }
  }
  check(piece_out == whole_out);
  check(pieces.stopped() == whole.stopped());
  check(pieces.close_code() == whole.close_code());
  return 0;
}
