// The multiplexer's core, driven directly: no sockets, no waiting; time is a
// value the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <vector>

#include "mux/session_core.hpp"

namespace brisel::mux {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame(FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
            const Bytes& payload = {}) {
  Bytes b(kHeaderSize + payload.size());
  encode(make_header(t, flags, id, length), std::span<std::uint8_t, kHeaderSize>(b.data(), 12));
  std::copy(payload.begin(), payload.end(), b.begin() + kHeaderSize);
  return b;
}

std::vector<Header> headers_of(const Bytes& out) {
  std::vector<Header> hs;
  std::size_t at = 0;
  while (at + kHeaderSize <= out.size()) {
    Header h = decode(std::span<const std::uint8_t, kHeaderSize>(out.data() + at, kHeaderSize));
    hs.push_back(h);
    at += kHeaderSize + (h.frame_type() == FrameType::kData ? h.length : 0);
  }
  return hs;
}

Bytes drain(SessionCore& c) {
  OutputBatch b;
  Bytes out;
  while (c.has_output()) {
    c.take_output(b, SIZE_MAX);
    out.insert(out.end(), b.control.begin(), b.control.end());
    for (auto& f : b.data) out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    c.on_flushed(b.last_seq);
    c.recycle(b);
  }
  return out;
}

constexpr std::uint32_t kWindow = 256 * 1024;

struct Fixture : ::testing::Test {
  TimePoint t0{};
  Config cfg(Role r) {
    Config c = Config::with(r, Timing{});
    c.keepalive = false;
    return c;
  }
  SessionCore server{cfg(Role::kServer), t0};
  SessionCore client{cfg(Role::kClient), t0};

  // Carries everything each side has to send to the other until both are quiet.
  void exchange() {
    for (int i = 0; i < 100 && (client.has_output() || server.has_output()); ++i) {
      Bytes a = drain(client);
      server.feed(a, t0);
      Bytes b = drain(server);
      client.feed(b, t0);
    }
  }
  std::vector<Header> server_sends() { return headers_of(drain(server)); }
  void to_server(const Bytes& b) { EXPECT_EQ(server.feed(b, t0), b.size()); }
};

Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

TEST_F(Fixture, OpenAcceptAndMoveDataBothWays) {
  OpenResult o = client.open(t0);
  ASSERT_FALSE(o.ec);
  EXPECT_EQ(o.id, 1u);
  exchange();
  EXPECT_EQ(client.state(1), StreamState::kSynSent);
  auto a = server.accept();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, 1u);
  exchange();
  EXPECT_EQ(client.state(1), StreamState::kEstablished);
  EXPECT_EQ(server.state(1), StreamState::kEstablished);

  Bytes msg = pattern(1000);
  ASSERT_EQ(client.write(1, msg, t0).n, 1000u);
  ASSERT_EQ(server.write(1, msg, t0).n, 1000u);
  exchange();
  Bytes got(2000);
  ReadResult r = server.read(1, got);
  EXPECT_EQ(r.n, 1000u);
  EXPECT_TRUE(std::equal(msg.begin(), msg.end(), got.begin()));
  EXPECT_EQ(client.read(1, got).n, 1000u);
  EXPECT_EQ(server.read(1, got).ec, Errc::kWouldBlock);
}

TEST_F(Fixture, AcceptSendsAckOnWindowUpdateWithLengthZero) {
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
  EXPECT_TRUE(server_sends().empty());  // nothing until accepted
  ASSERT_TRUE(server.accept());
  auto hs = server_sends();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0], make_header(FrameType::kWindowUpdate, flag::kAck, 1, 0));
}

TEST_F(Fixture, SynOnDataFrameCarriesPayloadAndWindowDelta) {
  to_server(frame(FrameType::kData, flag::kSyn, 3, 5, {'h', 'e', 'l', 'l', 'o'}));
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 5, 1000));
  ASSERT_EQ(server.accept()->id, 3u);
  ASSERT_EQ(server.accept()->id, 5u);
  Bytes got(16);
  EXPECT_EQ(server.read(3, got).n, 5u);
  EXPECT_EQ(server.send_window(5), kWindow + 1000);
}

TEST_F(Fixture, ReceiveWindowRefillsOnceHalfCanBeGranted) {
  client.open(t0);
  exchange();
  server.accept();
  exchange();
  // The client may send exactly one window's worth, then must wait.
  Bytes big = pattern(kWindow + 10);
  WriteResult w = client.write(1, big, t0);
  EXPECT_EQ(w.n, kWindow);
  EXPECT_EQ(client.write(1, big, t0).ec, Errc::kWouldBlock);
  exchange();
  EXPECT_EQ(server.recv_window(1), 0u);
  EXPECT_EQ(server.buffered(1), kWindow);

  // Reading less than half grants nothing; crossing half sends one update.
  Bytes buf(kWindow / 2 - 1);
  server.read(1, buf);
  EXPECT_TRUE(server_sends().empty());
  Bytes one(1);
  server.read(1, one);
  auto hs = server_sends();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0], make_header(FrameType::kWindowUpdate, 0, 1, kWindow / 2));
  EXPECT_EQ(server.recv_window(1), kWindow / 2);
  client.feed(frame(FrameType::kWindowUpdate, 0, 1, kWindow / 2), t0);
  EXPECT_EQ(client.send_window(1), kWindow / 2);
}

