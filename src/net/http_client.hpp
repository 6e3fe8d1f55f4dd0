// The program's outbound HTTP(S) client: one blocking exchange per call, on
// libcurl with OpenSSL.
//
// Runs on the calling thread and blocks it until the answer is read, the
// deadline passes or the caller's stop token is triggered; call it from a
// worker thread, never from an io thread. Calls on different threads are
// independent (each makes its own handle); libcurl's global set-up runs once,
// on the first call.
//
// What the client does by itself:
// - The deadline covers the whole exchange: resolving, connecting, TLS, the
//   request and the answer (its body too, unless `headers_only`).
// - Proxies come from the environment as libcurl reads them (`http_proxy`,
//   `https_proxy`, `all_proxy`, `no_proxy`; upper-case `HTTP_PROXY` is
//   ignored), unless `use_env_proxy` is false.
// - Redirects are not followed unless `follow_redirects` is set; without it a
//   3xx answer is returned as it is.
// - TLS peers (and an HTTPS proxy) are verified against the program's one
//   trust store (trust_store.hpp), host name included.
// - Only http and https URLs are accepted.
// - No User-Agent is sent unless the caller sets one; libcurl adds "Accept: */*".
//   With a body, libcurl's default form Content-Type and "Expect: 100-continue"
//   are suppressed unless the caller sets those headers.
// - No signals are used (safe in a multi-threaded process).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "util/timing.hpp"

namespace brisel::net {

// Takes an answer's body piece by piece as it arrives, in place of
// `Response::body`, so that a large body is never held whole. Called on the
// exchanging thread.
struct BodySink {
  // Called once with the final answer's status, before the first piece of its
  // body (or, for an empty body, when the exchange ends). Returning false ends
  // the exchange there, successfully: the body is not read.
  std::function<bool(int status)> begin;
  // Each piece of the body, in order. An error ends the exchange at once, and
  // the exchange returns that error as it is.
  std::function<std::error_code(std::string_view piece)> write;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order; a name or value holding CR, LF or NUL fails the call.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: no body is sent
  // The whole exchange must end within it; zero or less fails at once with
  // kTimeout.
  Duration deadline{};
  // At most this many body bytes are kept; an answer with more fails with
  // kBodyTooLarge. None: no limit.
  std::optional<std::size_t> max_body;
  // Stop as soon as the first final (non-1xx) answer's headers have arrived:
  // only the status is wanted, the body is neither read nor kept. Redirects
  // are then never followed.
  bool headers_only = false;
  bool follow_redirects = false;  // at most 10 in a row, to http and https only
  bool use_env_proxy = true;
  // Requesting a stop ends the exchange at once with kAborted.
  std::stop_token stop;
  // None: the body is kept in `Response::body`. Owned by the caller; it must
  // outlive the exchange. `max_body` still bounds what it is given.
  BodySink* sink = nullptr;
};

struct Response {
  int status = 0;    // the final answer's status code
  std::string body;  // empty in `headers_only` mode
};

enum class HttpErrc {
  kBadRequest = 1,  // the URL or a header cannot be used
  kTimeout,         // the deadline passed
  kAborted,         // the stop token was triggered
  kBodyTooLarge,    // more body than `max_body`
  kTransport,       // any other failure: resolving, connecting, TLS, a broken answer
};
const std::error_category& http_category();
inline std::error_code make_error_code(HttpErrc e) {
  return {static_cast<int>(e), http_category()};
}

// Performs `req`. On success `out` holds the answer, whatever its status; on
// an error (an HttpErrc) `out` holds nothing useful.
std::error_code exchange(const Request& req, Response& out);

}  // namespace brisel::net

template <>
struct std::is_error_code_enum<brisel::net::HttpErrc> : std::true_type {};
