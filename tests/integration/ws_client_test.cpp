// The node's WebSocket client end against a hand-written hub on loopback:
// the opening handshake and its refusals, bytes that arrive with the answer,
// pings answered, masked messages, and both ways of closing.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "hub/link.hpp"
#include "hub/ws_client_stream.hpp"
#include "hub/ws_upgrade.hpp"
#include "support/test_files.hpp"
#include "util/base64.hpp"

namespace brisel::hub {
namespace {

using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;
using asio::awaitable;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
// Errors come back as values beside the result instead of being thrown, so a test can expect them
// and the coroutine runs on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The proof RFC 6455 asks of a server: SHA-1 over the client's key and a fixed GUID, in base64.
// The 20-byte digest becomes 28 characters.
std::string accept_for(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md.data(), &len, EVP_sha1(), nullptr);
  // Only the first len bytes are the digest; the array is sized for the longest one OpenSSL knows.
  return base64_encode(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

// An unmasked frame as a hub sends it, its length in the shortest form.
std::string frame(std::uint8_t first, const std::string& payload) {
  // The first byte carries the FIN bit and the opcode: 0x82 is a whole binary message, 0x81 text,
  // 0x88 a close, 0x89 a ping.
  std::string f(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  // Up to 125 the length is the second byte itself, and its top bit, the mask flag, stays clear.
  // 300 is sent as 126, 0x01, 0x2c.
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    // 70000 does not fit 16 bits: 127 and then eight bytes, highest first, ending in 01 11 70.
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  return f + payload;
}

// The hub's side of one connection, written out by hand.
struct Hub {
  explicit Hub(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  // Once this is set, `sock` has been moved into it, so reads and writes have to go through the
  // TLS stream.
  std::unique_ptr<ssl::stream<tcp::socket>> tls;  // set for a TLS hub
  std::string buf;
  std::string request;

  // Appends what arrives next to `buf`; false at the end of the connection.
  awaitable<bool> read_more() {
    std::array<char, 65536> piece{};
    std::tuple<boost::system::error_code, std::size_t> r;
    if (tls) {
      r = co_await tls->async_read_some(asio::buffer(piece), kTuple);
    } else {
      r = co_await sock.async_read_some(asio::buffer(piece), kTuple);
    }
    // Appended before the error is looked at, so bytes that come with it are not lost.
    buf.append(piece.data(), std::get<1>(r));
    co_return !std::get<0>(r);
  }
  // Takes only the request head out of `buf`. Anything behind the blank line stays there for
  // next_frame().
  awaitable<void> read_request() {
    while (buf.find("\r\n\r\n") == std::string::npos) {
      if (!co_await read_more()) break;
    }
    const std::size_t n = buf.find("\r\n\r\n") + 4;
    request = buf.substr(0, n);
    buf.erase(0, n);
  }
  std::string key() const {
    const auto at = request.find("Sec-WebSocket-Key: ");
    // 19 is the length of "Sec-WebSocket-Key: "; the value runs from there to the end of the line.
    return request.substr(at + 19, request.find("\r\n", at) - at - 19);
  }
  // `bytes` is only referenced during the write. A temporary made in the caller's co_await
  // expression lives until that expression is done, so it may be passed directly.
  awaitable<void> send(const std::string& bytes) {
    if (tls) {
      co_await asio::async_write(*tls, asio::buffer(bytes), kTuple);
    } else {
      co_await asio::async_write(sock, asio::buffer(bytes), kTuple);
    }
  }
  // One masked frame from the node: opcode and unmasked payload.
  awaitable<std::pair<int, std::string>> next_frame() {
    // Waits until `buf` holds at least n bytes and consumes none, so the offsets below stay valid
    // until the erase at the end.
    auto need = [&](std::size_t n) -> awaitable<void> {
      while (buf.size() < n) {
        const bool more = co_await read_more();
        EXPECT_TRUE(more);
        if (!more) co_return;
      }
    };
    co_await need(2);
    // Through uint8_t because char may be signed: a byte such as 0x82 would otherwise turn
    // negative.
    const auto b0 = static_cast<std::uint8_t>(buf[0]);
    const auto b1 = static_cast<std::uint8_t>(buf[1]);
    EXPECT_NE(b1 & 0x80, 0) << "frames from a client are masked";
    // The length without the mask bit. 126 and 127 are not lengths but say that 2 or 8 length
    // bytes follow.
    std::size_t len = b1 & 0x7f;
    std::size_t at = 2;
    if (len == 126) {
      co_await need(4);
      // For a 303-byte message these are 0x01 and 0x2f, and the mask starts at offset 4.
      len = (static_cast<std::uint8_t>(buf[2]) << 8) | static_cast<std::uint8_t>(buf[3]);
      at = 4;
    } else if (len == 127) {
      co_await need(10);
      len = 0;
      for (int i = 2; i < 10; ++i)
        len = (len << 8) | static_cast<std::uint8_t>(buf[static_cast<std::size_t>(i)]);
      at = 10;
    }
    // The four mask bytes stand between header and payload: 303 bytes of payload need 4 + 4 + 303
    // = 311 bytes in `buf`.
    co_await need(at + 4 + len);
    std::string payload = buf.substr(at + 4, len);
    // Each byte is XORed with the mask byte at its index modulo 4, which undoes the client's
    // masking.
    for (std::size_t i = 0; i < len; ++i)
      payload[i] = static_cast<char>(payload[i] ^ buf[at + i % 4]);
    // Removes this frame alone; the start of a next one may already be in `buf`.
    buf.erase(0, at + 4 + len);
    co_return std::pair{b0 & 0x0f, payload};
  }
};

// `extra` goes in before the blank line, so each header in it has to bring its own line end.
std::string switching(const std::string& key, const std::string& extra = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept_for(key) + "\r\n" + extra + "\r\n";
}

// The TLS settings of both ends, for a run over TLS.
struct Tls {
  // References only: the contexts have to outlive run().
  ssl::context& hub;
  ssl::context& node;
};

// Runs `hub` against a node side `node` on one loopback connection, over TLS
// when `tls` is given (both sides' handshakes done before they start).
void run(const std::function<awaitable<void>(Hub&)>& hub,
         const std::function<awaitable<void>(std::unique_ptr<Link>)>& node,
         const Tls* tls = nullptr) {
  // Both ends are coroutines on this one context, run by the calling thread, so the counter and
  // the tests' captured variables need no lock.
  asio::io_context io;
  // Port 0 picks a free port; the node side asks the acceptor for it.
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Counts the ends that ran to completion. A side that still waits when time is up leaves it
  // below 2, and the test fails instead of hanging.
  int done = 0;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto [ec, s] = co_await acc.async_accept(kTuple);
        Hub h(std::move(s));
        if (tls != nullptr) {
          h.tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(h.sock), tls->hub);
          auto [hec] = co_await h.tls->async_handshake(ssl::stream_base::server, kTuple);
          EXPECT_FALSE(hec) << hec.message();
        }
        co_await hub(h);
        ++done;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        tcp::socket s(io);
        co_await s.async_connect(acc.local_endpoint(), kTuple);
        std::unique_ptr<Link> link =
            tls == nullptr ? make_tcp_link(std::move(s))
                           : make_tls_link(std::move(s), tls->node.native_handle(), "127.0.0.1");
        // For TLS this is the counterpart of the hub's async_handshake above; both have to be
        // running for either to finish.
        const std::error_code hec = co_await link->handshake();
        EXPECT_FALSE(hec) << hec.message();
        if (!hec) co_await node(std::move(link));
        ++done;
      },
      asio::detached);
  // Returns as soon as both coroutines are done; the 20 seconds are only the upper limit.
  io.run_for(20s);
  EXPECT_EQ(done, 2);
}

// The values the first test looks for in the request the hub receives.
UpgradeRequest request() {
  UpgradeRequest r;
  r.host = "hub.test";
  r.target = "/node/connect";
  r.headers = {{"Authorization", "Bearer bn_x"}, {"User-Agent", "test"}};
  return r;
}

// The node's upgrade and its byte stream; null (and a failure) when refused.
awaitable<std::unique_ptr<mux::ByteStream>> open_stream(std::unique_ptr<Link> link,
                                                        Duration bound) {
  UpgradeAnswer a = co_await upgrade(*link, request());
  EXPECT_FALSE(a.ec) << a.ec.message();
  if (a.ec) co_return nullptr;
  // Bytes that were read together with the answer are passed on. Without them a message sent right
  // behind the 101 would be lost.
  co_return make_ws_client_stream(std::move(link), std::move(a.early), bound, bound);
}

// What read_into() hands out, gathered.
struct Collected {
  std::string got;
  // The callback holds `this`, so a Collected has to stay where it was made: a copy would still
  // append to the original.
  const mux::ByteStream::Take take = [this](std::span<const std::uint8_t> p) {
    got.append(p.begin(), p.end());
  };
};

TEST(WsClient, EarlyBytesPingsMaskedMessagesAndTheHubsClose) {
  run(
      [](Hub& h) -> awaitable<void> {
        co_await h.read_request();
        EXPECT_NE(h.request.find("GET /node/connect HTTP/1.1\r\n"), std::string::npos);
        EXPECT_NE(h.request.find("Authorization: Bearer bn_x\r\n"), std::string::npos);
        EXPECT_NE(h.request.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
        // The answer, a message and a ping in one write: the message and the
        // ping arrive with the answer.
        co_await h.send(switching(h.key()) + frame(0x82, "early") + frame(0x89, "p1"));
        // The pong has to come before the node's own message, which next_frame() reads after it.
        auto [op1, pong] = co_await h.next_frame();
        EXPECT_EQ(op1, 0xA);
        EXPECT_EQ(pong, "p1");
        auto [op2, msg] = co_await h.next_frame();
        EXPECT_EQ(op2, 0x2);
        // The node's two buffers arrive as one message.
        EXPECT_EQ(msg, std::string(300, 'a') + "bcd");
        // A ping while the node is only reading is answered all the same.
        co_await h.send(frame(0x89, "p2"));
        auto [op4, pong2] = co_await h.next_frame();
        EXPECT_EQ(op4, 0xA);
        EXPECT_EQ(pong2, "p2");
        // The payload of a close is its code, high byte first: 0x03e9 is 1001.
        co_await h.send(frame(0x88, "\x03\xe9"));  // 1001
        auto [op3, echo] = co_await h.next_frame();
        EXPECT_EQ(op3, 0x8);
        // The node answers the close with the same code.
        EXPECT_EQ(echo, "\x03\xe9");
      },
      [](std::unique_ptr<Link> link) -> awaitable<void> {
        auto stream = co_await open_stream(std::move(link), 1s);
        if (!stream) co_return;
        Collected c;
        Bytes scratch(1024);
        EXPECT_FALSE(co_await stream->read_into(asio::buffer(scratch), c.take));
        EXPECT_EQ(c.got, "early");
        // Together 303 bytes, past the 125 that fit the short form, so the 16-bit length is used
        // as well.
        std::string a300(300, 'a'), bcd = "bcd";
        // The buffers are mutable because the payload is masked in place; their text is not to be
        // relied on after the write.
        std::array<asio::mutable_buffer, 2> bufs{asio::buffer(a300), asio::buffer(bcd)};
        mux::IoResult w = co_await stream->write(bufs);
        EXPECT_FALSE(w.ec);
        // Counts payload bytes only, not the frame header.
        EXPECT_EQ(w.n, 303u);
        // The hub's close with 1001 is the end of the stream, not an error.
        const std::error_code end = co_await stream->read_into(asio::buffer(scratch), c.take);
        // Boost's eof is converted first, since the stream reports a std::error_code.
        EXPECT_EQ(end, std::error_code(boost::system::error_code(asio::error::eof)));
        co_await stream->shutdown();
        stream->abort();
      });
}

TEST(WsClient, OurCloseWaitsForTheHubsAnswer) {
  run(
      [](Hub& h) -> awaitable<void> {
        co_await h.read_request();
        co_await h.send(switching(h.key()));
        auto [op, payload] = co_await h.next_frame();
        EXPECT_EQ(op, 0x8);
        EXPECT_EQ(payload, "\x03\xe8");  // 1000
        co_await h.send(frame(0x88, "\x03\xe8"));
        std::array<char, 16> rest{};
        // After the closing handshake there is nothing left to read, so an error here, of whatever
        // kind, is the end of the connection.
        auto [ec, n] = co_await h.sock.async_read_some(asio::buffer(rest), kTuple);
        EXPECT_TRUE(ec) << "the node drops the connection after the handshake";
      },
      [](std::unique_ptr<Link> link) -> awaitable<void> {
        auto stream = co_await open_stream(std::move(link), 5s);
        if (!stream) co_return;
        const auto t0 = std::chrono::steady_clock::now();
        co_await stream->shutdown();
        stream->abort();
        // 5 s is also the bound given to the stream, so a shutdown that merely ran into its limit
        // would not pass.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "ended by the hub's answer";
      });
}

// Run twice, because the hub's close can reach the node before it has sent its own or only
// afterwards. Both orders have to end in a complete closing handshake.
TEST(WsClient, TextMessageClosesWith1003AndTheHubsCloseIsStillAwaited) {
  for (bool together : {true, false}) {
    run(
        [&](Hub& h) -> awaitable<void> {
          co_await h.read_request();
          const std::string text = frame(0x81, "hello");
          const std::string close = frame(0x88, "\x03\xe8");
          std::string answer = switching(h.key()) + frame(0x82, "bin") + text;
          // In one write with the text message, so the close may already be buffered when the node
          // refuses the text.
          if (together) answer += close;
          co_await h.send(answer);
          auto [op, payload] = co_await h.next_frame();
          EXPECT_EQ(op, 0x8);
          // 0x03eb is 1003, the code for a kind of data the endpoint does not accept.
          EXPECT_EQ(payload, "\x03\xeb");  // 1003
          if (!together) co_await h.send(close);
        },
        [](std::unique_ptr<Link> link) -> awaitable<void> {
          auto stream = co_await open_stream(std::move(link), 5s);
          if (!stream) co_return;
          Collected c;
          Bytes scratch(1024);
          std::error_code ec = co_await stream->read_into(asio::buffer(scratch), c.take);
          EXPECT_TRUE(ec);
          EXPECT_EQ(c.got, "bin") << "binary bytes before the text message are kept";
          const auto t0 = std::chrono::steady_clock::now();
          co_await stream->shutdown();
          stream->abort();
          EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "ended by the hub's close";
        });
  }
}

// Byte i is (131 * i + seed) mod 256: seed 1 starts 1, 132, 7. As 131 is odd, 256 neighbouring
// bytes all differ, so a loss or shift of fewer bytes than that shows.
std::string text_pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) & 0xff);
  return s;
}

