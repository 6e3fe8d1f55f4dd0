/*
 * Drives the multiplexer's core over a byte stream with coroutines. The reader feeds arriving
 * bytes to core_, the writer sends what core_ has queued, and the ticker serves its deadlines,
 * while Stream methods act on the same core_ directly. pump() carries the effects of such changes
 * to sleeping coroutines by cancelling the timers they wait on. Sleepers check their condition
 * again in a loop, so a needless wakeup does no harm. Nothing here takes a lock, so calls on a
 * session and its streams must not run at the same time.
 */
#include "mux/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>
#include <vector>

#include "util/sizes.hpp"

namespace brisel::mux {
using Timer = asio::steady_timer;

// The writer hands the byte stream at most sizes::kWriteBatch data bytes
// at once, so that control frames (ping answers, window updates) never wait
// long behind bulk.

struct Session::Waiters {
  explicit Waiters(const asio::any_io_executor& ex) : read(ex), write(ex) {}
  // Both timers serve as condition variables: a wait on them ends by cancel(). Reads and writes
  // hold a reference to this object while they sleep, so a Stream must not be released or moved
  // from while one of its calls is pending.
  Timer read;
  Timer write;
  std::optional<TimePoint> read_deadline;
  std::function<void()> on_reset;  // called once when the stream is reset or the session ends
};

// The session's Asio side: one timer for each place where a coroutine can sleep, and the Waiters
// by stream ID. An entry lives from accept() or open() until Stream::release().
struct Session::Impl {
  explicit Impl(const asio::any_io_executor& ex)
      : ex(ex), writer_wake(ex), reader_wake(ex), tick(ex), accept_wake(ex), open_wake(ex) {}
  asio::any_io_executor ex;
  Timer writer_wake;
  Timer reader_wake;
  Timer tick;
  Timer accept_wake;
  Timer open_wake;
  std::optional<TimePoint> armed;  // what the ticker waits for
  std::unordered_map<std::uint32_t, std::unique_ptr<Waiters>> streams;
  std::vector<std::uint32_t> wakeups;
  bool ending = false;
  bool writer_done = false;
};

// ---- Session ----

std::shared_ptr<Session> Session::make(std::unique_ptr<ByteStream> transport, Config cfg,
                                       const Clock& clock) {
  // The session must be owned by a shared_ptr, because run(), accept() and open() call
  // shared_from_this().
  return std::shared_ptr<Session>(new Session(std::move(transport), cfg, clock));
}

// impl_ takes its executor from the member transport_, as the parameter has been moved from by
// then. This relies on transport_ being declared before impl_.
Session::Session(std::unique_ptr<ByteStream> transport, Config cfg, const Clock& clock)
    : clock_(clock),
      transport_(std::move(transport)),
      core_(cfg, clock.now()),
      impl_(std::make_unique<Impl>(transport_->executor())) {}

Session::~Session() = default;

// Sleeps until t is cancelled, by a wakeup or by the alarm at `until`. The caller cannot tell
// which it was, so it must check its condition and the time again. A cancel() without a sleeper is
// lost, so the condition must be tested right before the wait, with no suspension in between.
asio::awaitable<void> Session::wait_on(Timer& t, std::optional<TimePoint> until) const {
  // The timer itself never expires: the clock's alarm cancels it at `until`.
  t.expires_at(TimePoint::max());
  Alarm alarm;
  if (until) alarm = clock_.arm(t.get_executor(), *until, [&t] { t.cancel(); });
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::any_io_executor Session::executor() const {
  return impl_->ex;
}

// Brings the sleepers up to date and must follow a change to core_ that may concern them. cancel()
// just queues the completions, so no coroutine resumes inside this function and the caller can go
// on using its state.
void Session::pump() {
  Impl& m = *impl_;
  core_.take_wakeups(m.wakeups);
  for (std::uint32_t id : m.wakeups) {
    if (auto it = m.streams.find(id); it != m.streams.end()) {
      Waiters& w = *it->second;
      w.read.cancel();
      w.write.cancel();
      if (w.on_reset && core_.state(id) == StreamState::kReset) {
        // Posted rather than called, since the callback may come back into the session while
        // pump() is still at work. exchange() empties on_reset first, so it runs once.
        asio::post(m.ex, std::exchange(w.on_reset, {}));
      }
    }
  }
  if (core_.backlog() > 0) m.accept_wake.cancel();
  if (core_.has_output()) m.writer_wake.cancel();
  // The ticker is woken only for a deadline clearly earlier than the one it
  // waits for (a quarter of the write timeout), so that queueing data does
  // not re-arm the timer for every frame; it re-arms itself when it wakes.
  if (auto next = core_.next_deadline(); next != m.armed) {
    // With a write timeout of 10 s the slack is 2.5 s. If the ticker waits for second 20, a new
    // deadline at 18 is left until it wakes at 20, while one at 17 wakes it now. A deadline that
    // appears or disappears wakes it too.
    const Duration slack = core_.config().write_timeout / 4;
    if (!next || !m.armed || *next + slack < *m.armed) m.tick.cancel();
  }
  if (core_.ended() && !m.ending) {
    // pump() is called again while the coroutines wind down; the flag lets this block run once.
    m.ending = true;
    for (auto& [id, w] : m.streams) {
      w->read.cancel();
      w->write.cancel();
      if (w->on_reset) asio::post(m.ex, std::exchange(w->on_reset, {}));
    }
    m.writer_wake.cancel();
    m.reader_wake.cancel();
    m.tick.cancel();
    m.accept_wake.cancel();
    m.open_wake.cancel();
  }
}

asio::awaitable<std::error_code> Session::run() {
  using namespace asio::experimental::awaitable_operators;
  // Keeps the session alive while the three coroutines use it. They report failures through core_
  // rather than by throwing, so && waits until all three have returned.
  auto self = shared_from_this();
  co_await (reader() && writer() && ticker());
  co_return core_.error();
}

asio::awaitable<void> Session::reader() {
  std::vector<std::uint8_t> buf(sizes::kSessionRead);
  // The transport calls this from inside read_into(), with pieces that need not lie in buf. pump()
  // then runs once per read instead of once per piece.
  const ByteStream::Take take = [this](std::span<const std::uint8_t> piece) {
    core_.feed(piece, now());
  };
  while (!core_.ended()) {
    const std::error_code ec = co_await transport_->read_into(asio::buffer(buf), take);
    if (ec) core_.on_transport_closed(ec);
    pump();
    // Beyond the high-water mark of control frames owed to the peer the
    // reader waits for the writer before it reads more; if the peer does not
    // read the answers within the write timeout, the session ends rather than
    // hold ever more of them.
    if (core_.pending_control_bytes() > sizes::kControlHighWater) {
      const TimePoint limit = now() + core_.config().write_timeout;
      // The writer cancels reader_wake after a successful write, and the backlog is then measured
      // again. The limit is fixed before the loop, so partial progress does not extend it.
      while (core_.pending_control_bytes() > sizes::kControlHighWater && !core_.ended()) {
        if (now() >= limit) {
          core_.close(Errc::kPeerNotReading);
          pump();
          break;
        }
        co_await wait_on(impl_->reader_wake, limit);
      }
    }
  }
}

asio::awaitable<void> Session::writer() {
  Impl& m = *impl_;
  OutputBatch batch;
  std::vector<asio::mutable_buffer> bufs;
  for (;;) {
    if (core_.has_output()) {
      core_.take_output(batch, sizes::kWriteBatch);
      bufs.clear();
      // Control bytes go ahead of the data frames. bufs points into batch, so batch may be
      // recycled only after write() has returned, and last_seq is saved before that.
      if (!batch.control.empty()) bufs.emplace_back(asio::buffer(batch.control));
      for (auto& f : batch.data) bufs.emplace_back(asio::buffer(f.bytes));
      IoResult r = co_await transport_->write(bufs);
      const std::uint64_t written = batch.last_seq;
      core_.recycle(batch);
      if (r.ec) {
        core_.on_transport_closed(r.ec);
        pump();
        break;
      }
      // The number is reported before the wakeups, because accept() and open() compare
      // flushed_seq() with their own and the reader measures its backlog again.
      core_.on_flushed(written);
      m.reader_wake.cancel();
      m.accept_wake.cancel();
      m.open_wake.cancel();
      pump();
      continue;
    }
    // Tested after has_output(), so that frames still queued when the session ends are sent first.
    if (core_.ended()) break;
    co_await wait_on(m.writer_wake, std::nullopt);
  }
  // Tells the ticker that the last frames are dealt with, so it returns without aborting the byte
  // stream during shutdown().
  m.writer_done = true;
  m.tick.cancel();
  // Whatever had to go out (a go away) is out, or cannot go: end the byte
  // stream so that the reader ends too.
  co_await transport_->shutdown();
  transport_->abort();
}

asio::awaitable<void> Session::ticker() {
  Impl& m = *impl_;
  while (!core_.ended()) {
    // pump() compares new deadlines with this value, so it must be what the wait below really
    // uses. The ticker may wake early, which is why on_tick() gets the current time and the
    // deadline is fetched anew.
    m.armed = core_.next_deadline();
    co_await wait_on(m.tick, m.armed);
    core_.on_tick(now());
    pump();
  }
  // The writer gets the write timeout to send its last frames; a byte stream
  // that takes them no longer is dropped.
  const TimePoint limit = now() + core_.config().write_timeout;
  while (!m.writer_done && now() < limit) co_await wait_on(m.tick, limit);
  // Makes a write that is stuck give up, so that writer() and with it run() can finish.
  if (!m.writer_done) transport_->abort();
}

// Returns at once; run() completes later, after the writer has had its chance to send the last
// frames.
void Session::close() {
  core_.close(Errc::kSessionClosed);
  pump();
}

void Session::ping() {
  core_.ping(now());
  pump();
}

// Waits first for a stream in the backlog, without a time limit, and then until the output up to
// r->seq has been written. If r->seq is 7 and 5 is flushed, it sleeps until the writer reports 7
// or more. On an early return the local Stream is destroyed, which releases it in the core.
asio::awaitable<std::pair<std::error_code, Stream>> Session::accept() {
  auto self = shared_from_this();
  Impl& m = *impl_;
  for (;;) {
    if (core_.ended()) co_return std::pair{core_.error(), Stream{}};
    if (auto r = core_.accept()) {
      m.streams.emplace(r->id, std::make_unique<Waiters>(m.ex));
      Stream stream(self, r->id);
      pump();
      const TimePoint limit = now() + core_.config().write_timeout;
      while (core_.flushed_seq() < r->seq) {
        if (core_.ended()) co_return std::pair{core_.error(), Stream{}};
        if (now() >= limit) {
          // A timeout here ends the whole session, whereas open() resets just its own stream.
          core_.close(Errc::kWriteTimeout);
          pump();
          co_return std::pair{std::error_code(Errc::kWriteTimeout), Stream{}};
        }
        co_await wait_on(m.accept_wake, limit);
      }
      co_return std::pair{std::error_code{}, std::move(stream)};
    }
    co_await wait_on(m.accept_wake, std::nullopt);
  }
}

asio::awaitable<std::pair<std::error_code, Stream>> Session::open() {
  auto self = shared_from_this();
  Impl& m = *impl_;
  for (;;) {
    if (core_.ended()) co_return std::pair{core_.error(), Stream{}};
    if (!core_.can_open()) {
      co_await wait_on(m.open_wake, std::nullopt);
      continue;
    }
    // The write timeout counts from here; the wait for can_open() above has no limit.
    OpenResult r = core_.open(now());
    if (r.ec) co_return std::pair{r.ec, Stream{}};
    m.streams.emplace(r.id, std::make_unique<Waiters>(m.ex));
    Stream stream(self, r.id);
    pump();
    const TimePoint limit = now() + core_.config().write_timeout;
    while (core_.flushed_seq() < r.seq) {
      if (core_.ended()) co_return std::pair{core_.error(), Stream{}};
      if (now() >= limit) {
        stream.reset();
        co_return std::pair{std::error_code(Errc::kWriteTimeout), Stream{}};
      }
      co_await wait_on(m.open_wake, limit);
    }
    co_return std::pair{std::error_code{}, std::move(stream)};
  }
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<Session> session, std::uint32_t id)
    : session_(std::move(session)), id_(id) {}

// Leaves the source without a session, so its destructor releases nothing and its calls fail with
// kStreamClosed or do nothing.
Stream::Stream(Stream&& other) noexcept
    : session_(std::move(other.session_)), id_(std::exchange(other.id_, 0)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    // The stream held so far must go first, or its core state and Waiters would stay behind under
    // an ID that nobody holds.
    release();
    session_ = std::move(other.session_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Stream::~Stream() {
  release();
}

void Stream::release() {
  if (!session_) return;
  // The local keeps the session alive through pump() even if this was the last reference, and the
  // empty session_ makes a second release() do nothing. Once the entry is erased pump() no longer
  // finds it, so an on_reset not yet posted is dropped.
  auto session = std::move(session_);
  session->core_.release(id_, session->now());
  session->impl_->streams.erase(id_);
  session->pump();
}

asio::awaitable<IoResult> Stream::read_some(asio::mutable_buffer buf) {
  if (!session_) co_return IoResult{Errc::kStreamClosed, 0};
  Session& s = *session_;
  Session::Waiters& w = *s.impl_->streams.at(id_);
  auto out = std::span<std::uint8_t>(static_cast<std::uint8_t*>(buf.data()), buf.size());
  for (;;) {
    // The core is asked before the deadline is checked, so bytes already at hand are returned even
    // when the deadline has passed.
    ReadResult r = s.core_.read(id_, out);
    if (r.ec != Errc::kWouldBlock) {
      s.pump();
      co_return IoResult{r.ec, r.n};
    }
    if (w.read_deadline && s.now() >= *w.read_deadline) co_return IoResult{Errc::kTimeout, 0};
    co_await s.wait_on(w.read, w.read_deadline);
  }
}

asio::awaitable<IoResult> Stream::write(asio::const_buffer buf) {
  if (!session_) co_return IoResult{Errc::kStreamClosed, 0};
  Session& s = *session_;
  Session::Waiters& w = *s.impl_->streams.at(id_);
  auto data =
      std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buf.data()), buf.size());
  // Frames are queued up to the peer's window and the call returns; the core
  // resets the stream if they do not reach the byte stream within the write
  // timeout, and the next write reports it.
  std::size_t done = 0;
  // If the core takes 60 of 100 bytes, done is 60 and the next round offers the other 40. On an
  // error, done counts the bytes queued, which need not have reached the peer. An empty buffer
  // succeeds without asking the core.
  while (done < data.size()) {
    WriteResult r = s.core_.write(id_, data.subspan(done), s.now());
    if (r.ec == Errc::kWouldBlock) {
      co_await s.wait_on(w.write, std::nullopt);
      continue;
    }
    if (r.ec) co_return IoResult{r.ec, done};
    done += r.n;
    s.pump();
  }
  co_return IoResult{{}, done};
}

asio::awaitable<std::error_code> Stream::read_chunk(Bytes& chunk) {
  // The previous chunk goes back to the core before the next is taken, so its contents are gone
  // once this is called. The assignment below gives the moved-from object a known empty state.
  give_back(std::move(chunk));
  chunk = {};
  if (!session_) co_return Errc::kStreamClosed;
  Session& s = *session_;
  Session::Waiters& w = *s.impl_->streams.at(id_);
  for (;;) {
    ReadResult r = s.core_.take(id_, chunk);
    if (r.ec != Errc::kWouldBlock) co_return r.ec;
    if (w.read_deadline && s.now() >= *w.read_deadline) co_return Errc::kTimeout;
    co_await s.wait_on(w.read, w.read_deadline);
  }
}

void Stream::give_back(Bytes&& chunk) {
  // Capacity and not size decides: an emptied buffer still has storage to return, a fresh one has
  // none.
  if (!session_ || chunk.capacity() == 0) return;
  session_->core_.give_back(id_, std::move(chunk));
  session_->pump();
}

asio::awaitable<std::pair<std::error_code, std::size_t>> Stream::writable() {
  if (!session_) co_return std::pair{std::error_code(Errc::kStreamClosed), std::size_t{0}};
  Session& s = *session_;
  Session::Waiters& w = *s.impl_->streams.at(id_);
  for (;;) {
    const auto [ec, room] = s.core_.room(id_);
    if (ec) co_return std::pair{ec, std::size_t{0}};
    // The room is a snapshot, not a reservation. Another write may use it up before write_frame(),
    // which does not wait, so its result must still be checked.
    if (room > 0) co_return std::pair{std::error_code{}, room};
    co_await s.wait_on(w.write, std::nullopt);
  }
}

Bytes Stream::frame_buffer(std::size_t payload) {
  // Without a session the buffer still has the usual size, 1012 bytes for a payload of 1000, so
  // the caller can fill it and learn of the closed stream from write_frame().
  if (!session_) return Bytes(kHeaderSize + payload);
  return session_->core_.frame_buffer(payload);
}

void Stream::recycle(Bytes&& frame) {
  if (session_) session_->core_.recycle(std::move(frame));
}

// Does not suspend: when the core cannot take the frame, kWouldBlock comes back as the error, and
// writable() is the call that waits.
IoResult Stream::write_frame(Bytes& frame) {
  if (!session_) return IoResult{Errc::kStreamClosed, 0};
  const WriteResult r = session_->core_.write_frame(id_, frame, session_->now());
  if (!r.ec) session_->pump();
  return IoResult{r.ec, r.n};
}

void Stream::close() {
  // Unlike release(), this keeps the session and the Waiters entry, so the stream can still be
  // read.
  if (!session_) return;
  session_->core_.close_stream(id_, session_->now());
  session_->pump();
}

void Stream::reset() {
  if (!session_) return;
  session_->core_.reset_stream(id_);
  session_->pump();
}

void Stream::on_reset(std::function<void()> fn) {
  if (!session_) return;
  Session& s = *session_;
  // After the reset or the end of the session pump() may not look at this stream again, so a
  // callback set too late is posted here. Before that, a new one replaces the old.
  if (s.core_.ended() || s.core_.state(id_) == StreamState::kReset) {
    if (fn) asio::post(s.impl_->ex, std::move(fn));
    return;
  }
  s.impl_->streams.at(id_)->on_reset = std::move(fn);
}

void Stream::set_read_deadline(std::optional<TimePoint> at) {
  if (!session_) return;
  auto& w = *session_->impl_->streams.at(id_);
  w.read_deadline = at;
  // Wakes a read that sleeps under the old deadline, so that its loop waits again with the new
  // one; nullopt lifts the limit.
  w.read.cancel();
}

}  // namespace brisel::mux
