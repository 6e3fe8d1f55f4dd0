// The multiplexer's I/O shell: a `SessionCore` driven over a byte stream.
//
// A `Session` reads the byte stream and feeds the core, writes what the core
// has to send, and runs its timers. Reading never waits on writing: arriving
// frames are taken in whatever the writer is doing, and what they call for
// (window updates, ping answers, resets) is queued for the writer.
//
// Threading: a session and its streams live on one executor (a single-threaded
// io_context or a strand). Every member function is called on it.
//
// Ownership: the session owns its byte stream. `run()` must be running for
// anything to move; it returns once the session has ended and its coroutines
// are done. Streams keep the session alive; the session does not keep them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "mux/session_core.hpp"
#include "net/clock.hpp"
#include "net/io_result.hpp"

namespace brisel::mux {

namespace asio = boost::asio;

using net::IoResult;

// A reliable, ordered byte stream that the session runs over: TCP, or the
// hub's WebSocket connection. At most one read and one write are in flight.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual asio::any_io_executor executor() = 0;
  using Take = std::function<void(std::span<const std::uint8_t>)>;
  // Reads at least one byte and hands what arrived to `take`, in one or more
  // pieces (which may lie in `scratch`), or fails; returns the error that
  // ended the read (end of stream is an error), after the bytes that came
  // before it. A stream with framing of its own skips it here without copying
  // the bytes around it.
  virtual asio::awaitable<std::error_code> read_into(asio::mutable_buffer scratch,
                                                     const Take& take) = 0;
  // Writes all of the buffers, in order, or fails. The bytes are the
  // caller's to reuse afterwards, and may be changed meanwhile (a WebSocket
  // client masks them in place).
  virtual asio::awaitable<IoResult> write(std::span<const asio::mutable_buffer> bufs) = 0;
  // Ends the stream politely; bounded in time.
  virtual asio::awaitable<void> shutdown() = 0;
  // Ends the stream at once; pending operations fail.
  virtual void abort() = 0;
};

class Session;

// One stream of a session; move-only. Dropping it half-closes the stream if
// it is still open and lets the session forget it. One reader and one writer
// may use it at a time.
class Stream {
 public:
  Stream() = default;
  Stream(std::shared_ptr<Session> session, std::uint32_t id);
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  explicit operator bool() const { return session_ != nullptr; }
  std::uint32_t id() const { return id_; }

  // Reads at least one byte; Errc::kEof once the peer has closed its half and
  // everything was read.
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf);
  // Writes all of `buf` as the peer's window and the session's queue allow;
  // each frame must reach the byte stream within the write timeout, or the
  // stream is reset.
  asio::awaitable<IoResult> write(asio::const_buffer buf);

  // Copy-free reading for relays: hands `chunk` back (as give_back()) and
  // replaces it with everything buffered, at least one byte; errors as
  // read_some(). The bytes count against the peer's window until handed
  // back, which bounds what a stream holds: hand them back once used.
  asio::awaitable<std::error_code> read_chunk(Bytes& chunk);
  // Ends the loan of a chunk from read_chunk() (size unchanged).
  void give_back(Bytes&& chunk);

  // Copy-free writing: waits until the peer's window is open and the
  // session's queue has room, and answers how many payload bytes one frame may
  // carry now.
  asio::awaitable<std::pair<std::error_code, std::size_t>> writable();
  // An unfilled frame of kHeaderSize + `payload` bytes, from the session's
  // pool; one that is not written goes back with recycle().
  Bytes frame_buffer(std::size_t payload);
  void recycle(Bytes&& frame);
  // Queues `frame` (payload after kHeaderSize bytes, no more than writable()
  // answered and nothing written since) as one data frame; it is moved from.
  // Reports errors as write().
  IoResult write_frame(Bytes& frame);
  // Half-closes our side (FIN).
  void close();
  // Resets the stream (RST).
  void reset();
  // Calls `fn` once, later and on the session's executor, when the stream is
  // reset (by either side) or the session ends: whoever is blocked elsewhere
  // (a relay writing to a target that does not read) learns that the stream
  // is gone. Replaces an earlier `fn`; an empty one removes it.
  void on_reset(std::function<void()> fn);
  // Reads fail with Errc::kTimeout after this point; nullopt lifts it.
  void set_read_deadline(std::optional<TimePoint> at);

 private:
  void release();
  std::shared_ptr<Session> session_;
  std::uint32_t id_ = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Every time the session reads or waits for goes through `clock`, which
  // must outlive it (the core's deadlines included).
  static std::shared_ptr<Session> make(std::unique_ptr<ByteStream> transport, Config cfg,
                                       const Clock& clock = system_clock());
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Moves frames until the session ends; returns why it ended.
  asio::awaitable<std::error_code> run();

  // The next stream the peer opened. Fails once the session has ended, or if
  // the acknowledgement cannot be sent within the write timeout (which ends
  // the session). One caller at a time.
  asio::awaitable<std::pair<std::error_code, Stream>> accept();
  // Opens a stream (waits while too many are unacknowledged).
  asio::awaitable<std::pair<std::error_code, Stream>> open();

  // Ends the session: every stream fails, the byte stream is shut down.
  void close();
  // Sends a ping now (keep-alive also pings by itself).
  void ping();

  bool ended() const { return core_.ended(); }
  std::error_code error() const { return core_.error(); }
  const SessionCore& core() const { return core_; }
  asio::any_io_executor executor() const;

  struct Waiters;

 private:
  friend class Stream;
  struct Impl;
  Session(std::unique_ptr<ByteStream> transport, Config cfg, const Clock& clock);

  TimePoint now() const { return clock_.now(); }
  // Waits until `t` is cancelled (how waiters are woken) or the clock reaches
  // `until`; the waiter looks at the state again either way.
  asio::awaitable<void> wait_on(asio::steady_timer& t, std::optional<TimePoint> until) const;

  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<void> ticker();
  void pump();

  const Clock& clock_;
  std::unique_ptr<ByteStream> transport_;
  SessionCore core_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisel::mux