TEST_F(Fixture, ReadingWhileAFrameIsStillArrivingGrantsNoExtraWindow) {
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
  server.accept();
  drain(server);
  // One frame of the whole window, of which only the first 100 bytes are in.
  Bytes f = frame(FrameType::kData, 0, 1, kWindow, pattern(kWindow));
  server.feed(std::span<const std::uint8_t>(f.data(), kHeaderSize + 100), t0);
  Bytes one(1);
  EXPECT_EQ(server.read(1, one).n, 1u);
  EXPECT_TRUE(server_sends().empty());  // 1 byte consumed: nothing to grant
  server.feed(std::span<const std::uint8_t>(f.data() + kHeaderSize + 100, kWindow - 100), t0);
  EXPECT_EQ(server.buffered(1), kWindow - 1);
}

TEST_F(Fixture, WindowsNeverGrowBeyondTheMaximum) {
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
  server.accept();
  drain(server);
  // The peer sends half a window; we read it all: the grant is exactly what
  // was consumed, never more.
  to_server(frame(FrameType::kData, 0, 1, 200000, pattern(200000)));
  Bytes buf(kWindow);
  EXPECT_EQ(server.read(1, buf).n, 200000u);
  auto hs = server_sends();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].length, 200000u);
  EXPECT_EQ(server.recv_window(1), kWindow);
}

TEST_F(Fixture, TakenBytesHoldTheWindowUntilGivenBack) {
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
  server.accept();
  drain(server);
  const Bytes sent = pattern(200000);
  to_server(frame(FrameType::kData, 0, 1, 200000, sent));
  // Everything buffered is handed over as it arrived, and grants nothing yet:
  // the stream still holds those bytes.
  mux::Bytes chunk;
  ReadResult r = server.take(1, chunk);
  ASSERT_FALSE(r.ec);
  ASSERT_EQ(r.n, 200000u);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), chunk.begin(), chunk.end()));
  EXPECT_EQ(server.buffered(1), 0u);
  EXPECT_TRUE(server_sends().empty());
  EXPECT_EQ(server.take(1, chunk).ec, Errc::kWouldBlock);
  // The peer may not send beyond what is lent plus the remaining window.
  to_server(frame(FrameType::kData, 0, 1, kWindow - 200000, pattern(kWindow - 200000)));
  EXPECT_EQ(server.recv_window(1), 0u);
  // Giving it back grants it.
  server.give_back(1, std::move(chunk));
  auto hs = server_sends();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0], make_header(FrameType::kWindowUpdate, 0, 1, 200000));
  // Bytes behind a partial read are copied out; the read part was granted.
  Bytes some(1000);
  EXPECT_EQ(server.read(1, some).n, 1000u);
  r = server.take(1, chunk);
  EXPECT_EQ(r.n, kWindow - 200000 - 1000);
}

TEST_F(Fixture, FilledFramesGoOutAsWrittenWithinTheWindow) {
  client.open(t0);
  exchange();
  server.accept();
  exchange();
  const Bytes payload = pattern(5000);
  mux::Bytes f = client.frame_buffer(payload.size());
  ASSERT_EQ(f.size(), kHeaderSize + payload.size());
  std::copy(payload.begin(), payload.end(), f.begin() + kHeaderSize);
  WriteResult w = client.write_frame(1, f, t0);
  ASSERT_FALSE(w.ec);
  EXPECT_EQ(w.n, payload.size());
  EXPECT_EQ(client.send_window(1), kWindow - payload.size());
  exchange();
  Bytes got(payload.size());
  EXPECT_EQ(server.read(1, got).n, payload.size());
  EXPECT_EQ(got, payload);
  // A frame beyond the send window is refused and left as it was.
  mux::Bytes big = client.frame_buffer(kWindow);
  EXPECT_EQ(client.write_frame(1, big, t0).ec, Errc::kWouldBlock);
  EXPECT_EQ(big.size(), kHeaderSize + kWindow);
  client.reset_stream(1);
  EXPECT_EQ(client.write_frame(1, big, t0).ec, Errc::kStreamReset);
}

TEST_F(Fixture, ReceiveBufferIsReleasedWhenDrained) {
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
  server.accept();
  to_server(frame(FrameType::kData, 0, 1, 100000, pattern(100000)));
  Bytes buf(kWindow);
  server.read(1, buf);
  EXPECT_EQ(server.buffered(1), 0u);
  // The whole buffer is gone, not merely empty (an idle stream holds nothing).
  to_server(frame(FrameType::kData, 0, 1, 10, pattern(10)));
  server.read(1, buf);
  EXPECT_EQ(server.buffered(1), 0u);
}

