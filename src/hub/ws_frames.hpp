// WebSocket framing (RFC 6455) for the client end of the hub connection,
// without I/O: reading the frames the hub sends, and writing masked frames.
//
// Only what the hub connection needs: no extensions, binary messages as one
// continuous byte stream, pings answered (the latest one), the close frame's
// status, and every protocol violation reported so that the connection can be
// closed with 1002.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace brisel::hub::ws {

enum class Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseUnsupportedData = 1003;

inline constexpr std::size_t kMaxHeaderSize = 14;
inline constexpr std::size_t kMaxControlPayload = 125;

// A non-owning reference to a callable taking the payload bytes of binary
// messages, in order.
class DataSink {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, DataSink>)
      DataSink(F& f)  // NOLINT(google-explicit-constructor)
      : obj_(&f),
        call_([](void* o, std::span<const std::uint8_t> b) { (*static_cast<F*>(o))(b); }) {}
  void operator()(std::span<const std::uint8_t> b) const { call_(obj_, b); }

 private:
  void* obj_;
  void (*call_)(void*, std::span<const std::uint8_t>);
};

// Reads what a server sends, in pieces of any size.
class FrameReader {
 public:
  enum class Stop {
    kNone,
    kClose,          // a close frame arrived; see close_code()
    kText,           // a text message began
    kProtocolError,  // anything RFC 6455 forbids a server to send us
  };

  // Consumes `in` until it is used up or a stop is reached; the payload of
  // binary messages goes to `data`. Returns how many bytes were used; nothing
  // is used once stopped.
  std::size_t feed(std::span<const std::uint8_t> in, DataSink data);

  Stop stopped() const { return stop_; }
  // Reads on after a text message (skipping it), to find the peer's close
  // frame once ours is sent.
  void resume() {
    if (stop_ == Stop::kText) stop_ = Stop::kNone;
  }
  // The status of the close frame received; nullopt when it carried none.
  std::optional<std::uint16_t> close_code() const { return close_code_; }
  // The payload of the latest ping not yet answered; answered() clears it.
  const std::optional<std::vector<std::uint8_t>>& ping() const { return ping_; }
  void answered() { ping_.reset(); }

 private:
  void header_done();
  void frame_done();
  void fail() { stop_ = Stop::kProtocolError; }

  Stop stop_ = Stop::kNone;
  std::array<std::uint8_t, kMaxHeaderSize> hdr_{};
  std::size_t hdr_have_ = 0;
  std::size_t hdr_need_ = 2;
  std::uint64_t payload_left_ = 0;
  Opcode opcode_ = Opcode::kBinary;  // of the frame being read
  bool in_message_ = false;          // a fragmented message goes on
  bool text_ = false;                // ... and it is a text message
  std::array<std::uint8_t, kMaxControlPayload> ctl_{};
  std::size_t ctl_have_ = 0;
  std::optional<std::uint16_t> close_code_;
  std::optional<std::vector<std::uint8_t>> ping_;
};

using MaskKey = std::array<std::uint8_t, 4>;

// Writes the header of one final, masked frame with `length` payload bytes
// into `out`; returns its size.
std::size_t write_header(Opcode op, std::uint64_t length, const MaskKey& key,
                         std::span<std::uint8_t, kMaxHeaderSize> out);

// Masks (or unmasks) `bytes` in place, `offset` bytes into the payload;
// returns the offset after them.
std::size_t apply_mask(std::span<std::uint8_t> bytes, const MaskKey& key, std::size_t offset);

// True for the status codes a close frame may carry.
bool valid_close_code(std::uint16_t code);

}  // namespace brisel::hub::ws
