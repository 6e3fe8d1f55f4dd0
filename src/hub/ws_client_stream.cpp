#include "hub/ws_client_stream.hpp"

#include <openssl/rand.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>

#include "hub/ws_frames.hpp"
#include "net/deadline.hpp"

namespace brisel::hub {
namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
using Timer = asio::steady_timer;

// Waits until `t` fires or is cancelled (how waiters are woken).
asio::awaitable<void> wait_on(Timer& t) {
  t.expires_at(Timer::time_point::max());
  co_await t.async_wait(kNoThrow);
}

// Masking keys come from OpenSSL's generator, drawn a few kilobytes at a
// time: one call per message would cost more than masking a small one.
ws::MaskKey random_key() {
  static thread_local std::array<std::uint8_t, 4096> pool{};
  static thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    if (::RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) std::abort();
    used = 0;
  }
  ws::MaskKey k{};
  std::memcpy(k.data(), pool.data() + used, k.size());
  used += k.size();
  return k;
}

// ---- the byte stream ----

class WsClientStream final : public mux::ByteStream {
 public:
  WsClientStream(std::unique_ptr<Link> link, std::vector<std::uint8_t> early, Duration close_write,
                 Duration close_wait, const Clock& clock)
      : link_(std::move(link)),
        carry_(std::move(early)),
        close_write_(close_write),
        close_wait_(close_wait),
        clock_(clock),
        write_turn_(link_->executor()),
        read_done_(link_->executor()) {}

  asio::any_io_executor executor() override { return link_->executor(); }

  // Reads until some binary bytes were handed to `take`, the stream ends, or
  // the link fails.
  asio::awaitable<std::error_code> read_into(asio::mutable_buffer scratch,
                                             const Take& take) override {
    std::size_t delivered = 0;
    auto sink = [&](std::span<const std::uint8_t> piece) {
      delivered += piece.size();
      take(piece);
    };
    if (!carry_.empty() && reader_.stopped() == ws::FrameReader::Stop::kNone) {
      std::vector<std::uint8_t> carried = std::move(carry_);
      carry_.clear();
      feed(carried, sink);
      co_await answer_ping();
      if (std::error_code ec = ended()) co_return ec;
      if (delivered > 0) co_return std::error_code{};
    }
    std::size_t read_total = 0;
    bool gathering = false;
    for (;;) {
      if (std::error_code ec = ended()) co_return ec;
      const std::size_t room = scratch.size();
      net::IoResult r;
      if (gathering) {
        // Only what has arrived already (TLS hands out a record per read), so
        // that the session is fed once for all of it.
        std::optional<net::IoResult> more =
            link_->try_read_some(asio::buffer(scratch.data(), room));
        if (!more) co_return std::error_code{};
        r = *more;
      } else {
        reading_ = true;
        r = co_await link_->read_some(asio::buffer(scratch.data(), room));
        reading_ = false;
        read_done_.cancel();
      }
      feed({static_cast<const std::uint8_t*>(scratch.data()), r.n}, sink);
      read_total += r.n;
      if (r.ec && reader_.stopped() == ws::FrameReader::Stop::kNone) {
        set_broken();
        co_return r.ec;
      }
      co_await answer_ping();
      if (std::error_code ec = ended()) co_return ec;
      if (delivered > 0) {
        if (read_total >= scratch.size()) co_return std::error_code{};
        gathering = true;
      }
    }
  }

  asio::awaitable<net::IoResult> write(std::span<const asio::mutable_buffer> bufs) override {
    std::size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    const ws::MaskKey key = random_key();
    std::size_t offset = 0;
    for (const auto& b : bufs) {
      offset = ws::apply_mask({static_cast<std::uint8_t*>(b.data()), b.size()}, key, offset);
    }
    std::array<std::uint8_t, ws::kMaxHeaderSize> hdr{};
    const std::size_t hn = ws::write_header(ws::Opcode::kBinary, total, key, hdr);
    out_.clear();
    out_.emplace_back(asio::buffer(hdr.data(), hn));
    for (const auto& b : bufs) out_.emplace_back(b);
    const std::error_code ec = co_await send(out_);
    co_return net::IoResult{ec, ec ? 0 : total};
  }

  // Our close frame (1000; 1003 after a text message, 1002 after a protocol
  // violation; the peer's status echoed when it closed first), then the
  // peer's close frame, each bounded in time; the caller drops the link.
  asio::awaitable<void> shutdown() override {
    if (state_ != State::kOpen) co_return;
    std::uint16_t code = ws::kCloseNormal;
    switch (reader_.stopped()) {
      case ws::FrameReader::Stop::kText:
        code = ws::kCloseUnsupportedData;
        break;
      case ws::FrameReader::Stop::kProtocolError:
        code = ws::kCloseProtocolError;
        break;
      case ws::FrameReader::Stop::kClose:
        if (closed_normally()) code = *reader_.close_code();
        break;
      case ws::FrameReader::Stop::kNone:
        break;
    }
    const std::array<std::uint8_t, 2> payload{static_cast<std::uint8_t>(code >> 8),
                                              static_cast<std::uint8_t>(code & 0xff)};
    {
      const net::Deadline bound = abort_after(close_write_);
      state_ = State::kCloseSent;
      if (co_await send_control(ws::Opcode::kClose, payload)) co_return;
    }
    // The peer's close frame; data still arriving is dropped, and so is a
    // text message (read past once our 1003 is out).
    const net::Deadline bound = abort_after(close_wait_);
    auto drop = [](std::span<const std::uint8_t>) {};
    auto skim = [&](std::span<const std::uint8_t> bytes) {
      while (!bytes.empty()) {
        reader_.resume();
        if (reader_.stopped() != ws::FrameReader::Stop::kNone) return;
        bytes = bytes.subspan(reader_.feed(bytes, drop));
      }
      reader_.resume();
    };
    std::vector<std::uint8_t> scratch = std::move(carry_);
    carry_.clear();
    skim(scratch);
    scratch.resize(std::size_t{16} * 1024);
    while (!ended_by_link() && reader_.stopped() == ws::FrameReader::Stop::kNone) {
      if (reading_) {
        co_await wait_on(read_done_);
        continue;
      }
      reading_ = true;
      net::IoResult r = co_await link_->read_some(asio::buffer(scratch));
      reading_ = false;
      skim({scratch.data(), r.n});
      if (r.ec) set_broken();
    }
  }