// Busy streams reuse the session's buffers instead of returning memory to the
// system and faulting it back in for every frame; an idle session keeps little.
TEST(MuxBufferPool, KeepsWhatBusyStreamsUseAndShrinksWhenIdle) {
  constexpr std::size_t kMin = 1 << 20;
  BufferPool pool(kMin);
  std::vector<mux::Bytes> held;
  for (int i = 0; i < 16; ++i) held.push_back(pool.take(kWindow));
  EXPECT_EQ(pool.in_use(), 16u * kWindow);
  // Half the streams hand theirs back and take again: every buffer is reused.
  std::vector<const std::uint8_t*> given;
  for (int i = 0; i < 8; ++i) {
    given.push_back(held.back().data());
    pool.give(std::move(held.back()));
    held.pop_back();
  }
  for (int i = 0; i < 8; ++i) {
    held.push_back(pool.take(kWindow));
    EXPECT_NE(std::find(given.begin(), given.end(), held.back().data()), given.end());
  }
  // A smaller request takes a larger spare rather than new memory.
  pool.give(std::move(held.back()));
  held.pop_back();
  held.push_back(pool.take(1000));
  EXPECT_GE(held.back().capacity(), kWindow);
  // All handed back at once: all kept, for the next burst.
  for (auto& b : held) pool.give(std::move(b));
  EXPECT_EQ(pool.in_use(), 0u);
  EXPECT_EQ(pool.bytes(), 16u * kWindow);
  held.clear();
  for (int i = 0; i < 16; ++i) held.push_back(pool.take(kWindow));
  EXPECT_EQ(pool.bytes(), 0u);
  for (auto& b : held) pool.give(std::move(b));
  // Idle from one settle() to the next: no more than the minimum stays.
  pool.settle();
  EXPECT_EQ(pool.bytes(), 16u * kWindow);
  pool.settle();
  EXPECT_LE(pool.bytes(), kMin);
  EXPECT_GT(pool.bytes(), 0u);
}

// One burst fills the pool; steady light traffic after it keeps what it uses,
// and the rest of the burst goes back within two ticks, not at the first
// tick that happens to find the session idle.
TEST_F(Fixture, BurstSparesGoBackUnderSteadyLightTraffic) {
  constexpr std::uint32_t kStreams = 16;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 2 * i + 1, 0));
    ASSERT_TRUE(server.accept());
  }
  const Bytes burst = pattern(kWindow);
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    to_server(frame(FrameType::kData, 0, 2 * i + 1, kWindow, burst));
  }
  Bytes got(kWindow);
  for (std::uint32_t i = 0; i < kStreams; ++i) ASSERT_EQ(server.read(2 * i + 1, got).n, kWindow);
  drain(server);
  EXPECT_GE(server.spare_bytes(), kStreams * kWindow) << "kept for the next burst";

  // Every tick apart, one stream gets a little data and it is read.
  const std::size_t keep = server.config().buffer_pool_bytes;
  TimePoint now = t0;
  auto light_traffic_then_tick = [&] {
    to_server(frame(FrameType::kData, 0, 1, 1000, pattern(1000)));
    EXPECT_EQ(server.read(1, got).n, 1000u);
    drain(server);
    now += 1s;
    server.on_tick(now);
  };
  light_traffic_then_tick();
  light_traffic_then_tick();
  EXPECT_LE(server.spare_bytes(), keep);
  EXPECT_GT(server.spare_bytes(), 0u) << "what the light traffic uses stays";
}

// A frame's payload arriving in small pieces (TLS records) lands in storage
// taken once for the frame, not grown piece by piece.
TEST_F(Fixture, FramePiecesFillStorageTakenOnce) {
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
  server.accept();
  const Bytes payload = pattern(100000);
  const Bytes f = frame(FrameType::kData, 0, 1, 100000, payload);
  to_server(Bytes(f.begin(), f.begin() + kHeaderSize + 1000));
  mux::Bytes chunk;
  ASSERT_EQ(server.take(1, chunk).n, 1000u);
  server.give_back(1, std::move(chunk));
  to_server(Bytes(f.begin() + kHeaderSize + 1000, f.begin() + kHeaderSize + 2000));
  ASSERT_EQ(server.take(1, chunk).n, 1000u);
  EXPECT_GE(chunk.capacity(), 99000u);
  const std::uint8_t* storage = chunk.data();
  server.give_back(1, std::move(chunk));
  for (std::size_t at = kHeaderSize + 2000; at < f.size(); at += 16384) {
    to_server(Bytes(f.begin() + static_cast<std::ptrdiff_t>(at),
                    f.begin() + static_cast<std::ptrdiff_t>(std::min(f.size(), at + 16384))));
  }
  ASSERT_EQ(server.take(1, chunk).n, 98000u);
  EXPECT_EQ(chunk.data(), storage);
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), payload.begin() + 2000));
}

