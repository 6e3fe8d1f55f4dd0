/*
 * Connects to the hub and returns a WebSocket byte stream, following redirects on the way.
 * dial_hub() loops over attempt(), which makes one new connection, directly or through a proxy and
 * with TLS where the URL asks for it, and hands the link to upgrade(). The steps share one Dial:
 * its deadline and the cancel hook close the socket it points at, so that the pending step fails,
 * and why() turns that failure into a timeout or a cancellation. The pointer must therefore follow
 * the socket into the link and be cleared before the socket is destroyed.
 */
#include "hub/hub_dial.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>

#include "hub/link.hpp"
#include "hub/ws_client_stream.hpp"
#include "hub/ws_upgrade.hpp"
#include "net/deadline.hpp"
#include "net/dial.hpp"
#include "net/proxy_connect.hpp"
#include "net/resolver.hpp"

namespace brisel::hub {
namespace {

using tcp = asio::ip::tcp;
// Ten redirects are followed, so at most eleven attempts run: a redirect answered at hop 10 fails,
// as 10 + 1 > 10.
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
      case DialErrc::kTls:
        return "TLS could not be set up";
    }
    return "hub dial error";
  }
};

// The token goes along only to the host first dialled and its subdomains.
bool same_or_subdomain(const std::string& host, const std::string& first) {
  // The dot keeps lookalikes out: with first "hub.example", "eu.hub.example" matches and
  // "myhub.example" does not.
  return host == first || host.ends_with("." + first);
}

// The stream is set only when `ec` is clear; status and location are filled only with kStatus,
// which the redirect loop goes by.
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
// and the socket to abort once connected (net::dial bounds itself until then).
struct Dial {
  Dial(const DialParams& params, RunContext& r, const asio::any_io_executor& ex)
      : p(params), run(r), until(params.clock->after(params.timing.hub_handshake)) {
    if (p.resolver == nullptr) own_resolver = std::make_unique<net::Resolver>(ex);
  }
  // Both are references, so the caller must keep them alive until the dial has finished.
  const DialParams& p;
  RunContext& run;
  SteadyTime until;  // of the whole handshake, redirects included
  std::unique_ptr<net::Resolver> own_resolver;
  // Not owned; null while there is no socket that abort() may close.
  tcp::socket* socket = nullptr;
  net::Deadline deadline;

  net::Resolver& resolver() const { return p.resolver != nullptr ? *p.resolver : *own_resolver; }
  void abort() {
    if (socket != nullptr) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  }
  // The error to report when a step failed with `ec`.
  std::error_code why(std::error_code ec) const {
    // Cancellation is looked at first, so it wins when the time has run out too. `ec` may be clear
    // here, when a step succeeded just as the dial was stopped.
    if (run.cancelled()) return DialErrc::kCancelled;
    if (expired()) return DialErrc::kTimeout;
    return ec;
  }
  // Also when net::dial's own bound at the same time ended a step first.
  bool expired() const { return deadline.expired() || p.clock->now() >= until; }
  bool stopped() const { return run.cancelled() || expired(); }
};

// Takes the link over: on success it lives on in the stream, otherwise it is destroyed when this
// returns.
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
  // A refusal counts only while the dial is still wanted; once stopped, it falls through to the
  // branch that reports why, and no redirect is followed.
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
                                       p.timing.hub_close_write, p.timing.hub_close_wait, *p.clock);
  }
  // The link now belongs to the stream or is about to be destroyed, so a late timeout or
  // cancellation must not reach its socket.
  d.socket = nullptr;
  co_return out;
}

