// The multiplexer's decisions, without I/O and without a clock.
//
// `SessionCore` keeps the state of one multiplexed session: its streams, their
// flow-control windows and receive buffers, keep-alive bookkeeping and the
// frames waiting to go out. It is fed the bytes that arrive and the current
// time; it answers what to send, which streams changed, and when it wants to be
// ticked next. The I/O shell (session.hpp) drives it over a byte stream; tests
// drive it directly.
//
// Not thread-safe: one owner calls it from one thread or strand.
//
// Memory: a stream's receive buffer never holds more than the window granted
// to the peer; its storage comes from the session's pool, is touched only as
// bytes actually arrive and goes back to the pool once drained. Control frames waiting to go out
// are capped; a peer that keeps us from writing them ends the session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mux/errors.hpp"
#include "mux/frame.hpp"
#include "util/sizes.hpp"
#include "util/timing.hpp"

namespace brisel::mux {

using TimePoint = std::chrono::steady_clock::time_point;

// Opening side ("client", odd stream IDs) or accepting side ("server", even).
enum class Role { kClient, kServer };

struct Config {
  Role role = Role::kServer;
  std::uint32_t accept_backlog = sizes::kAcceptBacklog;
  std::uint32_t max_stream_window = sizes::kStreamWindow;
  bool keepalive = true;
  Duration keepalive_interval = Timing{}.mux_keepalive_interval;
  Duration write_timeout = Timing{}.mux_write_timeout;  // also the time a ping has to be answered
  Duration stream_close_timeout = Timing{}.mux_stream_close_timeout;
  Duration stream_open_timeout = Timing{}.mux_stream_open_timeout;
  std::size_t max_pending_control = sizes::kMaxPendingControl;  // bytes of unsent control frames
  std::size_t buffer_pool_bytes = sizes::kBufferPool;  // spare buffers kept at least (BufferPool)
  // Streams we closed and let go of that still wait for the peer's FIN;
  // beyond this the one closed longest ago is reset and forgotten.
  std::size_t max_closing_streams = sizes::kMaxClosingStreams;
  // Data bytes queued for the byte stream (not yet taken by the writer)
  // beyond which a stream that already has a frame queued waits. Every
  // stream may always queue one frame, so none starves; bulk streams share
  // the rest. This keeps the wait of any frame behind others short (the
  // write timeout counts it), however many streams are busy.
  std::size_t queue_budget = sizes::kQueueBudget;
  // Told the round trip of every ping answered, on the session's thread.
  std::function<void(Duration)> on_rtt;

  static Config with(Role role, const Timing& t) {
    Config c;
    c.role = role;
    c.keepalive_interval = t.mux_keepalive_interval;
    c.write_timeout = t.mux_write_timeout;
    c.stream_close_timeout = t.mux_stream_close_timeout;
    c.stream_open_timeout = t.mux_stream_open_timeout;
    return c;
  }
};

// An allocator that leaves new elements of trivial types unfilled: frame and
// receive buffers are always written before they are read, and zero-filling
// them would cost as much as the copy that follows.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <class U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using Bytes = std::vector<std::uint8_t, UnfilledAllocator<std::uint8_t>>;

// Appends `bytes` to `to` with one memcpy. Bytes' own insert() and assign()
// construct element by element through the allocator, a byte at a time.
void append(Bytes& to, std::span<const std::uint8_t> bytes);

enum class StreamState {
  kSynSent,      // we opened it; no ACK yet
  kSynReceived,  // the peer opened it; not accepted yet
  kEstablished,
  kLocalClose,   // we sent FIN
  kRemoteClose,  // the peer sent FIN
  kClosed,       // both sent FIN
  kReset,
};

// Byte buffers of a session, so that bulk traffic does not return memory to
// the system and fault it back in for every frame. Every buffer in use comes
// from take() and goes back through give(). Spare buffers are kept up to the
// most that was in use at once in the current and the previous interval
// between settle() calls (at least `min_bytes`): busy streams, however many,
// reuse them, and the surplus of a burst goes back within two intervals even
// while lighter traffic goes on.
class BufferPool {
 public:
  explicit BufferPool(std::size_t min_bytes) : min_bytes_(min_bytes) {}
  // An empty buffer with room for at least `capacity` bytes: a recently given
  // spare that has it, or a new one.
  Bytes take(std::size_t capacity);
  void give(Bytes&& v);
  // Called now and then (the session's ticks); see above.
  void settle();
  std::size_t bytes() const { return bytes_; }    // in spare buffers
  std::size_t in_use() const { return in_use_; }  // in buffers taken, not given back