TEST_F(Fixture, DataBeyondTheWindowEndsTheSessionWithGoAwayProtocolError) {
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
  server.accept();
  drain(server);
  // The header alone decides: the session ends before any payload is taken.
  Bytes hdr = frame(FrameType::kData, 0, 1, kWindow + 1);
  EXPECT_EQ(server.feed(hdr, t0), hdr.size());
  EXPECT_EQ(server.error(), Errc::kRecvWindowExceeded);
  auto hs = server_sends();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0], make_header(FrameType::kGoAway, 0, 0, 1));
  EXPECT_EQ(server.buffered(1), 0u);
}

TEST_F(Fixture, DataBeyondARemainingWindowCountsEarlierFrames) {
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
  server.accept();
  to_server(frame(FrameType::kData, 0, 1, kWindow - 10, pattern(kWindow - 10)));
  EXPECT_FALSE(server.ended());
  server.feed(frame(FrameType::kData, 0, 1, 11, pattern(11)), t0);
  EXPECT_EQ(server.error(), Errc::kRecvWindowExceeded);
}

TEST_F(Fixture, BacklogLimitResetsTheNextStreamAtOnce) {
  for (std::uint32_t i = 0; i < 256; ++i) {
    to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 2 * i + 1, 0));
  }
  EXPECT_EQ(server.backlog(), 256u);
  EXPECT_TRUE(server_sends().empty());
  to_server(frame(FrameType::kData, flag::kSyn, 513, 3, {1, 2, 3}));
  auto hs = server_sends();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0], make_header(FrameType::kWindowUpdate, flag::kRst, 513, 0));
  EXPECT_FALSE(server.ended());
  EXPECT_EQ(server.backlog(), 256u);
  // Accepting frees a place.
  server.accept();
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 515, 0));
  EXPECT_EQ(server.backlog(), 256u);
  EXPECT_TRUE(server.state(515));
}

TEST_F(Fixture, ProtocolViolationsEndTheSessionWithGoAwayOne) {
  struct Case {
    const char* what;
    std::vector<Bytes> frames;
    Errc expected;
  };
  const std::vector<Case> cases = {
      {"stream id in use",
       {frame(FrameType::kWindowUpdate, flag::kSyn, 1, 0),
        frame(FrameType::kWindowUpdate, flag::kSyn, 1, 0)},
       Errc::kDuplicateStream},
      {"even id from the opening side",
       {frame(FrameType::kWindowUpdate, flag::kSyn, 2, 0)},
       Errc::kWrongStreamParity},
      {"stream id zero", {frame(FrameType::kData, flag::kSyn, 0, 0)}, Errc::kWrongStreamParity},
      {"version 1", {Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}}, Errc::kInvalidVersion},
      {"type 4", {Bytes{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}}, Errc::kInvalidType},
      {"second FIN",
       {frame(FrameType::kWindowUpdate, flag::kSyn | flag::kFin, 1, 0),
        frame(FrameType::kWindowUpdate, flag::kFin, 1, 0)},
       Errc::kUnexpectedFlag},
      {"data on an unknown stream larger than any window",
       {frame(FrameType::kData, 0, 7, kWindow + 1)},
       Errc::kOversizedFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionCore s(cfg(Role::kServer), t0);
    for (const Bytes& f : c.frames) s.feed(f, t0);
    EXPECT_EQ(s.error(), c.expected);
    auto hs = headers_of(drain(s));
    ASSERT_FALSE(hs.empty());
    EXPECT_EQ(hs.back(), make_header(FrameType::kGoAway, 0, 0, 1));
  }
}

TEST_F(Fixture, GoAwayFromThePeer) {
  struct Case {
    std::uint32_t reason;
    std::error_code expected;  // empty: the session goes on
  };
  for (const Case& c : {Case{0, {}}, Case{1, Errc::kRemoteGoAwayProtocol},
                        Case{2, Errc::kRemoteGoAwayInternal}, Case{7, Errc::kRemoteGoAwayOther}}) {
    SCOPED_TRACE(c.reason);
    SessionCore s(cfg(Role::kClient), t0);
    s.feed(frame(FrameType::kGoAway, 0, 0, c.reason), t0);
    EXPECT_EQ(s.error(), c.expected);
    EXPECT_TRUE(s.remote_go_away() || s.ended());
    // We never answer a go away with one of our own.
    EXPECT_TRUE(headers_of(drain(s)).empty());
    if (!c.expected) {
      EXPECT_EQ(s.open(t0).ec, Errc::kRemoteGoAway);
    }
  }
}

