// The answers of the loopback control server and the checks every request
// passes, as plain values (no HTTP library in sight).
//
// Every answer after the prefix check carries the security headers, each with
// one value, in this order: Cache-Control no-store, X-Frame-Options DENY,
// X-Content-Type-Options nosniff, Referrer-Policy no-referrer, and the
// Content-Security-Policy of the page. No answer ever carries a cross-origin
// header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/http_types.hpp"

namespace brisel::control {

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers security_headers();

// A refusal: 403 "forbidden" or 404 "404 page not found" as plain text.
// `checked` says whether the request passed the Host and prefix checks (its
// answer then carries the security headers too).
HttpResponse refusal(unsigned status, bool checked);

// The checks of the control page that need no body, in order: the exact Host
// value `host` (else 404), the secret path prefix `prefix` (else 404), and
// "X-Brisel: 1" on a POST (else 403). The refusal when one fails, nullopt
// when all pass. The server runs them before it reads a body; the API runs
// the same checks on every request.
std::optional<HttpResponse> page_refusal(std::string_view host, std::string_view prefix,
                                         const HttpRequest& head);

// 200 with `content_type` (none when empty) and the security headers.
HttpResponse content(std::string_view content_type, std::string body);

// JSON text followed by a line feed, as "application/json".
HttpResponse json_answer(std::string json, unsigned status = 200);
// 400 {"error":code}.
HttpResponse error_answer(std::string_view code);
// 200 {"ok":true}.
HttpResponse ok_answer();

// The percent-decoded path of a request target (origin or absolute form),
// without its query; nullopt when the target has no path or a "%" is not
// followed by two hexadecimal digits.
std::optional<std::string> decoded_path(std::string_view target);

}  // namespace brisel::control