TEST(WsClient, OverTlsBulkBothWaysArrivesIntact) {
  const test::TempDir dir("wscert");
  const std::string cmd =
      std::string("/bin/bash '") + BRISEL_MAKE_CERT + "' '" + dir.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ssl::context hub_ctx(ssl::context::tls_server);
  hub_ctx.use_certificate_chain_file((dir / "server.pem").string());
  hub_ctx.use_private_key_file((dir / "server.key").string(), ssl::context::pem);
  ssl::context node_ctx(ssl::context::tls_client);
  // The throwaway CA is the only one loaded here, so the handshake depends on it and not on the
  // system's store.
  node_ctx.load_verify_file((dir / "ca.pem").string());
  const Tls tls{hub_ctx, node_ctx};
  // The sizes choose the length forms: 70000 and 1 MiB need the 64-bit one, 300 the 16-bit one.
  // The seeds tell the three parts apart.
  const std::string down = text_pattern(70000, 1) + text_pattern(1 << 20, 2) + text_pattern(300, 3);
  const std::string up = text_pattern(1 << 20, 4);
  run(
      [&](Hub& h) -> awaitable<void> {
        co_await h.read_request();
        // The first message follows the answer in the same write, so part of it may reach the node
        // as early bytes.
        co_await h.send(switching(h.key()) + frame(0x82, down.substr(0, 70000)));
        // The second message is the 1 MiB part; the third starts at 70000 + 1048576 = 1118576 and
        // holds the last 300 bytes.
        co_await h.send(frame(0x82, down.substr(70000, 1 << 20)) +
                        frame(0x82, down.substr(70000 + (1 << 20))));
        auto [op, payload] = co_await h.next_frame();
        EXPECT_EQ(op, 0x2);
        EXPECT_TRUE(payload == up) << "the node's message arrived changed";
        auto [cop, code] = co_await h.next_frame();
        EXPECT_EQ(cop, 0x8);
        co_await h.send(frame(0x88, "\x03\xe8"));
      },
      [&](std::unique_ptr<Link> link) -> awaitable<void> {
        auto stream = co_await open_stream(std::move(link), 5s);
        if (!stream) co_return;
        Collected c;
        // Smaller than the 1 MiB message, so a message has to be handed out in pieces.
        Bytes scratch(256 * 1024);
        // Counts bytes, not messages. An error ends the loop early, and the comparison below then
        // tells how much had arrived.
        while (c.got.size() < down.size()) {
          if (co_await stream->read_into(asio::buffer(scratch), c.take)) break;
        }
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(c.got == down) << "got " << c.got.size() << " of " << down.size() << " bytes";
        // One message from four buffers, masked in place.
        std::string copy = up;
        // 262144 bytes each. The last buffer takes whatever the division leaves over. They are cut
        // from a copy because the hub compares with `up`, which masking must not change.
        const std::size_t q = copy.size() / 4;
        std::array<asio::mutable_buffer, 4> bufs{
            asio::buffer(copy.data(), q), asio::buffer(copy.data() + q, q),
            asio::buffer(copy.data() + 2 * q, q),
            asio::buffer(copy.data() + 3 * q, copy.size() - 3 * q)};
        mux::IoResult w = co_await stream->write(bufs);
        EXPECT_FALSE(w.ec);
        co_await stream->shutdown();
        stream->abort();
      },
      &tls);
}