TEST_F(Fixture, FinAndRstInEachState) {
  // FIN from the peer: Established -> RemoteClose (reads end after the data);
  // our FIN then closes it.
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
  server.accept();
  to_server(frame(FrameType::kData, flag::kFin, 1, 3, {7, 8, 9}));
  EXPECT_EQ(server.state(1), StreamState::kRemoteClose);
  Bytes buf(8);
  EXPECT_EQ(server.read(1, buf).n, 3u);
  EXPECT_EQ(server.read(1, buf).ec, Errc::kEof);
  EXPECT_EQ(server.write(1, buf, t0).n, 8u);  // our half is still open
  server.close_stream(1, t0);
  EXPECT_EQ(server.state(1), StreamState::kClosed);
  auto hs = server_sends();
  ASSERT_GE(hs.size(), 2u);
  EXPECT_EQ(hs.back(), make_header(FrameType::kWindowUpdate, flag::kFin, 1, 0));

  // Our FIN first: Established -> LocalClose; writes fail; peer FIN -> Closed.
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 3, 0));
  server.accept();
  server.close_stream(3, t0);
  EXPECT_EQ(server.state(3), StreamState::kLocalClose);
  EXPECT_EQ(server.write(3, buf, t0).ec, Errc::kStreamClosed);
  to_server(frame(FrameType::kData, 0, 3, 2, {1, 2}));  // the peer may still send
  EXPECT_EQ(server.read(3, buf).n, 2u);
  to_server(frame(FrameType::kWindowUpdate, flag::kFin, 3, 0));
  EXPECT_EQ(server.state(3), StreamState::kClosed);

  // FIN before accept: the stream still comes out of the backlog, with ACK.
  drain(server);
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn | flag::kFin, 5, 0));
  ASSERT_EQ(server.accept()->id, 5u);
  hs = server_sends();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_TRUE(hs[0].has(flag::kAck));
  EXPECT_EQ(server.read(5, buf).ec, Errc::kEof);

  // RST in Established, LocalClose and before accept.
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 7, 0));
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 9, 0));
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 11, 0));
  server.accept();
  server.accept();
  server.close_stream(9, t0);
  to_server(frame(FrameType::kData, flag::kRst, 7, 0));
  to_server(frame(FrameType::kWindowUpdate, flag::kRst, 9, 0));
  to_server(frame(FrameType::kWindowUpdate, flag::kRst, 11, 0));
  EXPECT_EQ(server.state(7), StreamState::kReset);
  EXPECT_EQ(server.read(7, buf).ec, Errc::kStreamReset);
  EXPECT_EQ(server.write(7, buf, t0).ec, Errc::kStreamReset);
  EXPECT_EQ(server.state(9), StreamState::kReset);
  EXPECT_FALSE(server.state(11));  // nobody owned it: forgotten
  EXPECT_EQ(server.backlog(), 0u);
  EXPECT_FALSE(server.ended());
}

TEST_F(Fixture, LocalResetDropsQueuedDataAndSendsRst) {
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
  server.accept();
  drain(server);
  server.write(1, pattern(100), t0);
  server.reset_stream(1);
  auto hs = server_sends();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0], make_header(FrameType::kWindowUpdate, flag::kRst, 1, 0));
  // Frames still in flight from the peer are dropped quietly.
  to_server(frame(FrameType::kData, 0, 1, 50, pattern(50)));
  EXPECT_FALSE(server.ended());
}

TEST_F(Fixture, FinNeverOvertakesDataOfItsStream) {
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
  server.accept();
  server.write(1, pattern(10), t0);
  server.close_stream(1, t0);
  server.ping(t0);
  auto hs = server_sends();
  ASSERT_EQ(hs.size(), 4u);
  EXPECT_EQ(hs[0].frame_type(), FrameType::kWindowUpdate);  // ACK
  EXPECT_EQ(hs[1].frame_type(), FrameType::kPing);          // control goes first
  EXPECT_EQ(hs[2].frame_type(), FrameType::kData);
  EXPECT_TRUE(hs[3].has(flag::kFin));
}

TEST_F(Fixture, DataNotTakenByTheConnectionInTimeResetsItsStream) {
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 3, 0));
  server.accept();
  server.accept();
  drain(server);
  const Duration limit = server.config().write_timeout;
  // Stream 1's frame goes out (in flight, never reported written); stream 3's
  // frame is still queued; both are stuck as long as the connection is.
  server.write(1, pattern(10), t0);
  OutputBatch b;
  server.take_output(b, SIZE_MAX);
  server.write(3, pattern(10), t0 + 1s);
  EXPECT_EQ(server.next_deadline(), t0 + limit);
  server.on_tick(t0 + limit - 1ms);
  EXPECT_EQ(server.state(1), StreamState::kEstablished);
  server.on_tick(t0 + limit);
  EXPECT_EQ(server.state(1), StreamState::kReset);
  EXPECT_EQ(server.state(3), StreamState::kEstablished);
  EXPECT_EQ(server.write(1, pattern(1), t0 + limit).ec, Errc::kWriteTimeout);
  server.on_tick(t0 + 1s + limit);
  EXPECT_EQ(server.state(3), StreamState::kReset);
  // Both were told to the peer with RST.
  auto hs = server_sends();
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_TRUE(hs[0].has(flag::kRst) && hs[1].has(flag::kRst));
  EXPECT_FALSE(server.ended());
}