 private:
  std::size_t keep() const;
  void trim();
  std::vector<Bytes> free_;
  std::size_t bytes_ = 0;
  std::size_t in_use_ = 0;
  std::size_t peak_ = 0;       // the most in use at once since the last settle()
  std::size_t last_peak_ = 0;  // ... in the interval before it
  std::size_t min_bytes_;
};

// Bytes received on one stream and not yet read. Storage grows with what has
// arrived and goes back to the session's pool as soon as it is drained, so an
// idle stream holds none.
class RecvBuffer {
 public:
  std::size_t size() const { return data_.size() - head_; }
  std::size_t capacity() const { return data_.capacity(); }
  // `window`: the most the stream may hold, which its storage is taken for.
  void append(std::span<const std::uint8_t> bytes, std::size_t window, BufferPool& pool);
  std::size_t read(std::span<std::uint8_t> out, BufferPool& pool);
  // Replaces `out` (empty) with all the unread bytes, without copying them
  // when none was read yet.
  std::size_t take(Bytes& out, BufferPool& pool);
  void clear(BufferPool& pool);

 private:
  Bytes data_;
  std::size_t head_ = 0;
};

// A data frame ready to go out: header and payload in one buffer.
struct OutFrame {
  std::uint64_t seq = 0;
  std::uint32_t stream_id = 0;
  TimePoint queued{};  // for the write timeout
  Bytes bytes;
  std::uint32_t payload() const { return static_cast<std::uint32_t>(bytes.size() - kHeaderSize); }
};

// What the shell writes in one go: control frames first, then data frames.
struct OutputBatch {
  std::vector<std::uint8_t> control;
  std::vector<OutFrame> data;
  std::uint64_t last_seq = 0;  // pass to on_flushed() once all of it is written
  bool empty() const { return control.empty() && data.empty(); }
  std::size_t bytes() const;
};

struct ReadResult {
  std::size_t n = 0;
  std::error_code ec;  // kWouldBlock when nothing is there yet
};

struct WriteResult {
  std::size_t n = 0;      // bytes taken from the caller
  std::uint64_t seq = 0;  // flushed once on_flushed() reaches it
  std::error_code ec;     // kWouldBlock when the send window is empty
};

struct OpenResult {
  std::uint32_t id = 0;
  std::uint64_t seq = 0;
  std::error_code ec;
};

class SessionCore {
 public:
  SessionCore(Config cfg, TimePoint now);

  const Config& config() const { return cfg_; }

  // ---- input ----

  // Consumes arriving bytes. Everything is consumed unless the session ends
  // on the way; returns how many bytes were used.
  std::size_t feed(std::span<const std::uint8_t> bytes, TimePoint now);

  // The byte stream under the session ended or failed.
  void on_transport_closed(std::error_code ec);

  // Runs what is due at `now`: keep-alive pings and their deadline, stream
  // close and open timeouts, and the write timeout: a stream whose data has
  // waited longer than it to reach the byte stream is reset, and its writes
  // fail with kWriteTimeout.
  void on_tick(TimePoint now);

  // The earliest time at which on_tick() has something to do.
  std::optional<TimePoint> next_deadline() const;

  // ---- output ----