  void abort() override {
    state_ = State::kAborted;
    link_->abort();
    write_turn_.cancel();
    read_done_.cancel();
  }

 private:
  // Where the connection stands; reads and writes in flight are marked apart.
  enum class State {
    kOpen,
    kCloseSent,  // our close frame is out (or going out); the peer's is awaited
    kBroken,     // the link failed
    kAborted,    // dropped by abort(): every operation fails
  };

  bool ended_by_link() const { return state_ == State::kBroken || state_ == State::kAborted; }
  void set_broken() {
    if (state_ != State::kAborted) state_ = State::kBroken;
  }

  // Aborts the link unless the returned deadline is dropped within `limit`.
  net::Deadline abort_after(Duration limit) {
    return net::Deadline(link_->executor(), clock_, limit, [this] { abort(); });
  }

  // Feeds `bytes` to the frame reader; what it leaves once stopped is kept.
  void feed(std::span<const std::uint8_t> bytes, ws::DataSink sink) {
    const std::size_t used = reader_.feed(bytes, sink);
    carry_.insert(carry_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
  }

  // Sends the pong owed unless a write in flight will carry it.
  asio::awaitable<void> answer_ping() {
    if (reader_.ping() && !writing_) {
      std::vector<asio::const_buffer> nothing_else;
      co_await send(nothing_else);
    }
  }

  // The peer's close frame said 1000 or 1001.
  bool closed_normally() const {
    const auto code = reader_.close_code();
    return code && (*code == ws::kCloseNormal || *code == ws::kCloseGoingAway);
  }

  // The error that ends reading, once the peer's frames have said so.
  std::error_code ended() const {
    switch (reader_.stopped()) {
      case ws::FrameReader::Stop::kNone:
        return {};
      case ws::FrameReader::Stop::kClose:
        return closed_normally() ? std::error_code(boost::system::error_code(asio::error::eof))
                                 : std::make_error_code(std::errc::connection_aborted);
      case ws::FrameReader::Stop::kText:
      case ws::FrameReader::Stop::kProtocolError:
        return std::make_error_code(std::errc::protocol_error);
    }
    return {};
  }

  // One write at a time; a pong the reader owes goes out first. Returns the
  // link's error.
  asio::awaitable<std::error_code> send(std::vector<asio::const_buffer>& bufs) {
    while (writing_ && state_ != State::kAborted) co_await wait_on(write_turn_);
    if (ended_by_link()) co_return std::make_error_code(std::errc::connection_aborted);
    writing_ = true;
    std::array<std::uint8_t, ws::kMaxHeaderSize + ws::kMaxControlPayload> pong{};
    if (reader_.ping()) {
      const std::size_t n = control_frame(ws::Opcode::kPong, *reader_.ping(), pong);
      reader_.answered();
      bufs.insert(bufs.begin(), asio::buffer(pong.data(), n));
    }
    net::IoResult r{};
    if (!bufs.empty()) r = co_await link_->write(bufs);
    bufs.clear();
    writing_ = false;
    write_turn_.cancel();
    if (r.ec) set_broken();
    co_return r.ec;
  }

  asio::awaitable<std::error_code> send_control(ws::Opcode op,
                                                std::span<const std::uint8_t> payload) {
    std::array<std::uint8_t, ws::kMaxHeaderSize + ws::kMaxControlPayload> frame{};
    const std::size_t n = control_frame(op, payload, frame);
    std::vector<asio::const_buffer> bufs{asio::buffer(frame.data(), n)};
    co_return co_await send(bufs);
  }

  static std::size_t control_frame(
      ws::Opcode op, std::span<const std::uint8_t> payload,
      std::array<std::uint8_t, ws::kMaxHeaderSize + ws::kMaxControlPayload>& out) {
    const ws::MaskKey key = random_key();
    const std::size_t hn = ws::write_header(
        op, payload.size(), key,
        std::span<std::uint8_t, ws::kMaxHeaderSize>(out.data(), ws::kMaxHeaderSize));
    std::memcpy(out.data() + hn, payload.data(), payload.size());
    ws::apply_mask({out.data() + hn, payload.size()}, key, 0);
    return hn + payload.size();
  }

  std::unique_ptr<Link> link_;
  std::vector<std::uint8_t> carry_;  // read, not yet fed to the reader
  Duration close_write_;
  Duration close_wait_;
  const Clock& clock_;
  ws::FrameReader reader_;
  Timer write_turn_;
  Timer read_done_;
  std::vector<asio::const_buffer> out_;
  State state_ = State::kOpen;
  bool writing_ = false;  // a write is in flight
  bool reading_ = false;  // a read is in flight
};

}  // namespace

std::unique_ptr<mux::ByteStream> make_ws_client_stream(std::unique_ptr<Link> link,
                                                       std::vector<std::uint8_t> early,
                                                       Duration close_write, Duration close_wait,
                                                       const Clock& clock) {
  return std::make_unique<WsClientStream>(std::move(link), std::move(early), close_write,
                                          close_wait, clock);
}

}  // namespace brisel::hub
