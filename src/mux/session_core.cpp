/*
 * Runs the multiplexed-stream protocol purely in memory: bytes and times come in, frames and
 * wakeup ids come out, and no call waits. Received bytes go through feed() to per-stream buffers
 * that read() or take() empties, which in turn grants the peer new window. Outgoing frames sit in
 * a control queue and a data queue that share one sequence counter; the caller alternates
 * take_output(), on_flushed() and recycle(), and calls on_tick() by next_deadline(). Stream
 * records live in `streams_` until both the protocol and the owner are done with them, so a record
 * pointer can dangle after calls that may forget the stream.
 */
#include "mux/session_core.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

namespace brisel::mux {

// ---- BufferPool ----

// take() looks at this many of the most recent spares for one large enough.
constexpr std::size_t kPoolSearch = 16;
// Smaller buffers (a FIN's header) are not worth keeping.
constexpr std::size_t kMinSpare = 4096;

// The capacity handed out may exceed what was asked for, and `in_use_` counts the real capacity,
// as give() subtracts that. Spares were cleared when they came in, so the result is empty either
// way.
Bytes BufferPool::take(std::size_t capacity) {
  Bytes v;
  const std::size_t search = std::min(free_.size(), kPoolSearch);
  for (auto it = free_.rbegin(); it != free_.rbegin() + static_cast<std::ptrdiff_t>(search); ++it) {
    if (it->capacity() >= capacity) {
      v = std::move(*it);
      // `std::next(it).base()` is the forward iterator to the very element `it` points at; plain
      // `it.base()` would name the one after it.
      free_.erase(std::next(it).base());
      bytes_ -= v.capacity();
      break;
    }
  }
  if (v.capacity() == 0 && capacity > 0) v.reserve(capacity);
  in_use_ += v.capacity();
  peak_ = std::max(peak_, in_use_);
  return v;
}

void BufferPool::give(Bytes&& v) {
  v.clear();
  // Clamped because buffers that take() never handed out come back here too, such as the FIN
  // frames close_stream() builds; the counter must not wrap below zero.
  in_use_ -= std::min(in_use_, v.capacity());
  if (v.capacity() < kMinSpare || v.capacity() > keep()) {
    Bytes().swap(v);
    return;
  }
  bytes_ += v.capacity();
  free_.push_back(std::move(v));
  trim();
}

// Closes one measuring period; on_tick() calls it. The last two peaks both count, so a burst's
// buffers survive one quiet period: after a peak of 3 MB and then idleness, the first call still
// keeps 3 MB, and the second falls back to `min_bytes_`.
void BufferPool::settle() {
  last_peak_ = peak_;
  peak_ = in_use_;
  trim();
}

std::size_t BufferPool::keep() const {
  return std::max({min_bytes_, peak_, last_peak_});
}

void BufferPool::trim() {
  // The oldest spares go first.
  const std::size_t keep = this->keep();
  // `bytes_` is the sum of the spares' capacities, so the loop stops at the latest when all are
  // counted out, before `drop` can pass the end.
  std::size_t drop = 0;
  while (bytes_ > keep) bytes_ -= free_[drop++].capacity();
  free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(drop));
}

// ---- RecvBuffer ----

void append(Bytes& to, std::span<const std::uint8_t> bytes) {
  // `bytes` must not point into `to`: growing frees the old storage before the new bytes are
  // copied.
  if (bytes.empty()) return;
  const std::size_t at = to.size();
  if (at + bytes.size() > to.capacity()) {
    // Growing would also move the old bytes one at a time.
    Bytes bigger;
    // At least doubles, so repeated small appends stay cheap: 10 bytes held with capacity 16 plus
    // 10 more need 20, and 32 are reserved.
    bigger.reserve(std::max(at + bytes.size(), 2 * to.capacity()));
    bigger.resize(at);
    if (at > 0) std::memcpy(bigger.data(), to.data(), at);
    to.swap(bigger);
  }
  to.resize(at + bytes.size());
  std::memcpy(to.data() + at, bytes.data(), bytes.size());
}