asio::awaitable<Attempt> attempt(Dial& d, const Url& url, bool send_token) {
  const DialParams& p = d.p;
  auto ex = co_await asio::this_coro::executor;
  // An upstream given by the caller wins; the environment is asked only without one.
  std::optional<Url> proxy = p.upstream ? p.upstream : proxy_for(url, p.env);
  if (proxy && proxy->scheme != "http") co_return failed(DialErrc::kProxyUnsupported);
  const Url& first_hop = proxy ? *proxy : url;
  if (first_hop.effective_port() == 0) co_return failed(DialErrc::kBadUrl);

  // A stop between two hops found no socket to close, so it has to be noticed here.
  if (d.stopped()) co_return failed(d.why(DialErrc::kCancelled));
  tcp::socket socket(ex);
  {
    net::DialRequest request;
    request.host = first_hop.host;
    request.port = first_hop.effective_port();
    request.resolver = &d.resolver();
    request.attempt_limit = p.timing.hub_dial_attempt;
    const net::DialResult dialled =
        co_await net::dial(socket, request, net::DialLimit{*p.clock, d.until, d.run});
    if (!dialled.ok() || d.stopped()) co_return failed(d.why(dialled.ec));
  }
  d.socket = &socket;
  boost::system::error_code ignored;
  // Small writes go out at once instead of being held back to be merged; failing to set this only
  // costs delay.
  socket.set_option(tcp::no_delay(true), ignored);
  if (proxy) {
    // The tunnel leads to the hub, not the proxy, and CONNECT needs the port written out.
    const std::string authority = url.url_host() + ":" + std::to_string(url.effective_port());
    const std::error_code tec = co_await net::proxy_connect(socket, *proxy, authority);
    if (tec || d.stopped()) {
      d.socket = nullptr;
      co_return failed(d.stopped() ? d.why(tec) : std::error_code(DialErrc::kProxyFailed));
    }
  }

  if (!url.tls()) {
    co_return co_await upgrade(d, make_tcp_link(std::move(socket)), url, send_token);
  }
  const std::shared_ptr<SSL_CTX> tls = make_hub_tls_context();
  if (!tls) {
    d.socket = nullptr;
    co_return failed(DialErrc::kTls);
  }
  // The link keeps its own reference to the OpenSSL context.
  std::unique_ptr<Link> link = make_tls_link(std::move(socket), tls.get(), url.host);
  // The move emptied the local socket; without this, a timeout during the TLS handshake would
  // close that one and leave the handshake waiting.
  d.socket = &link->socket();
  const std::error_code hec = co_await link->handshake();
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
  // Kept apart from `url`, which changes with each hop: a redirect to a foreign host goes without
  // the token, and one back to this host carries it again.
  const std::string first_host = url.host;

  Dial d(p, run, ex);
  // The whole handshake, redirects included, is bounded by one deadline.
  d.deadline = net::Deadline(ex, *p.clock, d.until, [&d] { d.abort(); });
  // Declared after `d`, so it is destroyed before the object its callback refers to.
  auto hook = run.on_cancel([&d] { d.abort(); });

  DialResult result;
  for (int hop = 0;; ++hop) {
    Attempt a = co_await attempt(d, url, same_or_subdomain(url.host, first_host));
    // Success and final failures leave here alike: a 401, or a 302 without a location, ends the
    // dial with kStatus and its HTTP status.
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
    // A relative location is resolved against the hop that sent it, not the first URL.
    auto next = resolve_url(url, a.location);
    if (next && next->scheme == "http") next->scheme = "ws";
    if (next && next->scheme == "https") next->scheme = "wss";
    if (!next || (next->scheme != "ws" && next->scheme != "wss")) {
      result.ec = DialErrc::kBadUrl;
      break;
    }
    // Compared with the hop just made: going from plain text to TLS is allowed, after which no hop
    // may go back.
    if (url.tls() && !next->tls()) {
      result.ec = DialErrc::kInsecureRedirect;
      break;
    }
    url = *next;
  }
  d.deadline.lift();
  // Only errors are rewritten; a stream that was finished in time is handed over as it is.
  if (result.ec && d.stopped()) result.ec = d.why(result.ec);
  co_return result;
}

}  // namespace brisel::hub