// Each answer differs from a valid one in a way of its own, and the error has to name that way.
TEST(WsClient, RefusedAndInvalidAnswers) {
  struct Case {
    const char* what;
    // Gets the key the node sent, so a case can give the right accept value and be wrong
    // elsewhere.
    std::function<std::string(const std::string& key)> answer;
    UpgradeErrc want;
  };
  const Case cases[] = {
      {"403",
       [](const std::string&) {
         return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
       },
       UpgradeErrc::kStatus},
      {"wrong accept", [](const std::string&) { return switching("not-the-key"); },
       UpgradeErrc::kBadAnswer},
      {"no upgrade header",
       [](const std::string& k) {
         // The accept value is right here; only the Upgrade header is absent.
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: "
                "Upgrade\r\nSec-WebSocket-Accept: " +
                accept_for(k) + "\r\n\r\n";
       },
       UpgradeErrc::kBadAnswer},
      {"extension",
       [](const std::string& k) {
         // The request offered no extension, so an answer that selects one is refused even though
         // the rest is valid.
         return switching(k, "Sec-WebSocket-Extensions: permessage-deflate\r\n");
       },
       UpgradeErrc::kExtension},
      {"garbage", [](const std::string&) { return std::string("SSH-2.0-x\r\n\r\n"); },
       UpgradeErrc::kBadAnswer},
  };
  for (const auto& c : cases) {
    // Filled by the node's coroutine and read after run() has returned.
    int status = 0;
    run(
        [&](Hub& h) -> awaitable<void> {
          co_await h.read_request();
          co_await h.send(c.answer(h.key()));
        },
        [&](std::unique_ptr<Link> link) -> awaitable<void> {
          UpgradeAnswer a = co_await upgrade(*link, request());
          EXPECT_EQ(a.ec, c.want) << c.what << ": " << a.ec.message();
          status = a.status;
        });
    if (c.want == UpgradeErrc::kStatus) {
      EXPECT_EQ(status, 403);
    }
  }
  // A header value that would split the request is never sent.
  run([](Hub&) -> awaitable<void> { co_return; },
      [](std::unique_ptr<Link> link) -> awaitable<void> {
        UpgradeRequest r = request();
        // Written out, this value would end its line and start a second header.
        r.headers.emplace_back("Authorization", "Bearer x\r\nX-Evil: 1");
        UpgradeAnswer a = co_await upgrade(*link, r);
        // The hub's side returns without reading or answering, so the error has to come from the
        // node's own check of the request.
        EXPECT_EQ(a.ec, UpgradeErrc::kBadHeaderValue);
      });
}

}  // namespace
}  // namespace brisel::hub