// Unread bytes are those from `head_` to the end of `data_`. The storage comes from the pool with
// the first byte and goes back when the last is read, so an idle stream holds none.
void RecvBuffer::append(std::span<const std::uint8_t> bytes, std::size_t window, BufferPool& pool) {
  if (bytes.empty()) return;
  // Storage for the whole window at once: a stream never holds more, so it is
  // never grown (and copied) as pieces arrive, and every spare buffer of the
  // pool fits every stream. Only the pages written to are ever touched.
  if (data_.capacity() == 0) data_ = pool.take(window);
  // With a capacity of 100, 100 bytes stored and 60 of them read, 40 arriving bytes find no room
  // at the end; dropping the 60 read ones makes room without growing.
  if (head_ > 0 && data_.size() + bytes.size() > data_.capacity()) {
    // Move the unread tail to the front (only after partial reads).
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  mux::append(data_, bytes);
}

std::size_t RecvBuffer::read(std::span<std::uint8_t> out, BufferPool& pool) {
  const std::size_t n = std::min(out.size(), size());
  if (n == 0) return 0;
  std::memcpy(out.data(), data_.data() + head_, n);
  head_ += n;
  if (head_ == data_.size()) clear(pool);
  return n;
}

// Hands over everything unread. `out` is overwritten, so whatever it held must have been given
// back before. The pool goes on counting the storage as in use until it is returned through
// give().
std::size_t RecvBuffer::take(Bytes& out, BufferPool& pool) {
  const std::size_t n = size();
  if (n == 0) return 0;
  if (head_ == 0) {
    out = std::move(data_);
    // Leaves capacity 0, which is how append() knows to fetch new storage.
    data_ = {};
    return n;
  }
  // After a partial read the vector starts with consumed bytes, and callers expect the chunk to
  // hold unread data only, so the tail is copied.
  out = pool.take(n);  // empty
  mux::append(out, std::span(data_).subspan(head_));
  clear(pool);
  return n;
}

void RecvBuffer::clear(BufferPool& pool) {
  pool.give(std::move(data_));
  data_ = {};
  head_ = 0;
}

std::size_t OutputBatch::bytes() const {
  std::size_t n = control.size();
  for (const auto& f : data) n += f.bytes.size();
  return n;
}

// ---- SessionCore ----

SessionCore::SessionCore(Config cfg, TimePoint now)
    : cfg_(cfg),
      next_id_(cfg.role == Role::kClient ? 1 : 2),
      recv_pool_(cfg.buffer_pool_bytes / 2),
      frame_pool_(cfg.buffer_pool_bytes / 2),
      next_ping_(now + cfg.keepalive_interval) {
  control_out_.reserve(256);
}

SessionCore::Stream* SessionCore::find(std::uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

const SessionCore::Stream* SessionCore::find(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

// The input may be cut anywhere, even inside a header: `hdr_have_` and `payload_left_` carry the
// position over to the next call. Payload is passed on as it arrives, without waiting for the
// whole frame. The result is below `bytes.size()` only if the session ended on the way.
std::size_t SessionCore::feed(std::span<const std::uint8_t> bytes, TimePoint now) {
  std::size_t used = 0;
  while (used < bytes.size() && !ended()) {
    auto rest = bytes.subspan(used);
    if (payload_left_ > 0) {
      const std::size_t n = std::min<std::size_t>(payload_left_, rest.size());
      if (payload_keep_) {
        // Looked up anew for each piece, since the stream may have been released or forgotten
        // since its header came. The rest of the payload is still counted off, or the next header
        // would be read from the wrong place.
        if (Stream* s = find(payload_stream_); s != nullptr && !s->released) {
          s->buf.append(rest.first(n), cfg_.max_stream_window, recv_pool_);
          wake(*s, payload_stream_);
        }
      }
      payload_left_ -= static_cast<std::uint32_t>(n);
      used += n;
      continue;
    }
    const std::size_t n = std::min(kHeaderSize - hdr_have_, rest.size());
    std::memcpy(hdr_buf_ + hdr_have_, rest.data(), n);
    hdr_have_ += n;
    used += n;
    if (hdr_have_ == kHeaderSize) {
      // Reset before the header is processed, so that the next bytes are taken as payload or as
      // the start of a new header.
      hdr_have_ = 0;
      process_header(decode(std::span<const std::uint8_t, kHeaderSize>(hdr_buf_)), now);
    }
  }
  return used;
}

void SessionCore::process_header(const Header& h, TimePoint now) {
  if (h.version != kVersion) return fail(GoAwayReason::kProtocolError, Errc::kInvalidVersion);
  if (h.type > kMaxFrameType) return fail(GoAwayReason::kProtocolError, Errc::kInvalidType);

  switch (h.frame_type()) {
    case FrameType::kPing:
      // The answer echoes the value received. An ACK counts only if it matches the ping
      // outstanding, so late or unasked-for answers change nothing.
      if (h.has(flag::kSyn)) {
        queue_control(make_header(FrameType::kPing, flag::kAck, 0, h.length));
      } else if (h.has(flag::kAck) && ping_outstanding_ == h.length) {
        ping_outstanding_.reset();
        ++pings_answered_;
        last_rtt_ = now - ping_sent_;
        if (cfg_.on_rtt) cfg_.on_rtt(*last_rtt_);
      }
      return;
    case FrameType::kGoAway:
      switch (static_cast<GoAwayReason>(h.length)) {
        case GoAwayReason::kNormal:
          // Only new streams are refused from here on, in open(); the existing ones carry on. The
          // other reasons end the session at once, and without a go-away in reply.
          remote_go_away_ = true;
          return;
        case GoAwayReason::kProtocolError:
          return close(Errc::kRemoteGoAwayProtocol);
        case GoAwayReason::kInternalError:
          return close(Errc::kRemoteGoAwayInternal);
      }
      return close(Errc::kRemoteGoAwayOther);
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      break;
  }

  const bool is_data = h.frame_type() == FrameType::kData;
  if (h.has(flag::kSyn)) {
    // A SYN refused for a full backlog leaves no stream behind, so the lookup below finds nothing
    // and any payload of the same frame is skipped.
    incoming_syn(h);
    if (ended()) return;
  }
  Stream* s = find(h.stream_id);
  if (s == nullptr || s->state == StreamState::kReset) {
    // Frames for streams already gone are normal (they crossed our RST or
    // close); their payload is read and dropped, never kept.
    if (is_data && h.length > 0) {
      // Payload of an unknown stream has no receive window to be checked against, so the largest
      // window possible serves as its limit.
      if (h.length > cfg_.max_stream_window) {
        return fail(GoAwayReason::kProtocolError, Errc::kOversizedFrame);
      }
      payload_left_ = h.length;
      payload_keep_ = false;
    }
    return;
  }
  // SYN was dealt with above and is masked out. A false result means that the session has failed
  // and the rest of the frame no longer matters.
  if (!process_flags(*s, h.stream_id, h.flags & static_cast<std::uint16_t>(~flag::kSyn))) return;
  s = find(h.stream_id);  // the flags may have ended and forgotten it

  if (!is_data) {
    if (s != nullptr && h.length > 0) {
      // Capped at 32 bits, which is what send_window() can report, however many updates the peer
      // sends.
      s->send_window = std::min<std::uint64_t>(s->send_window + h.length,
                                               std::numeric_limits<std::uint32_t>::max());
      wake(*s, h.stream_id);
    }
    return;
  }
  if (h.length == 0) return;
  if (s == nullptr || s->state == StreamState::kReset) {
    if (h.length > cfg_.max_stream_window) {
      return fail(GoAwayReason::kProtocolError, Errc::kOversizedFrame);
    }
    payload_left_ = h.length;
    payload_keep_ = false;
    return;
  }
  if (h.length > s->recv_window) {
    return fail(GoAwayReason::kProtocolError, Errc::kRecvWindowExceeded);
  }
  // The whole frame is taken off the window at its header, before its payload is here;
  // send_window_update() adds the part still on its way back in.
  s->recv_window -= h.length;
  payload_left_ = h.length;
  payload_stream_ = h.stream_id;
  // A released stream still pays for the frame with its window, but the bytes are skipped instead
  // of stored.
  payload_keep_ = !s->released;
}

void SessionCore::incoming_syn(const Header& h) {
  const std::uint32_t id = h.stream_id;
  const bool odd = (id % 2) == 1;
  // Each side numbers its own streams: a server accepts odd ids, a client even ones except 0. Two
  // sides opening at the same moment therefore cannot pick the same id.
  const bool parity_ok = cfg_.role == Role::kServer ? odd : (!odd && id != 0);
  if (!parity_ok) return fail(GoAwayReason::kProtocolError, Errc::kWrongStreamParity);
  if (streams_.contains(id)) return fail(GoAwayReason::kProtocolError, Errc::kDuplicateStream);
  // Costs the peer one stream, not the session: with a backlog of 2 and two streams waiting, the
  // third SYN gets an RST and nothing is stored.
  if (backlog_.size() >= cfg_.accept_backlog) {
    queue_control(make_header(FrameType::kWindowUpdate, flag::kRst, id, 0));
    return;
  }
  Stream s{};
  s.state = StreamState::kSynReceived;
  s.recv_window = cfg_.max_stream_window;
  s.send_window = cfg_.max_stream_window;
  // The ACK is not sent yet. It leaves with the first frame that calls take_send_flags(), normally
  // the window update from accept().
  s.needs_ack = true;
  s.in_backlog = true;
  streams_.emplace(id, std::move(s));
  backlog_.push_back(id);
}

// Applies ACK, then FIN, then RST, so one frame may carry several. Returns false only when the
// session has failed. On true, `s` may already be gone, as forget_if_done() runs last; the caller
// has to look it up again.
bool SessionCore::process_flags(Stream& s, std::uint32_t id, std::uint16_t flags) {
  if ((flags & flag::kAck) != 0) {
    // The ACK frees the opening slot in whatever state it finds the stream
    // (we may have half-closed it already).
    settle_open(s);
    // A stream we closed before its ACK came is in kLocalClose: it stays there and keeps its close
    // deadline.
    if (s.state == StreamState::kSynSent) {
      s.state = StreamState::kEstablished;
      set_deadline(s, id, std::nullopt);
      wake(s, id);
    }
  }
  if ((flags & flag::kFin) != 0) {
    switch (s.state) {
      case StreamState::kSynSent:
        // A FIN without an earlier ACK also shows that the peer knows the stream, so it frees the
        // opening slot and lifts the open timeout.
        settle_open(s);
        set_deadline(s, id, std::nullopt);
        [[fallthrough]];
      case StreamState::kSynReceived:
      case StreamState::kEstablished:
        s.state = StreamState::kRemoteClose;
        wake(s, id);
        break;
      case StreamState::kLocalClose:
        s.state = StreamState::kClosed;
        set_deadline(s, id, std::nullopt);
        wake(s, id);
        break;
      case StreamState::kRemoteClose:
      case StreamState::kClosed:
      case StreamState::kReset:
        // A second FIN ends the whole session, not just the stream. kReset is listed for
        // completeness: process_header() turns such streams away first.
        fail(GoAwayReason::kProtocolError, Errc::kUnexpectedFlag);
        return false;
    }
  }
  if ((flags & flag::kRst) != 0) {
    settle_open(s);
    s.state = StreamState::kReset;
    s.buf.clear(recv_pool_);
    set_deadline(s, id, std::nullopt);
    drop_data_frames(id);
    wake(s, id);
  }
  forget_if_done(id);
  return true;
}

void SessionCore::on_transport_closed(std::error_code ec) {
  (void)ec;
  // Whatever ended the byte stream, streams see kConnectionLost, unless the session had already
  // ended: close() keeps the first reason.
  close(Errc::kConnectionLost);
}

// Does whatever is due at `now`. A new kind of timeout has to be added to next_deadline() as well,
// or nothing would call this in time for it.
void SessionCore::on_tick(TimePoint now) {
  if (ended()) return;
  recv_pool_.settle();
  frame_pool_.settle();
  if (cfg_.keepalive) {
    if (ping_outstanding_ && now >= ping_sent_ + cfg_.write_timeout) {
      return close(Errc::kKeepAliveTimeout);
    }
    if (now >= next_ping_) {
      if (!ping_outstanding_) ping(now);
      // Moved on even when no ping was sent because one is still outstanding.
      next_ping_ = now + cfg_.keepalive_interval;
    }
  }
  time_out_writes(now);
  // Every pass removes the first entry or ends the session: reset_stream() lifts the deadline of
  // the stream it resets. `ended()` is checked again because queuing the RST can overflow the
  // control queue and close the session.
  while (!deadlines_.empty() && deadlines_.begin()->first <= now && !ended()) {
    const std::uint32_t id = deadlines_.begin()->second;
    Stream* s = find(id);
    if (s == nullptr) {
      deadlines_.erase(deadlines_.begin());
      continue;
    }
    if (s->state == StreamState::kSynSent) {
      // A peer that never acknowledges our streams is not working.
      return close(Errc::kOpenTimeout);
    }
    // Our FIN went out long ago and the peer never closed its half: reset
    // it; it is forgotten as soon as its owner lets go (at once if gone).
    reset_stream(id);
  }
}

// The earliest of ping, stream deadlines and write timeout. With the next ping at 30, a stream
// deadline at 12 and the oldest frame queued at 5 under a write timeout of 10, the candidates are
// 30, 12 and 15, and the answer is 12.
std::optional<TimePoint> SessionCore::next_deadline() const {
  if (ended()) return std::nullopt;
  std::optional<TimePoint> at;
  if (cfg_.keepalive) at = ping_outstanding_ ? ping_sent_ + cfg_.write_timeout : next_ping_;
  if (!deadlines_.empty()) {
    const TimePoint d = deadlines_.begin()->first;
    if (!at || d < *at) at = d;
  }
  if (auto oldest = oldest_unflushed()) {
    const TimePoint d = *oldest + cfg_.write_timeout;
    if (!at || d < *at) at = d;
  }
  return at;
}

// Data frames are appended in time order, so the front one is the oldest in the queue; frames
// already taken by take_output() but not yet flushed are covered by `inflight_oldest_`.
std::optional<TimePoint> SessionCore::oldest_unflushed() const {
  std::optional<TimePoint> t = inflight_oldest_;
  if (!data_out_.empty() && (!t || data_out_.front().queued < *t)) t = data_out_.front().queued;
  return t;
}

void SessionCore::time_out_writes(TimePoint now) {
  auto oldest = oldest_unflushed();
  if (!oldest || now < *oldest + cfg_.write_timeout) return;
  // The byte stream has not taken our data for the whole write timeout: every
  // stream still waiting for its frames to go out is reset, so that no peer
  // reader hangs on data that will not come.
  std::vector<std::uint32_t> ids = inflight_ids_;
  // Queued frames are judged one by one: under a timeout of 10 at time 11, a frame queued at 0 is
  // overdue and one queued at 6 is not.
  for (const OutFrame& f : data_out_) {
    if (f.queued + cfg_.write_timeout <= now) ids.push_back(f.stream_id);
  }
  // Cleared first, or the same overdue time would come back from next_deadline() at once.
  inflight_oldest_.reset();
  inflight_ids_.clear();
  for (std::uint32_t id : ids) {
    // An id is listed once per frame and so may repeat; by the second visit a stream that was
    // reset is in kReset or forgotten.
    if (Stream* s = find(id); s != nullptr && s->state != StreamState::kReset) {
      // Set before the reset, which may free the record. check_writable() then reports
      // kWriteTimeout to the writer instead of kStreamReset.
      s->write_timed_out = true;
      reset_stream(id);
    }
  }
}

// With `max_data` 100 and frames of 60, 30 and 20 bytes, the first two go; a first frame of 150
// goes alone. If data frames 5 and 6 and control frame 7 are queued and only 5 fits, the batch
// carries 5 and 7 but `last_seq` is 5, as 6 is still unwritten.
void SessionCore::take_output(OutputBatch& batch, std::size_t max_data) {
  // Swapping lets the two vectors trade storage from batch to batch instead of allocating anew.
  batch.control.swap(control_out_);
  control_out_.clear();
  std::size_t taken = 0;
  // Whole frames only, and none that would pass `max_data` (unless it is the
  // first): a batch then fits the byte stream's write buffer.
  while (!data_out_.empty() &&
         (batch.data.empty() || taken + data_out_.front().bytes.size() <= max_data)) {
    taken += data_out_.front().bytes.size();
    const OutFrame& f = data_out_.front();
    if (!inflight_oldest_ || f.queued < *inflight_oldest_) inflight_oldest_ = f.queued;
    inflight_ids_.push_back(f.stream_id);
    // `f` refers to the frame at the front, so everything needed from it is used before it is
    // moved out.
    dequeued(f.stream_id, f.payload());
    batch.data.push_back(std::move(data_out_.front()));
    data_out_.pop_front();
  }
  // Control frames jump ahead of data, so only what precedes the first data
  // frame still queued counts as written once this batch is.
  batch.last_seq = data_out_.empty() ? next_seq_ - 1 : data_out_.front().seq - 1;
}

void SessionCore::dequeued(std::uint32_t id, std::uint32_t payload) {
  queued_bytes_ -= payload;
  if (Stream* s = find(id)) s->queued -= payload;
  // Once the total is below the budget, all waiters are woken, though there may not be room for
  // all; those that lose out register again through may_queue().
  if (queue_waiters_.empty() || queued_bytes_ >= cfg_.queue_budget) return;
  for (std::uint32_t w : queue_waiters_) {
    if (Stream* s = find(w)) {
      s->waits_for_queue = false;
      wake(*s, w);
    }
  }
  queue_waiters_.clear();
}

// A stream with nothing queued may always add one frame, so a busy stream cannot shut out the
// others, and the total can pass the budget. With a budget of 100 and 120 queued by one stream,
// another still gets its turn while the first must wait. A refusal registers the stream for a
// wakeup.
bool SessionCore::may_queue(Stream& s, std::uint32_t id) {
  if (s.queued == 0 || queued_bytes_ < cfg_.queue_budget) return true;
  if (!s.waits_for_queue) {
    s.waits_for_queue = true;
    queue_waiters_.push_back(id);
  }
  return false;
}

// Forgets everything in flight, not just up to `seq`, so a batch must be flushed before the next
// one is taken.
void SessionCore::on_flushed(std::uint64_t seq) {
  flushed_seq_ = std::max(flushed_seq_, seq);
  inflight_oldest_.reset();
  inflight_ids_.clear();
}

void SessionCore::recycle(OutputBatch& batch) {
  batch.control.clear();
  // This vector becomes `control_out_` again at the next swap; one burst should not pin a large
  // allocation for the rest of the session.
  if (batch.control.capacity() > (64u << 10)) std::vector<std::uint8_t>().swap(batch.control);
  for (auto& f : batch.data) frame_pool_.give(std::move(f.bytes));
  batch.data.clear();
  batch.last_seq = 0;
}

void SessionCore::take_wakeups(std::vector<std::uint32_t>& out) {
  out.clear();
  out.swap(wakeups_);
  for (std::uint32_t id : out) {
    // Cleared so that a later change lists the stream again. Ids of streams forgotten meanwhile
    // stay in `out`, and the caller must cope with them.
    if (Stream* s = find(id)) s->wake = false;
  }
}

void SessionCore::wake(Stream& s, std::uint32_t id) {
  if (!s.wake) {
    s.wake = true;
    wakeups_.push_back(id);
  }
}

void SessionCore::wake_all() {
  for (auto& [id, s] : streams_) wake(s, id);
}

// The first reason wins. Queued data is dropped but `control_out_` is kept, so a go-away queued
// just before can still be written. Stream records stay too: read() hands out what is buffered
// before it reports the error.
void SessionCore::close(std::error_code why) {
  if (ended()) return;
  error_ = why;
  data_out_.clear();
  queued_bytes_ = 0;
  queue_waiters_.clear();
  for (auto& [id, s] : streams_) s.queued = 0;
  wake_all();
}

void SessionCore::go_away(GoAwayReason reason, std::error_code why) {
  if (ended()) return;
  // Must come before close(): after it, this function would return without queuing anything.
  queue_control(make_header(FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(reason)));
  close(why);
}

void SessionCore::fail(GoAwayReason reason, Errc why) {
  go_away(reason, why);
}

void SessionCore::queue_control(const Header& h) {
  const std::size_t at = control_out_.size();
  control_out_.resize(at + kHeaderSize);
  encode(h, std::span<std::uint8_t, kHeaderSize>(control_out_.data() + at, kHeaderSize));
  last_control_seq_ = next_seq_++;
  // A peer that makes us answer but does not read would grow this queue without bound. It is
  // close(), not go_away(), because another control frame would only add to it.
  if (control_out_.size() > cfg_.max_pending_control && !ended()) {
    close(Errc::kPeerNotReading);
  }
}

void SessionCore::ping(TimePoint now) {
  if (ended() || ping_outstanding_) return;
  const std::uint32_t id = ping_counter_++;
  ping_outstanding_ = id;
  ping_sent_ = now;
  queue_control(make_header(FrameType::kPing, flag::kSyn, 0, id));
}

// Hands out SYN and ACK once each, to whichever frame goes first. The caller must send a frame
// with the result, or the flag is lost. Sending the ACK is what establishes a stream the peer
// opened, unless it has moved on to a closing state.
std::uint16_t SessionCore::take_send_flags(Stream& s) {
  std::uint16_t f = 0;
  if (s.needs_syn) {
    f |= flag::kSyn;
    s.needs_syn = false;
  }
  if (s.needs_ack) {
    f |= flag::kAck;
    s.needs_ack = false;
    if (s.state == StreamState::kSynReceived) s.state = StreamState::kEstablished;
  }
  return f;
}

// Tops the window up to the maximum, but only once at least half of it can be granted, to spare
// small updates. With a maximum of 256, 40 buffered, 20 lent and 60 of window left, 120 are held
// and 136 are granted; with 150 held, the 106 free would wait. Pending flags send the frame
// regardless, even with a delta of 0.
void SessionCore::send_window_update(Stream& s, std::uint32_t id, std::uint16_t extra_flags) {
  const std::uint16_t flags = take_send_flags(s) | extra_flags;
  const std::uint32_t max = cfg_.max_stream_window;
  // Bytes of a frame whose payload is still arriving are already off the
  // window but not yet in the buffer: they are held too.
  const std::uint64_t arriving =
      (payload_left_ > 0 && payload_keep_ && payload_stream_ == id) ? payload_left_ : 0;
  const std::uint64_t held = std::uint64_t{s.buf.size()} + s.recv_window + arriving + s.lent;
  const std::uint32_t delta = held >= max ? 0 : static_cast<std::uint32_t>(max - held);
  if (delta < max / 2 && flags == 0) return;
  s.recv_window += delta;
  queue_control(make_header(FrameType::kWindowUpdate, flags, id, delta));
}

void SessionCore::set_deadline(Stream& s, std::uint32_t id, std::optional<TimePoint> at) {
  // The set is keyed by time and id, so the old entry has to go while the old time is still known.
  if (s.deadline) deadlines_.erase({*s.deadline, id});
  s.deadline = at;
  if (at) deadlines_.insert({*at, id});
}

void SessionCore::forget_if_done(std::uint32_t id) {
  Stream* s = find(id);
  if (s == nullptr) return;
  const bool done = s->state == StreamState::kClosed || s->state == StreamState::kReset;
  // A finished stream that was accepted and not released stays, as its owner still has to read the
  // rest or learn the error. One still in the backlog has no owner, so it vanishes and accept()
  // never returns it.
  if (!done || !(s->released || s->in_backlog)) return;
  if (s->in_backlog) backlog_.erase(std::find(backlog_.begin(), backlog_.end(), id));
  settle_open(*s);
  set_deadline(*s, id, std::nullopt);
  forget(id);
}

void SessionCore::forget(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (it->second.closing) closing_.erase({it->second.closing_order, id});
  // Frames of the stream still in `data_out_` own their bytes and go out all the same; dequeued()
  // copes with the missing record.
  streams_.erase(it);
}

// A stream we closed and let go of lives on until the peer's FIN (or the
// close timeout): nobody reads it any more, so their number is capped, and
// past the cap the one let go longest ago is reset (RST), which forgets it.
void SessionCore::track_closing(Stream& s, std::uint32_t id) {
  if (s.closing || !s.released || s.state != StreamState::kLocalClose) return;
  s.closing = true;
  s.closing_order = next_closing_order_++;
  closing_.insert({s.closing_order, id});
  while (closing_.size() > cfg_.max_closing_streams) {
    // A copy, since reset_stream() removes the entry from the set. With a cap of 2, the third
    // stream to get here resets the first. The victim may be `s` itself if the cap is 0, so `s` is
    // not used after this.
    const auto oldest = *closing_.begin();
    reset_stream(oldest.second);
    // Reset forgets a released stream; should it not, it leaves the count anyway.
    if (closing_.erase(oldest) > 0) {
      if (Stream* o = find(oldest.second)) o->closing = false;
    }
  }
}

void SessionCore::settle_open(Stream& s) {
  // ACK, FIN, RST and local resets can all get here for one stream; the flag makes sure its slot
  // is given back only once.
  if (s.awaiting_ack) {
    s.awaiting_ack = false;
    --unacked_opens_;
  }
}

// A queued FIN goes as well, since it travels in the same queue. The gaps this leaves in the
// sequence numbers do no harm: `last_seq` is worked out from the frames that remain.
void SessionCore::drop_data_frames(std::uint32_t id) {
  std::uint32_t dropped = 0;
  std::erase_if(data_out_, [id, &dropped](const OutFrame& f) {
    if (f.stream_id != id) return false;
    dropped += f.payload();
    return true;
  });
  if (dropped > 0) dequeued(id, dropped);
}

OpenResult SessionCore::open(TimePoint now) {
  if (ended()) return {0, 0, error_};
  if (remote_go_away_) return {0, 0, Errc::kRemoteGoAway};
  // The id is checked before the cast to 32 bits. A client's last id is 4294967295; the next would
  // be 4294967297, which is refused rather than wrapped round to 1.
  if (unacked_opens_ >= cfg_.accept_backlog ||
      next_id_ > std::numeric_limits<std::uint32_t>::max()) {
    return {0, 0, Errc::kStreamsExhausted};
  }
  const auto id = static_cast<std::uint32_t>(next_id_);
  next_id_ += 2;
  Stream s{};
  s.state = StreamState::kSynSent;
  s.recv_window = cfg_.max_stream_window;
  s.send_window = cfg_.max_stream_window;
  s.needs_syn = true;
  s.awaiting_ack = true;
  Stream& ref = streams_.emplace(id, std::move(s)).first->second;
  ++unacked_opens_;
  set_deadline(ref, id, now + cfg_.stream_open_timeout);
  // The window is still full, so the delta is 0 and it is the SYN that makes this frame go out.
  // The result carries its sequence number, to be compared with what has been flushed.
  send_window_update(ref, id, 0);
  return {id, last_control_seq_, {}};
}

bool SessionCore::can_open() const {
  return !ended() && !remote_go_away_ && unacked_opens_ < cfg_.accept_backlog;
}

std::optional<OpenResult> SessionCore::accept() {
  while (!backlog_.empty() && !ended()) {
    const std::uint32_t id = backlog_.front();
    backlog_.pop_front();
    Stream* s = find(id);
    // Empty means either no stream waiting or a session that has ended; callers tell them apart by
    // ended().
    if (s == nullptr) continue;
    s->in_backlog = false;
    // Carries the ACK. Data that arrived while the stream waited counts as held, so it is not
    // granted a second time.
    send_window_update(*s, id, 0);
    return OpenResult{id, last_control_seq_, {}};
  }
  return std::nullopt;
}

// The order of the checks matters: a reset discards the buffer, buffered bytes come before end of
// stream, and both come before the session's error, so data received before the end can still be
// read.
ReadResult SessionCore::read(std::uint32_t id, std::span<std::uint8_t> out) {
  Stream* s = find(id);
  if (s == nullptr) return {0, Errc::kStreamClosed};
  if (s->state == StreamState::kReset) return {0, Errc::kStreamReset};
  if (s->buf.size() > 0) {
    const std::size_t n = s->buf.read(out, recv_pool_);
    // After the peer's FIN nothing more comes: no window to grant.
    if (!ended() && (s->state == StreamState::kEstablished ||
                     s->state == StreamState::kLocalClose || s->state == StreamState::kSynSent)) {
      send_window_update(*s, id, 0);
    }
    return {n, {}};
  }
  if (s->state == StreamState::kRemoteClose || s->state == StreamState::kClosed) {
    return {0, Errc::kEof};
  }
  if (ended()) return {0, error_};
  return {0, Errc::kWouldBlock};
}

ReadResult SessionCore::take(std::uint32_t id, Bytes& out) {
  Stream* s = find(id);
  // With nothing buffered, read() with an empty span is used just to pick the right error.
  if (s == nullptr || s->buf.size() == 0) return read(id, {});
  const std::size_t n = s->buf.take(out, recv_pool_);
  // No window is granted here: the bytes merely move from buffered to lent, and both count as held
  // until give_back().
  s->lent += n;
  return {n, {}};
}

void SessionCore::give_back(std::uint32_t id, Bytes&& bytes) {
  // The size is taken before the buffer is moved away, and it is what ends the loan, so the chunk
  // must come back with its size unchanged. The storage returns to the pool even if the stream is
  // gone.
  const std::size_t n = bytes.size();
  recv_pool_.give(std::move(bytes));
  Stream* s = find(id);
  if (s == nullptr || n == 0) return;
  s->lent -= std::min<std::uint64_t>(s->lent, n);
  // After the peer's FIN nothing more comes: no window to grant.
  if (!ended() && (s->state == StreamState::kEstablished || s->state == StreamState::kLocalClose ||
                   s->state == StreamState::kSynSent)) {
    send_window_update(*s, id, 0);
  }
}

// kSynSent and kRemoteClose count as writable: data may follow our SYN before the ACK arrives, and
// the peer closing its half does not close ours.
std::error_code SessionCore::check_writable(const Stream* s) const {
  if (ended()) return error_;
  if (s == nullptr) return Errc::kStreamClosed;
  switch (s->state) {
    case StreamState::kReset:
      return s->write_timed_out ? Errc::kWriteTimeout : Errc::kStreamReset;
    case StreamState::kLocalClose:
    case StreamState::kClosed:
      return Errc::kStreamClosed;
    default:
      return {};
  }
}

// `frame` must start with kHeaderSize spare bytes followed by `n` bytes of payload; the header is
// written in place, so the payload is not copied. `n` must not exceed the send window, which is
// reduced without a check.
void SessionCore::queue_data(Stream& s, std::uint32_t id, Bytes&& frame, std::uint32_t n,
                             TimePoint now) {
  encode(make_header(FrameType::kData, take_send_flags(s), id, n),
         std::span<std::uint8_t, kHeaderSize>(frame.data(), kHeaderSize));
  OutFrame f;
  f.bytes = std::move(frame);
  f.seq = next_seq_++;
  f.stream_id = id;
  f.queued = now;
  data_out_.push_back(std::move(f));
  s.send_window -= n;
  s.queued += n;
  queued_bytes_ += n;
}

WriteResult SessionCore::write(std::uint32_t id, std::span<const std::uint8_t> data,
                               TimePoint now) {
  Stream* s = find(id);
  if (auto ec = check_writable(s)) return {0, 0, ec};
  // Nothing to send: the sequence number returned is one already flushed, so a caller waiting for
  // it is done at once.
  if (data.empty()) return {0, flushed_seq_, {}};
  // The window is tested first, so a stream held up by its peer is not put on the list of those
  // waiting for queue space.
  if (s->send_window == 0 || !may_queue(*s, id)) return {0, 0, Errc::kWouldBlock};
  // Queues one frame at most and reports how much it took: 300 bytes with 200 of window and a
  // maximum of 256 give 200, and the caller comes back for the rest.
  const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      {data.size(), s->send_window, std::uint64_t{cfg_.max_stream_window}}));
  Bytes frame = frame_pool_.take(kHeaderSize + n);
  frame.resize(kHeaderSize);
  append(frame, data.first(n));
  queue_data(*s, id, std::move(frame), n, now);
  return {n, next_seq_ - 1, {}};
}

// No error and 0 bytes means wait for a wakeup. A positive answer holds only until the next write
// on this stream or the next one that fills the queue.
std::pair<std::error_code, std::size_t> SessionCore::room(std::uint32_t id) {
  Stream* s = find(id);
  if (auto ec = check_writable(s)) return {ec, 0};
  if (s->send_window == 0 || !may_queue(*s, id)) return {{}, 0};
  return {
      {},
      static_cast<std::size_t>(std::min<std::uint64_t>(s->send_window, cfg_.max_stream_window))};
}

Bytes SessionCore::frame_buffer(std::size_t payload) {
  Bytes b = frame_pool_.take(kHeaderSize + payload);
  b.resize(kHeaderSize + payload);
  return b;
}

WriteResult SessionCore::write_frame(std::uint32_t id, Bytes& frame, TimePoint now) {
  Stream* s = find(id);
  if (auto ec = check_writable(s)) return {0, 0, ec};
  if (frame.size() <= kHeaderSize) return {0, flushed_seq_, {}};
  const std::size_t payload = frame.size() - kHeaderSize;
  // All or nothing, unlike write(): on kWouldBlock the frame is left as it was and can be tried
  // again.
  if (payload > s->send_window || payload > cfg_.max_stream_window || !may_queue(*s, id)) {
    return {0, 0, Errc::kWouldBlock};
  }
  const auto n = static_cast<std::uint32_t>(payload);
  queue_data(*s, id, std::move(frame), n, now);
  frame = {};
  return {n, next_seq_ - 1, {}};
}

void SessionCore::close_stream(std::uint32_t id, TimePoint now) {
  Stream* s = find(id);
  if (s == nullptr) return;
  switch (s->state) {
    case StreamState::kSynSent:
    case StreamState::kSynReceived:
    case StreamState::kEstablished:
      s->state = StreamState::kLocalClose;
      // Replaces the open deadline of a stream that was never acknowledged, so its expiry resets
      // this stream instead of ending the session with kOpenTimeout.
      set_deadline(*s, id, now + cfg_.stream_close_timeout);
      break;
    case StreamState::kRemoteClose:
      s->state = StreamState::kClosed;
      set_deadline(*s, id, std::nullopt);
      break;
    case StreamState::kLocalClose:
    case StreamState::kClosed:
    case StreamState::kReset:
      return;
  }
  wake(*s, id);
  if (!ended()) {
    // FIN travels with the data frames so that it never overtakes them.
    const std::uint16_t flags = take_send_flags(*s) | flag::kFin;
    OutFrame f;
    f.bytes.resize(kHeaderSize);
    encode(make_header(FrameType::kWindowUpdate, flags, id, 0),
           std::span<std::uint8_t, kHeaderSize>(f.bytes.data(), kHeaderSize));
    f.seq = next_seq_++;
    f.stream_id = id;
    f.queued = now;
    data_out_.push_back(std::move(f));
  }
  forget_if_done(id);
}

void SessionCore::reset_stream(std::uint32_t id) {
  Stream* s = find(id);
  // With both halves closed there is nothing left to abort, so no RST is sent; the record is only
  // dropped if its owner is gone.
  if (s == nullptr || s->state == StreamState::kReset || s->state == StreamState::kClosed) {
    if (s != nullptr) forget_if_done(id);
    return;
  }
  settle_open(*s);
  s->state = StreamState::kReset;
  s->buf.clear(recv_pool_);
  set_deadline(*s, id, std::nullopt);
  // The RST is a control frame and overtakes queued data, so the stream's data must go first or it
  // would follow the RST.
  drop_data_frames(id);
  if (!ended()) queue_control(make_header(FrameType::kWindowUpdate, flag::kRst, id, 0));
  wake(*s, id);
  forget_if_done(id);
}

void SessionCore::release(std::uint32_t id, TimePoint now) {
  Stream* s = find(id);
  if (s == nullptr) return;
  // Set before close_stream(), whose forget_if_done() can then drop the record at once; `s` must
  // not be used after that call.
  s->released = true;
  s->buf.clear(recv_pool_);
  if (ended()) {
    settle_open(*s);
    set_deadline(*s, id, std::nullopt);
    forget(id);
    return;
  }
  close_stream(id, now);
  // Needed for streams already closed or reset, where close_stream() returns before its own check.
  forget_if_done(id);
  if (Stream* left = find(id)) track_closing(*left, id);
}

// Empty once the stream is forgotten, which can be right after its release; the three queries
// below answer 0 then.
std::optional<StreamState> SessionCore::state(std::uint32_t id) const {
  const Stream* s = find(id);
  if (s == nullptr) return std::nullopt;
  return s->state;
}

std::size_t SessionCore::buffered(std::uint32_t id) const {
  const Stream* s = find(id);
  return s == nullptr ? 0 : s->buf.size();
}

std::uint32_t SessionCore::send_window(std::uint32_t id) const {
  const Stream* s = find(id);
  return s == nullptr ? 0 : static_cast<std::uint32_t>(s->send_window);
}

std::uint32_t SessionCore::recv_window(std::uint32_t id) const {
  const Stream* s = find(id);
  return s == nullptr ? 0 : s->recv_window;
}

}  // namespace brisel::mux
