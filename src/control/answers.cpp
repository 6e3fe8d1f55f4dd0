/*
 * Builds the control server's answers as plain values and decides which requests are refused
 * before their content matters. Every answer is put together by answer(), and the public functions
 * differ in status, type and headers. page_refusal() relies on decoded_path() to compare paths in
 * decoded form. Nothing here keeps state between calls.
 */
#include "control/answers.hpp"

#include "util/json.hpp"
#include "util/text.hpp"

namespace brisel::control {
namespace {

// The last three directives are spelled out because default-src does not cover them.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

HttpResponse answer(Headers headers, std::string_view content_type, std::string body,
                    unsigned status) {
  HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

}  // namespace

Headers security_headers() {
  return {{"Cache-Control", "no-store"},
          {"X-Frame-Options", "DENY"},
          {"X-Content-Type-Options", "nosniff"},
          {"Referrer-Policy", "no-referrer"},
          {"Content-Security-Policy", std::string(kContentSecurityPolicy)}};
}

// Any status other than 403 gets the 404 text.
HttpResponse refusal(unsigned status, bool checked) {
  HttpResponse r = answer(checked ? security_headers() : Headers{}, "text/plain; charset=utf-8",
                          status == 403 ? "forbidden\n" : "404 page not found\n", status);
  // Every refusal says nosniff; after the checks the security headers have
  // said it already, and each header has one value.
  if (!checked) r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

std::optional<HttpResponse> page_refusal(std::string_view host, std::string_view prefix,
                                         const HttpRequest& head) {
  // DNS rebinding: a page that names us under its own host name sends that
  // name here; only our exact address and port are served.
  if (!head.host || *head.host != host) return refusal(404, false);
  const std::optional<std::string> path = decoded_path(head.target);
  // The prefix is matched after decoding, so "/%61b" passes for the prefix "/ab".
  if (!path || !path->starts_with(prefix)) return refusal(404, false);
  // A browser lets a page of another origin send this header only after a preflight, which no
  // answer here grants. Other methods pass without it.
  if (head.method == "POST" && head.x_brisel != "1") return refusal(403, true);
  return std::nullopt;
}

HttpResponse content(std::string_view content_type, std::string body) {
  return answer(security_headers(), content_type, std::move(body), 200);
}

HttpResponse json_answer(std::string json, unsigned status) {
  json += '\n';
  return answer(security_headers(), "application/json", std::move(json), status);
}

HttpResponse error_answer(std::string_view code) {
  json::Writer w;
  w.begin_object().key("error").string(code).end_object();
  return json_answer(w.take(), 400);
}

HttpResponse ok_answer() {
  return json_answer(R"({"ok":true})");
}

std::optional<std::string> decoded_path(std::string_view target) {
  if (!target.starts_with('/')) {
    // Absolute form: scheme "://" authority path.
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::size_t path = target.find('/', scheme_end + 3);
    if (path == std::string_view::npos) return std::nullopt;
    target.remove_prefix(path);
  }
  // The query is cut off before decoding, so an encoded "%3F" stays part of the path.
  return text::percent_decode(target.substr(0, target.find('?')));
}

}  // namespace brisel::control
