/*
 * Performs one blocking HTTP exchange by driving a libcurl easy handle through a multi handle on
 * the calling thread. The request is checked and translated into options first, then a loop
 * alternates between moving data and waiting, and a stop request can wake that wait. Callbacks run
 * inside the loop and share one state record: they count and store the body or pass it to the
 * sink, and note why they cut a transfer short. That note matters afterwards, because libcurl
 * reports every short count as the same write error, and some of those endings are successes.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "net/header_value.hpp"
#include "net/trust_store.hpp"
#include "util/text.hpp"

namespace brisel::net {
namespace {

// Concurrent first callers wait for the one set-up to finish. A failed set-up is not tried again:
// `ok` stays false and each later exchange that gets this far ends in kTransport.
bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// State shared with libcurl's callbacks during one exchange.
struct Transfer {
  const Request* req = nullptr;
  CURL* easy = nullptr;
  std::string body;
  std::size_t received = 0;  // body bytes taken so far
  bool too_large = false;
  bool sink_began = false;     // the sink's begin() has been called
  bool sink_declined = false;  // ... and it did not want the body
  std::error_code sink_error;
  int header_status = 0;  // status of the answer whose headers are being read
  bool headers_done = false;
};

// libcurl passes one whole header line per call, for interim 1xx answers as well as the final one.
// Each status line overwrites `header_status`, so a blank line is judged by the status of the
// answer it closes.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK", "HTTP/2 200"
    const auto sp = line.find(' ');
    int status = 0;
    // For "HTTP/1.1 200 OK" the space is at 8, so digits are read from 9 and give 200. Without a
    // space the loop does not run and the status is 0. The test against 1000 keeps the number
    // below 10000 however many digits follow.
    for (std::size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
         i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) && status < 1000; ++i)
      status = status * 10 + (line[i] - '0');
    t.header_status = status;
    return len;
  }
  // The blank line after a "100 Continue" fails the last test, so reading goes on to the final
  // answer.
  if (t.req->headers_only && (line == "\r\n" || line == "\n") && t.header_status >= 200) {
    t.headers_done = true;
    // A short count makes libcurl end the transfer before any body is read.
    return 0;
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // The piece that would cross the limit is refused whole: with a limit of 10 and 8 bytes taken, a
  // piece of 5 makes 13, and none of it is stored or given to the sink.
  if (t.req->max_body && t.received + len > *t.req->max_body) {
    t.too_large = true;
    return 0;
  }
  t.received += len;
  BodySink* sink = t.req->sink;
  if (sink == nullptr) {
    t.body.append(data, len);
    return len;
  }
  if (!t.sink_began) {
    t.sink_began = true;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    // Returning 0 for a piece makes libcurl fail with a write error; the flag lets exchange()
    // recognise this one as a success.
    if (!sink->begin(static_cast<int>(status))) {
      t.sink_declined = true;
      return 0;
    }
  }
  if (std::error_code ec = sink->write(std::string_view(data, len))) {
    t.sink_error = ec;
    return 0;
  }
  return len;
}

// A non-zero return makes libcurl give up with CURLE_ABORTED_BY_CALLBACK, which becomes kAborted.
// This catches a stop that comes while curl_multi_perform is at work rather than waiting.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  return t.req->stop.stop_requested() ? 1 : 0;
}

// Lets a stop request interrupt the wait in curl_multi_poll at once.
struct WakeMulti {
  CURLM* multi;
  // Runs on whichever thread requests the stop; curl_multi_wakeup is the multi call that libcurl
  // allows from another thread.
  void operator()() const noexcept { curl_multi_wakeup(multi); }
};

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Meant for what is left once exchange() has dealt with the sink's own error, a declined body and
// a headers-only ending, so of the deliberate write errors only the size limit has to be told
// apart here.
HttpErrc map_result(CURLcode rc, const Transfer& t) {
  switch (rc) {
    case CURLE_WRITE_ERROR:
      return t.too_large ? HttpErrc::kBodyTooLarge : HttpErrc::kTransport;
    // libcurl raises this by itself when the announced length is above the limit, before on_body
    // has seen a byte.
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrc::kBodyTooLarge;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrc::kTimeout;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrc::kAborted;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrc::kBadRequest;
    default:
      return HttpErrc::kTransport;
  }
}

}  // namespace

const std::error_category& http_category() {
  class Category : public std::error_category {
   public:
    const char* name() const noexcept override { return "brisel.http"; }
    std::string message(int ev) const override {
      switch (static_cast<HttpErrc>(ev)) {
        case HttpErrc::kBadRequest:
          return "request cannot be sent";
        case HttpErrc::kTimeout:
          return "deadline passed";
        case HttpErrc::kAborted:
          return "aborted";
        case HttpErrc::kBodyTooLarge:
          return "answer body too large";
        case HttpErrc::kTransport:
          return "transport failure";
      }
      return "HTTP error";
    }
  };
  // Error categories are compared by address, so there must be a single instance for codes to
  // compare equal.
  static const Category kCategory;
  return kCategory;
}

std::error_code exchange(const Request& req, Response& out) {
  out = {};
  // The URL goes to libcurl as a C string, which a NUL would cut short, and a space in the method
  // would split the request line in the wrong place.
  if (req.url.empty() || req.url.find('\0') != std::string::npos || req.method.empty() ||
      !header_text_safe(req.method) || req.method.find(' ') != std::string::npos)
    return HttpErrc::kBadRequest;
  // The cast rounds towards zero, so a deadline under one millisecond ends here as kTimeout. It
  // must not reach libcurl, where a timeout of 0 means no timeout.
  const auto deadline_ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.deadline);
  if (deadline_ms.count() <= 0) return HttpErrc::kTimeout;
  if (req.stop.stop_requested()) return HttpErrc::kAborted;
  if (!global_init()) return HttpErrc::kTransport;

  bool has_content_type = false;
  bool has_expect = false;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // curl_slist_append copies the line and returns the list's head, or null with the old list
  // untouched and still owned by `headers`. On success ownership is released before the reset,
  // which would otherwise free the list that `l` belongs to.
  auto add_header = [&headers](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l == nullptr) return false;
    (void)headers.release();
    headers.reset(l);
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || !header_text_safe(name) || name.find(':') != std::string::npos ||
        !header_text_safe(value))
      return HttpErrc::kBadRequest;
    has_content_type = has_content_type || text::iequals(name, "Content-Type");
    has_expect = has_expect || text::iequals(name, "Expect");
    // libcurl reads "Name:" as "remove this header"; "Name;" sends it empty.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    if (!add_header(line)) return HttpErrc::kTransport;
  }
  if (req.body) {
    // An empty value after the colon removes libcurl's own header.
    if ((!has_content_type && !add_header("Content-Type:")) ||
        (!has_expect && !add_header("Expect:")))
      return HttpErrc::kTransport;
  }

  // `headers` is declared before this handle and so outlives it, as it must: libcurl keeps a
  // pointer to the list instead of a copy.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return HttpErrc::kTransport;
  CURL* e = easy.get();
  Transfer t;
  t.req = &req;
  t.easy = e;

  bool set_ok = true;
  // One failure keeps `set_ok` false for good, so a single check after the last option covers them
  // all.
  auto set = [&set_ok](CURLcode rc) { set_ok = set_ok && rc == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, req.url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline_ms.count())));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress));
  set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t));
  // The program's one trust store, not the bundle libcurl was built with.
  const TrustStore trust = default_trust_store();
  set(curl_easy_setopt(e, CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str()));
  set(curl_easy_setopt(e, CURLOPT_CAPATH, trust.dir.empty() ? nullptr : trust.dir.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, trust.dir.empty() ? nullptr : trust.dir.c_str()));
  // A proxy's answer to CONNECT must not be taken for the server's headers.
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  // This works on an announced length; on_body does the counting when the answer announces none.
  if (req.max_body)
    set(curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*req.max_body)));
  if (!req.use_env_proxy) set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
  if (req.follow_redirects && !req.headers_only) {
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L));
    set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  }
  if (headers) set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()));
  // libcurl does not copy the body, so `req.body` must stay unchanged until the transfer ends. The
  // explicit size lets the body hold NUL bytes.
  if (req.body) {
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req.body->size())));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data()));
    // Setting the body has already chosen POST; this replaces only the method's name, and the body
    // is still sent.
    if (req.method != "POST") set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str()));
  } else if (req.method == "HEAD") {
    set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else if (req.method != "GET") {
    set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str()));
  }
  if (!set_ok) return HttpErrc::kBadRequest;

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return HttpErrc::kTransport;
  bool aborted = false;
  bool multi_failed = false;
  {
    // Destroyed at the end of this block, before the multi handle is. Its destructor waits for a
    // callback running on another thread, so no wake-up can touch a handle that is already freed.
    std::optional<std::stop_callback<WakeMulti>> wake;
    if (req.stop.stop_possible()) wake.emplace(req.stop, WakeMulti{multi.get()});
    // Ends when the transfer does; libcurl enforces the deadline.
    for (;;) {
      if (req.stop.stop_requested()) {
        aborted = true;
        break;
      }
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        multi_failed = true;
        break;
      }
      if (running == 0) break;
      // One second is only the longest wait: socket activity, libcurl's own timers or a wake-up
      // end it earlier.
      if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        multi_failed = true;
        break;
      }
    }
  }
  CURLcode rc = CURLE_OK;
  bool done = false;
  int queued = 0;
  // The multi interface reports a transfer's result only through this queue, which has to be read
  // before the handle is removed. Without a message for this handle `done` stays false.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      rc = msg->data.result;
      done = true;
    }
  }
  curl_multi_remove_handle(multi.get(), e);
  if (aborted) return HttpErrc::kAborted;
  if (multi_failed || !done) return HttpErrc::kTransport;

  // on_header cut the transfer on purpose, so the write error that follows counts as success here.
  if (req.headers_only && t.headers_done && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR)) {
    out.status = t.header_status;
    return {};
  }
  // Checked before map_result, which would turn the sink's own error into kTransport.
  if (t.sink_error) return t.sink_error;
  long status = 0;
  if (rc == CURLE_WRITE_ERROR && t.sink_declined) {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    out.status = static_cast<int>(status);
    return {};
  }
  if (rc != CURLE_OK) return map_result(rc, t);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  // An empty body never reaches on_body, so the sink learns the status here. Its reply is ignored,
  // as there is no body left to skip.
  if (req.sink != nullptr && !t.sink_began) (void)req.sink->begin(out.status);
  if (!req.headers_only) out.body = std::move(t.body);
  return {};
}

}  // namespace brisel::net