  bool has_output() const { return !control_out_.empty() || !data_out_.empty(); }
  // Moves the pending control frames and up to `max_data` bytes of data
  // frames (at least one frame) into `batch`.
  void take_output(OutputBatch& batch, std::size_t max_data);
  // Everything up to `seq` has been written to the byte stream.
  void on_flushed(std::uint64_t seq);
  std::uint64_t flushed_seq() const { return flushed_seq_; }
  // Hands the buffers of a written batch back for reuse.
  void recycle(OutputBatch& batch);

  // Streams whose readers or writers should look again, each once; `out` is
  // replaced (its storage is reused).
  void take_wakeups(std::vector<std::uint32_t>& out);

  // ---- session ----

  // Ends the session from our side. Idempotent; the first error stays.
  void close(std::error_code why = Errc::kSessionClosed);
  // Ends the session telling the peer why, with go away.
  void go_away(GoAwayReason reason, std::error_code why);
  bool ended() const { return static_cast<bool>(error_); }
  std::error_code error() const { return error_; }
  bool remote_go_away() const { return remote_go_away_; }

  // Sends a ping now (keep-alive does so by itself).
  void ping(TimePoint now);
  std::uint64_t pings_answered() const { return pings_answered_; }
  std::optional<Duration> last_rtt() const { return last_rtt_; }

  // ---- streams ----

  // Opening side: a new stream, announced with SYN on a window update.
  OpenResult open(TimePoint now);
  bool can_open() const;
  // Accepting side: the oldest stream waiting in the backlog, acknowledged
  // with ACK on a window update (seq says when that went out).
  std::optional<OpenResult> accept();
  std::size_t backlog() const { return backlog_.size(); }

  ReadResult read(std::uint32_t id, std::span<std::uint8_t> out);
  // Like read(), without copying: `out` (empty) receives everything buffered.
  // Those bytes are lent: they count against the window granted to the peer
  // until give_back(), so that what the stream holds stays within it.
  ReadResult take(std::uint32_t id, Bytes& out);
  // Ends the loan of `bytes` from take() (size unchanged); the storage goes
  // back to the pool.
  void give_back(std::uint32_t id, Bytes&& bytes);
  // Puts an unused buffer (from frame_buffer()) back into the pool.
  void recycle(Bytes&& bytes) { frame_pool_.give(std::move(bytes)); }
  // Payload bytes one data frame of the stream may carry now: 0 while the
  // peer's window is closed or the stream waits for room in the queue (it is
  // woken when either opens); errors as write().
  std::pair<std::error_code, std::size_t> room(std::uint32_t id);
  // Queues one data frame of as much as the peer's window allows.
  WriteResult write(std::uint32_t id, std::span<const std::uint8_t> data, TimePoint now);
  // An unfilled buffer of kHeaderSize + `payload` bytes for write_frame().
  Bytes frame_buffer(std::size_t payload);
  // Queues `frame` as one data frame without copying: its payload follows
  // kHeaderSize bytes left for the header. Taken whole (and moved from) when
  // the payload fits the send window; kWouldBlock leaves it untouched.
  WriteResult write_frame(std::uint32_t id, Bytes& frame, TimePoint now);
  // Half-closes our side with FIN.
  void close_stream(std::uint32_t id, TimePoint now);
  // Resets the stream with RST and drops whatever it had queued.
  void reset_stream(std::uint32_t id);
  // The owner of the stream is gone; forget it once it is closed. Data that
  // still arrives for it is dropped.
  void release(std::uint32_t id, TimePoint now);

  std::optional<StreamState> state(std::uint32_t id) const;
  std::size_t buffered(std::uint32_t id) const;
  std::uint32_t send_window(std::uint32_t id) const;
  std::uint32_t recv_window(std::uint32_t id) const;
  std::size_t stream_count() const { return streams_.size(); }
  // Bytes in spare buffers kept for reuse (receive buffers and frames).
  std::size_t spare_bytes() const { return recv_pool_.bytes() + frame_pool_.bytes(); }
  std::size_t pending_control_bytes() const { return control_out_.size(); }