// Many busy streams over a slow link: every stream keeps writing 32 KiB
// frames as soon as it may, the link carries 10 Mbit/s, and the peer grants
// window for what it received. No frame may wait anywhere near the write
// timeout (as it would if each stream could queue its whole window), and every
// stream keeps moving.
TEST_F(Fixture, BusyStreamsOnASlowLinkShareTheQueueAndNeverTimeOut) {
  constexpr std::uint32_t kStreams = 80;
  constexpr std::size_t kFrame = 32 * 1024;
  constexpr double kBytesPerSecond = 10e6 / 8;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 2 * i + 1, 0));
    ASSERT_TRUE(server.accept());
  }
  drain(server);
  const Duration limit = server.config().write_timeout;
  std::map<std::uint32_t, std::size_t> sent;
  std::size_t most_queued = 0;
  Duration longest_wait{};
  TimePoint now = t0;
  OutputBatch batch;
  std::vector<std::uint32_t> woken;
  while (now < t0 + 6 * limit) {
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      const std::uint32_t id = 2 * i + 1;
      for (;;) {
        auto [ec, room] = server.room(id);
        ASSERT_FALSE(ec) << "stream " << id << " failed: " << ec.message();
        if (room == 0) break;
        mux::Bytes f = server.frame_buffer(std::min(room, kFrame));
        ASSERT_FALSE(server.write_frame(id, f, now).ec);
      }
    }
    std::size_t queued = 0;
    server.take_output(batch, kFrame);
    for (const auto& f : batch.data) {
      longest_wait = std::max(longest_wait, now - f.queued);
      queued += f.bytes.size();
    }
    most_queued = std::max(most_queued, queued);
    // The link takes the batch at its rate; the peer then grants the window.
    now += std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(static_cast<double>(batch.bytes()) / kBytesPerSecond));
    for (const auto& f : batch.data) {
      sent[f.stream_id] += f.payload();
      to_server(frame(FrameType::kWindowUpdate, 0, f.stream_id, f.payload()));
    }
    server.on_flushed(batch.last_seq);
    server.recycle(batch);
    server.on_tick(now);
    server.take_wakeups(woken);
  }
  EXPECT_LT(longest_wait, limit / 2);
  EXPECT_EQ(sent.size(), kStreams) << "a stream never got a frame out";
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    EXPECT_EQ(server.state(2 * i + 1), StreamState::kEstablished);
  }
}

// A stream with a frame queued waits for room once the shared budget is
// used, and is woken when the writer takes frames; one with none queued may
// always queue one.
TEST_F(Fixture, QueueBudgetBlocksAndWakesStreams) {
  Config c = cfg(Role::kServer);
  c.queue_budget = 64 * 1024;
  SessionCore core(c, t0);
  for (std::uint32_t id : {1u, 3u}) {
    core.feed(frame(FrameType::kWindowUpdate, flag::kSyn, id, 0), t0);
    ASSERT_TRUE(core.accept());
  }
  drain(core);
  EXPECT_EQ(core.write(1, pattern(40 * 1024), t0).n, 40u * 1024);
  EXPECT_EQ(core.write(1, pattern(40 * 1024), t0).n, 40u * 1024);
  EXPECT_EQ(core.write(1, pattern(1), t0).ec, Errc::kWouldBlock);
  EXPECT_EQ(core.room(1).second, 0u);
  EXPECT_EQ(core.write(3, pattern(1000), t0).n, 1000u);  // its first frame
  EXPECT_EQ(core.write(3, pattern(1), t0).ec, Errc::kWouldBlock);
  std::vector<std::uint32_t> woken;
  core.take_wakeups(woken);
  OutputBatch b;
  core.take_output(b, 40 * 1024);
  core.take_wakeups(woken);
  EXPECT_EQ(woken, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_GT(core.room(1).second, 0u);
}

TEST_F(Fixture, StreamCloseTimeoutResetsAndForgets) {
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
  server.accept();
  drain(server);
  server.close_stream(1, t0);
  server.release(1, t0);
  drain(server);
  const Duration limit = server.config().stream_close_timeout;
  ASSERT_EQ(server.next_deadline(), t0 + limit);
  server.on_tick(t0 + limit - 1ms);
  EXPECT_TRUE(server.state(1));
  server.on_tick(t0 + limit);
  EXPECT_FALSE(server.state(1));
  auto hs = server_sends();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0], make_header(FrameType::kWindowUpdate, flag::kRst, 1, 0));
  EXPECT_EQ(server.stream_count(), 0u);
  // A late FIN for it is harmless.
  to_server(frame(FrameType::kWindowUpdate, flag::kFin, 1, 0));
  EXPECT_FALSE(server.ended());
}

