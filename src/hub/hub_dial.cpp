#include "hub/hub_dial.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "hub/ws_client.hpp"
#include "relay/egress_policy.hpp"
#include "util/base64.hpp"

namespace brisel::hub {
namespace {

namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr int kMaxRedirects = 10;

class DialCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "hub-dial"; }
  std::string message(int ev) const override {
    switch (static_cast<DialErrc>(ev)) {
      case DialErrc::kBadUrl:
        return "bad hub URL";
      case DialErrc::kTimeout:
        return "hub handshake timed out";
      case DialErrc::kCancelled:
        return "cancelled";
      case DialErrc::kStatus:
        return "hub refused the upgrade";
      case DialErrc::kBadUpgrade:
        return "invalid upgrade answer";
      case DialErrc::kUnexpectedExtension:
        return "hub accepted an extension that was not offered";
      case DialErrc::kProxyUnsupported:
        return "unsupported proxy scheme";
      case DialErrc::kProxyFailed:
        return "proxy tunnel failed";
      case DialErrc::kTooManyRedirects:
        return "too many redirects";
      case DialErrc::kInsecureRedirect:
        return "redirect from TLS to plain text refused";
    }
    return "hub dial error";
  }
};

// The token goes along only to the host first dialled and its subdomains.
bool same_or_subdomain(const std::string& host, const std::string& first) {
  return host == first || host.ends_with("." + first);
}

struct Attempt {
  std::error_code ec;
  int status = 0;
  std::string location;
  std::unique_ptr<mux::ByteStream> stream;
};

Attempt failed(std::error_code ec) {
  Attempt a;
  a.ec = ec;
  return a;
}

// Everything one dial shares between its steps: the deadline, cancellation
// and the socket to abort.
struct Dial {
  Dial(const DialParams& params, RunContext& r, const asio::any_io_executor& ex)
      : p(params), run(r), resolver(ex) {}
  const DialParams& p;
  RunContext& run;
  tcp::resolver resolver;
  tcp::socket* socket = nullptr;
  bool timed_out = false;
  bool done = false;

  void abort() {
    resolver.cancel();
    if (socket != nullptr) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  }
  // The error to report when a step failed with `ec`.
  std::error_code why(std::error_code ec) const {
    if (run.cancelled()) return DialErrc::kCancelled;
    if (timed_out) return DialErrc::kTimeout;
    return ec;
  }
  bool stopped() const { return run.cancelled() || timed_out; }
};

asio::awaitable<std::error_code> open_tunnel(beast::tcp_stream& s, const Url& proxy,
                                             const std::string& authority) {
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.has_userinfo) {
    req +=
        "Proxy-Authorization: Basic " + base64_encode(proxy.user + ":" + proxy.password) + "\r\n";
  }
  req += "\r\n";
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), kNoThrow);
  if (wec) co_return wec;
  beast::flat_buffer buf(4096);
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the answer to CONNECT has no body
  auto [rec, rn] = co_await http::async_read_header(s, buf, parser, kNoThrow);
  if (rec) co_return DialErrc::kProxyFailed;
  // Bytes beyond the head would belong to a hub that has not spoken yet.
  if (parser.get().result_int() != 200 || buf.size() != 0) co_return DialErrc::kProxyFailed;
  co_return std::error_code{};
}

asio::awaitable<Attempt> upgrade(Dial& d, std::unique_ptr<Link> link, const Url& url,
                                 bool send_token) {
  const DialParams& p = d.p;
  d.socket = &link->socket();
  UpgradeRequest req;
  req.host = url.host_header();
  req.target = url.target;
  req.headers.emplace_back("User-Agent", p.user_agent);
  if (send_token) req.headers.emplace_back("Authorization", "Bearer " + p.token);
  UpgradeAnswer a = co_await hub::upgrade(*link, req);
  Attempt out;
  if (a.ec == UpgradeErrc::kStatus && !d.stopped()) {
    out.status = a.status;
    out.location = std::move(a.location);
    out.ec = DialErrc::kStatus;
  } else if (a.ec == UpgradeErrc::kExtension && !d.stopped()) {
    out.ec = DialErrc::kUnexpectedExtension;
  } else if (a.ec) {
    out.ec = d.stopped() ? d.why(a.ec) : std::error_code(DialErrc::kBadUpgrade);
  } else {
    out.stream = make_ws_client_stream(std::move(link), std::move(a.early),
                                       p.timing.hub_close_write, p.timing.hub_close_wait);
  }
  d.socket = nullptr;
  co_return out;
}