 private:
  struct Stream {
    StreamState state;
    std::uint32_t recv_window;  // what the peer may still send us
    std::uint64_t send_window;  // what we may still send
    RecvBuffer buf;
    std::uint64_t lent = 0;             // bytes handed out by take() and not given back
    std::optional<TimePoint> deadline;  // close timeout after our FIN, or open timeout until ACK
    bool needs_syn = false;             // the next frame we send on it carries SYN
    bool needs_ack = false;             // ... carries ACK
    bool awaiting_ack = false;          // we opened it and hold an opening slot until the ACK
    bool in_backlog = false;
    bool released = false;
    bool wake = false;
    bool write_timed_out = false;
    bool waits_for_queue = false;  // on queue_waiters_
    bool closing = false;          // released in kLocalClose: on closing_, as closing_order
    std::uint64_t closing_order = 0;
    std::uint64_t queued = 0;  // payload bytes of its frames in data_out_
  };

  void process_header(const Header& h, TimePoint now);
  void incoming_syn(const Header& h);
  bool process_flags(Stream& s, std::uint32_t id, std::uint16_t flags);
  void fail(GoAwayReason reason, Errc why);
  void queue_control(const Header& h);
  void send_window_update(Stream& s, std::uint32_t id, std::uint16_t extra_flags);
  std::uint16_t take_send_flags(Stream& s);
  void wake(Stream& s, std::uint32_t id);
  void forget_if_done(std::uint32_t id);
  void forget(std::uint32_t id);
  void track_closing(Stream& s, std::uint32_t id);
  void settle_open(Stream& s);
  void drop_data_frames(std::uint32_t id);
  bool may_queue(Stream& s, std::uint32_t id);
  void dequeued(std::uint32_t id, std::uint32_t payload);
  std::error_code check_writable(const Stream* s) const;
  void queue_data(Stream& s, std::uint32_t id, Bytes&& frame, std::uint32_t n, TimePoint now);
  std::optional<TimePoint> oldest_unflushed() const;
  void time_out_writes(TimePoint now);
  void set_deadline(Stream& s, std::uint32_t id, std::optional<TimePoint> at);
  void wake_all();
  Stream* find(std::uint32_t id);
  const Stream* find(std::uint32_t id) const;

  Config cfg_;
  std::error_code error_;
  bool remote_go_away_ = false;

  std::unordered_map<std::uint32_t, Stream> streams_;
  std::deque<std::uint32_t> backlog_;
  std::set<std::pair<TimePoint, std::uint32_t>> deadlines_;
  // Released streams waiting for the peer's FIN, in the order they were let go.
  std::set<std::pair<std::uint64_t, std::uint32_t>> closing_;
  std::uint64_t next_closing_order_ = 0;
  std::uint64_t next_id_;
  std::size_t unacked_opens_ = 0;

  // Parser state.
  std::uint8_t hdr_buf_[kHeaderSize] = {};
  std::size_t hdr_have_ = 0;
  std::uint32_t payload_left_ = 0;
  std::uint32_t payload_stream_ = 0;
  bool payload_keep_ = false;  // false: the payload is read and dropped

  // Output.
  std::vector<std::uint8_t> control_out_;
  std::deque<OutFrame> data_out_;
  std::size_t queued_bytes_ = 0;  // payload bytes in data_out_
  std::vector<std::uint32_t> queue_waiters_;
  // Receive buffers (each the size of a window) and outgoing frames apart, so
  // that spares of one kind always fit requests of that kind.
  BufferPool recv_pool_;
  BufferPool frame_pool_;
  // Data frames handed to the byte stream and not yet reported written.
  std::vector<std::uint32_t> inflight_ids_;
  std::optional<TimePoint> inflight_oldest_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t last_control_seq_ = 0;
  std::uint64_t flushed_seq_ = 0;

  std::vector<std::uint32_t> wakeups_;

  // Keep-alive.
  TimePoint next_ping_;
  std::uint32_t ping_counter_ = 0;
  std::optional<std::uint32_t> ping_outstanding_;
  TimePoint ping_sent_;
  std::uint64_t pings_answered_ = 0;
  std::optional<Duration> last_rtt_;
};

}  // namespace brisel::mux