TEST_F(Fixture, PeerFinInTimeCancelsTheCloseTimeout) {
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
  server.accept();
  server.close_stream(1, t0);
  to_server(frame(FrameType::kWindowUpdate, flag::kFin, 1, 0));
  server.release(1, t0);
  drain(server);
  EXPECT_EQ(server.stream_count(), 0u);
  EXPECT_FALSE(server.next_deadline());
}

// Streams closed and let go of wait for the peer's FIN in limited number:
// one more resets the one let go longest ago, which is forgotten at once.
// Streams still held by their owner, or closed by both sides, do not count.
TEST(MuxClosingStreams, BeyondTheCapTheOldestIsResetAndForgotten) {
  Config c = Config::with(Role::kServer, Timing{});
  c.keepalive = false;
  c.max_closing_streams = 3;
  TimePoint now{};
  SessionCore server(c, now);
  auto open_stream = [&](std::uint32_t id) {
    server.feed(frame(FrameType::kWindowUpdate, flag::kSyn, id, 0), now);
    ASSERT_TRUE(server.accept());
  };
  // Held by its owner, half-closed: not counted.
  open_stream(1);
  server.close_stream(1, now);
  // Closed by both sides, then let go: forgotten at once.
  open_stream(3);
  server.feed(frame(FrameType::kWindowUpdate, flag::kFin, 3, 0), now);
  server.release(3, now);
  EXPECT_FALSE(server.state(3));
  for (std::uint32_t id : {5u, 7u, 9u}) {
    open_stream(id);
    server.release(id, now);
    now += 1ms;
  }
  drain(server);
  EXPECT_EQ(server.stream_count(), 4u);

  open_stream(11);
  server.release(11, now);
  EXPECT_FALSE(server.state(5)) << "the one let go longest ago is forgotten";
  for (std::uint32_t id : {1u, 7u, 9u, 11u}) {
    EXPECT_EQ(server.state(id), StreamState::kLocalClose) << id;
  }
  auto hs = headers_of(drain(server));
  EXPECT_NE(
      std::find(hs.begin(), hs.end(), make_header(FrameType::kWindowUpdate, flag::kRst, 5, 0)),
      hs.end())
      << "and reset, so the peer's side ends too";
  // The peer's late frames for it are dropped without harm; a FIN that does
  // come frees a place, so the next one let go evicts nobody.
  server.feed(frame(FrameType::kData, flag::kFin, 5, 10, pattern(10)), now);
  server.feed(frame(FrameType::kWindowUpdate, flag::kFin, 7, 0), now);
  EXPECT_FALSE(server.state(7));
  open_stream(13);
  server.release(13, now);
  EXPECT_FALSE(server.ended());
  for (std::uint32_t id : {1u, 9u, 11u, 13u}) EXPECT_TRUE(server.state(id)) << id;
  EXPECT_EQ(server.stream_count(), 4u);
}

TEST_F(Fixture, ReleasedStreamDropsArrivingDataAndHoldsNoMemory) {
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
  server.accept();
  server.release(1, t0);  // half-closes and lets go
  to_server(frame(FrameType::kData, 0, 1, 1000, pattern(1000)));
  EXPECT_EQ(server.buffered(1), 0u);
  EXPECT_EQ(server.state(1), StreamState::kLocalClose);
  to_server(frame(FrameType::kWindowUpdate, flag::kFin, 1, 0));
  EXPECT_EQ(server.stream_count(), 0u);
}

TEST(MuxKeepAlive, PingsEveryIntervalAndEndsWhenUnanswered) {
  TimePoint t0{};
  Config c = Config::with(Role::kServer, Timing{});
  SessionCore s(c, t0);
  ASSERT_EQ(s.next_deadline(), t0 + 20s);
  s.on_tick(t0 + 19s);
  EXPECT_FALSE(s.has_output());
  s.on_tick(t0 + 20s);
  auto hs = headers_of(drain(s));
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0], make_header(FrameType::kPing, flag::kSyn, 0, 0));
  // Answered in time: the next ping comes 20 s after the first, with the next counter.
  s.feed(frame(FrameType::kPing, flag::kAck, 0, 0), t0 + 21s);
  EXPECT_EQ(s.pings_answered(), 1u);
  EXPECT_EQ(s.last_rtt(), 1s);
  EXPECT_EQ(s.next_deadline(), t0 + 40s);
  s.on_tick(t0 + 40s);
  hs = headers_of(drain(s));
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].length, 1u);
  // A wrong answer does not count; 10 s without the right one ends the session.
  s.feed(frame(FrameType::kPing, flag::kAck, 0, 0), t0 + 41s);
  EXPECT_EQ(s.next_deadline(), t0 + 50s);
  s.on_tick(t0 + 50s - 1ms);
  EXPECT_FALSE(s.ended());
  s.on_tick(t0 + 50s);
  EXPECT_EQ(s.error(), Errc::kKeepAliveTimeout);
}

