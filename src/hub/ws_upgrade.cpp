/*
 * Performs the client's side of the WebSocket opening handshake over a Link. upgrade() sends a GET
 * with a fresh random key, reads until the parser has the whole head of the answer, and then
 * checks the status, the upgrade headers and the accept value computed from that key. A failure
 * comes back in the answer's ec, as the link's own error or as an UpgradeErrc of the category
 * defined here.
 */
#include "hub/ws_upgrade.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cstdlib>

#include "net/header_value.hpp"
#include "util/base64.hpp"

namespace brisel::hub {
namespace {

namespace http = boost::beast::http;

class UpgradeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ws-upgrade"; }
  std::string message(int ev) const override {
    switch (static_cast<UpgradeErrc>(ev)) {
      case UpgradeErrc::kBadHeaderValue:
        return "a header value holds a line break";
      case UpgradeErrc::kStatus:
        return "hub refused the upgrade";
      case UpgradeErrc::kBadAnswer:
        return "invalid upgrade answer";
      case UpgradeErrc::kExtension:
        return "hub accepted an extension that was not offered";
    }
    return "upgrade error";
  }
};

// Bounds the head the parser accepts. Past it the parser reports an error, which ends the read
// loop with kBadAnswer instead of letting buf grow on.
constexpr std::size_t kMaxAnswerHead = std::size_t{16} * 1024;

// The protocol's proof that the peer understood the request: base64 of the SHA-1 over the key and
// a fixed GUID. The key goes in as the base64 text that was sent, not as the 16 bytes behind it.
std::string accept_for(const std::string& key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const std::string in = key + std::string(kGuid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  ::EVP_Digest(in.data(), in.size(), md.data(), &len, ::EVP_sha1(), nullptr);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

// A Sec-WebSocket-Key: 16 random bytes in base64.
std::string new_key() {
  std::array<unsigned char, 16> nonce{};
  // There is no error path for a failed random source: the process ends rather than send a
  // predictable key.
  if (::RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) std::abort();
  return base64_encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
}

}  // namespace

const std::error_category& upgrade_category() {
  static const UpgradeCategory kCategory;
  return kCategory;
}

// GCC 12 takes the coroutine frame's own operator new and delete of this
// function for a mismatched pair (a false positive of its inliner).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<UpgradeAnswer> upgrade(Link& link, const UpgradeRequest& req) {
  UpgradeAnswer out;
  const std::string key = new_key();

  std::string head = "GET " + req.target + " HTTP/1.1\r\nHost: " + req.host +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                     "\r\nSec-WebSocket-Version: 13\r\n";
  // The values are already in head, but nothing has been written yet, so returning here keeps them
  // off the wire. A line break in one would start a header line of its own.
  if (!net::header_text_safe(req.host) || !net::header_text_safe(req.target)) {
    out.ec = UpgradeErrc::kBadHeaderValue;
    co_return out;
  }
  for (const auto& [name, value] : req.headers) {
    if (!net::header_text_safe(name) || !net::header_text_safe(value)) {
      out.ec = UpgradeErrc::kBadHeaderValue;
      co_return out;
    }
    head.append(name).append(": ").append(value).append("\r\n");
  }
  head += "\r\n";
  const std::array<asio::const_buffer, 1> request{asio::buffer(head)};
  if (net::IoResult w = co_await link.write(request); w.ec) {
    out.ec = w.ec;
    co_return out;
  }

  // The answer's head, read in pieces; whatever follows it is the hub's
  // first WebSocket bytes.
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kMaxAnswerHead);
  std::vector<std::uint8_t> buf;
  std::size_t used = 0;
  std::array<std::uint8_t, 4096> piece{};
  for (;;) {
    net::IoResult r = co_await link.read_some(asio::buffer(piece));
    buf.insert(buf.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(r.n));
    // Bytes are parsed before r.ec is looked at, so a read that brings both the end of the head
    // and an error still completes the head.
    if (r.n > 0) {
      boost::system::error_code pec;
      // used is the offset of the first byte the parser has not consumed. On need_more the rest
      // stays in buf and is offered again together with the next piece.
      used += parser.put(asio::buffer(buf.data() + used, buf.size() - used), pec);
      if (parser.is_header_done()) break;
      if (pec && pec != http::error::need_more) {
        out.ec = UpgradeErrc::kBadAnswer;
        co_return out;
      }
    }
    if (r.ec) {
      out.ec = r.ec;
      co_return out;
    }
  }
  const auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  if (out.status != 101) {
    // A missing Location header yields an empty string here.
    out.location = std::string(res[http::field::location]);
    out.ec = UpgradeErrc::kStatus;
    co_return out;
  }
  // Upgrade is compared without regard to case, and Connection is searched as a token list because
  // it may hold several values, such as "keep-alive, Upgrade". The accept value must match
  // exactly, since case matters in base64.
  if (!boost::beast::iequals(res[http::field::upgrade], "websocket") ||
      !http::token_list(res[http::field::connection]).exists("upgrade") ||
      res[http::field::sec_websocket_accept] != accept_for(key)) {
    out.ec = UpgradeErrc::kBadAnswer;
    co_return out;
  }
  if (res.count(http::field::sec_websocket_extensions) != 0) {
    out.ec = UpgradeErrc::kExtension;
    co_return out;
  }
  // The parser stops at the end of the head, so the rest belongs to the WebSocket stream. With 200
  // bytes in buf and a head of 180, early gets the last 20; dropping them would lose the start of
  // the first frame.
  out.early.assign(buf.begin() + static_cast<std::ptrdiff_t>(used), buf.end());
  co_return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace brisel::hub