asio::awaitable<Attempt> attempt(Dial& d, const Url& url, bool send_token) {
  const DialParams& p = d.p;
  auto ex = co_await asio::this_coro::executor;
  std::optional<Url> proxy = p.upstream ? p.upstream : proxy_for(url, p.env);
  if (proxy && proxy->scheme != "http") co_return failed(DialErrc::kProxyUnsupported);
  const Url& first_hop = proxy ? *proxy : url;
  if (first_hop.effective_port() == 0) co_return failed(DialErrc::kBadUrl);

  auto [rec, endpoints] = co_await d.resolver.async_resolve(
      first_hop.host, std::to_string(first_hop.effective_port()), kNoThrow);
  if (rec || d.stopped()) co_return failed(d.why(rec));

  beast::tcp_stream socket(ex);
  d.socket = &socket.socket();
  auto [cec, ep] = co_await socket.async_connect(endpoints, kNoThrow);
  if (cec || d.stopped()) {
    d.socket = nullptr;
    co_return failed(d.why(cec));
  }
  socket.socket().set_option(tcp::no_delay(true));
  if (proxy) {
    const std::string authority = url.url_host() + ":" + std::to_string(url.effective_port());
    std::error_code tec = co_await open_tunnel(socket, *proxy, authority);
    if (tec || d.stopped()) {
      d.socket = nullptr;
      co_return failed(d.why(tec));
    }
  }

  tcp::socket raw = socket.release_socket();
  d.socket = &raw;
  if (!url.tls()) co_return co_await upgrade(d, make_tcp_link(std::move(raw)), url, send_token);

  ssl::context ctx(ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                  ssl::context::no_tlsv1_1);
  // Bulk relaying is bound by the cipher: offer AES-128-GCM first (hardware
  // accelerated almost everywhere), then ChaCha20, then the usual rest.
  SSL_CTX_set_ciphersuites(ctx.native_handle(),
                           "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:"
                           "TLS_AES_256_GCM_SHA384");
  SSL_CTX_set_cipher_list(ctx.native_handle(),
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DEFAULT");
  // The link keeps its own reference to the OpenSSL context.
  std::unique_ptr<Link> link = make_tls_link(std::move(raw), ctx.native_handle(), url.host);
  d.socket = &link->socket();
  std::error_code hec = co_await link->handshake();
  if (hec || d.stopped()) {
    d.socket = nullptr;
    co_return failed(d.why(hec));
  }
  co_return co_await upgrade(d, std::move(link), url, send_token);
}

}  // namespace

const std::error_category& dial_category() {
  static const DialCategory c;
  return c;
}

asio::awaitable<DialResult> dial_hub(const DialParams& p, RunContext& run) {
  auto ex = co_await asio::this_coro::executor;
  auto parsed = parse_url(p.url);
  if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss" && parsed->scheme != "http" &&
                  parsed->scheme != "https")) {
    DialResult bad;
    bad.ec = DialErrc::kBadUrl;
    co_return bad;
  }
  Url url = *parsed;
  const std::string first_host = url.host;

  // Shared with the deadline's handler, which may be queued when we return.
  auto shared = std::make_shared<Dial>(p, run, ex);
  Dial& d = *shared;
  asio::steady_timer deadline(ex, p.timing.hub_handshake);
  deadline.async_wait([shared](boost::system::error_code ec) {
    if (!ec && !shared->done) {
      shared->timed_out = true;
      shared->abort();
    }
  });
  auto hook = run.on_cancel([&d] { d.abort(); });

  DialResult result;
  for (int hop = 0;; ++hop) {
    Attempt a = co_await attempt(d, url, same_or_subdomain(url.host, first_host));
    if (a.ec != DialErrc::kStatus || a.location.empty() ||
        (a.status != 301 && a.status != 302 && a.status != 303 && a.status != 307 &&
         a.status != 308)) {
      result.ec = a.ec;
      result.http_status = a.status;
      result.stream = std::move(a.stream);
      break;
    }
    // A redirect: follow it as an HTTP client would, ws/wss taken as http/https.
    if (hop + 1 > kMaxRedirects) {
      result.ec = DialErrc::kTooManyRedirects;
      break;
    }
    auto next = resolve_url(url, a.location);
    if (next && next->scheme == "http") next->scheme = "ws";
    if (next && next->scheme == "https") next->scheme = "wss";
    if (!next || (next->scheme != "ws" && next->scheme != "wss")) {
      result.ec = DialErrc::kBadUrl;
      break;
    }
    if (url.tls() && !next->tls()) {
      result.ec = DialErrc::kInsecureRedirect;
      break;
    }
    url = *next;
  }
  deadline.cancel();
  d.done = true;
  if (result.ec && d.stopped()) result.ec = d.why(result.ec);
  co_return result;
}

}  // namespace brisel::hub