TEST(MuxKeepAlive, AnswersPeerPingsWithTheSameValue) {
  SessionCore s(Config::with(Role::kServer, Timing{}), TimePoint{});
  s.feed(frame(FrameType::kPing, flag::kSyn, 0, 0xdeadbeef), TimePoint{});
  auto hs = headers_of(drain(s));
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0], make_header(FrameType::kPing, flag::kAck, 0, 0xdeadbeef));
}

TEST_F(Fixture, FramesSplitAnywhereAndJoinedAreUnderstood) {
  Bytes all = frame(FrameType::kWindowUpdate, flag::kSyn, 1, 0);
  Bytes d = frame(FrameType::kData, 0, 1, 300, pattern(300, 9));
  all.insert(all.end(), d.begin(), d.end());
  Bytes p = frame(FrameType::kPing, flag::kSyn, 0, 42);
  all.insert(all.end(), p.begin(), p.end());
  for (std::size_t piece : {1u, 5u, 12u, 13u, 100u}) {
    SCOPED_TRACE(piece);
    SessionCore s(cfg(Role::kServer), t0);
    for (std::size_t at = 0; at < all.size(); at += piece) {
      const std::size_t n = std::min(piece, all.size() - at);
      ASSERT_EQ(s.feed(std::span<const std::uint8_t>(all.data() + at, n), t0), n);
    }
    ASSERT_TRUE(s.accept());
    Bytes got(400);
    ASSERT_EQ(s.read(1, got).n, 300u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 300, pattern(300, 9).begin()));
    auto hs = headers_of(drain(s));
    EXPECT_NE(std::find(hs.begin(), hs.end(), make_header(FrameType::kPing, flag::kAck, 0, 42)),
              hs.end());
  }
}

TEST_F(Fixture, OpeningSideLimitsUnacknowledgedStreamsAndTimesOut) {
  for (int i = 0; i < 256; ++i) ASSERT_FALSE(client.open(t0).ec);
  EXPECT_FALSE(client.can_open());
  EXPECT_EQ(client.open(t0).ec, Errc::kStreamsExhausted);
  // An ACK frees a place; a reset stream too.
  client.feed(frame(FrameType::kWindowUpdate, flag::kAck, 1, 0), t0);
  client.feed(frame(FrameType::kWindowUpdate, flag::kRst, 3, 0), t0);
  EXPECT_FALSE(client.open(t0).ec);
  EXPECT_FALSE(client.open(t0).ec);
  EXPECT_FALSE(client.can_open());
  client.on_tick(t0 + client.config().stream_open_timeout);
  EXPECT_EQ(client.error(), Errc::kOpenTimeout);
}

TEST_F(Fixture, StreamsClosedBeforeTheirAckGiveTheirSlotBack) {
  Config c = cfg(Role::kClient);
  c.accept_backlog = 2;
  SessionCore s(c, t0);
  for (int i = 0; i < 10; ++i) {
    OpenResult o = s.open(t0);
    ASSERT_FALSE(o.ec) << i;
    s.close_stream(o.id, t0);  // a short request: FIN before the ACK comes
    s.release(o.id, t0);
    s.feed(frame(FrameType::kWindowUpdate, flag::kAck, o.id, 0), t0);
    s.feed(frame(FrameType::kWindowUpdate, flag::kFin, o.id, 0), t0);
    EXPECT_TRUE(s.can_open());
  }
  EXPECT_EQ(s.stream_count(), 0u);
}

TEST_F(Fixture, ControlFramesThePeerNeverReadsAreBounded) {
  Config c = cfg(Role::kServer);
  c.max_pending_control = 120;  // ten frames
  SessionCore s(c, t0);
  for (int i = 0; i < 10; ++i) s.feed(frame(FrameType::kPing, flag::kSyn, 0, i), t0);
  EXPECT_FALSE(s.ended());
  s.feed(frame(FrameType::kPing, flag::kSyn, 0, 10), t0);
  EXPECT_EQ(s.error(), Errc::kPeerNotReading);
}

TEST_F(Fixture, SessionEndFailsEveryStream) {
  to_server(frame(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
  server.accept();
  server.on_transport_closed(std::make_error_code(std::errc::connection_reset));
  Bytes buf(4);
  EXPECT_EQ(server.read(1, buf).ec, Errc::kConnectionLost);
  EXPECT_EQ(server.write(1, buf, t0).ec, Errc::kConnectionLost);
  EXPECT_FALSE(server.accept());
  EXPECT_FALSE(server.next_deadline());
}

}  // namespace
}  // namespace brisel::mux
