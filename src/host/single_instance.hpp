// One running instance per user.
//
// The running instance names its page URL in "instance.json" in the
// configuration folder: compact {"url":"http://127.0.0.1:<port>/<secret>/"}.
// The file is a hint, never locked, and may outlive a crash, when any local
// process may bind its port. So a start that finds it never trusts an answer
// from that port: it asks the instance to prove that it knows the secret,
// without sending it (GET "/api/instance?nonce=<fresh random>", outside the
// secret path, answered with a keyed hash of the nonce), and treats anything
// but the right proof as no instance. Only a proven instance is sent requests
// under the secret path: "api/show", to bring its window forward; when that
// fails, its page is opened in the default browser through a file only the
// user can read, so that the secret never appears on a command line.
//
// The functions hold no state and may run on any thread; they block for at
// most the probe limit given (each request counts from connecting until the
// answer's headers). Requests go straight to the URL, never through a proxy.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/timing.hpp"

namespace brisel::host {

inline constexpr std::string_view kInstanceFileName = "instance.json";
// The page that forwards the browser to a running instance's page URL.
inline constexpr std::string_view kOpenPageFileName = "open-page.html";
// Where a running instance proves itself; served outside the secret path.
inline constexpr std::string_view kInstanceProofPath = "/api/instance";

// `dir` / "instance.json".
std::filesystem::path instance_file(const std::filesystem::path& dir);

// Writes {"url":<url>} to the instance file in `dir` (which must exist) with
// mode 0600, replacing any earlier file in one rename so that a reader sees
// the old or the new content, never a part.
std::error_code write_instance_file(const std::filesystem::path& dir, std::string_view url);

// Removes the instance file, and the page that forwarded a browser to this
// instance (it names a URL that ends with the instance); a missing file
// counts as success.
std::error_code remove_instance_file(const std::filesystem::path& dir);

// The "url" member of an instance file's text; empty when the text is not one
// JSON object with only white space after it, or when "url" (matched without
// regard to letter case) is missing, null, not a string or empty.
std::string read_instance_url(std::string_view text);

// The origin ("http://127.0.0.1:<port>") and the secret of a page URL
// "<origin>/<secret>/"; false when `url` has another form.
bool split_page_url(std::string_view url, std::string& origin, std::string& secret);

// Whether `nonce` has the form a probe sends: 32 to 128 lower-case
// hexadecimal digits.
bool valid_nonce(std::string_view nonce);

// What an instance whose page URL holds `secret` answers to `nonce`: 64
// lower-case hexadecimal digits of HMAC-SHA256, keyed with the secret, over a
// fixed label and the nonce. Anyone may ask for it; it tells nothing of the
// secret.
std::string instance_proof(std::string_view secret, std::string_view nonce);

// Whether `answer` is the proof for `nonce` under `secret` (compared in
// constant time).
bool check_instance_proof(std::string_view secret, std::string_view nonce, std::string_view answer);

// The page URL of a running instance that proves itself: the instance file's
// URL when GET <origin>"/api/instance?nonce=<fresh nonce>" gets status 200
// and the right proof within `probe`; empty otherwise (no or unusable file,
// refused, timed out, another status, a wrong proof). The secret is never
// sent. Never fails.
std::string running_instance(const std::filesystem::path& dir,
                             Duration probe = Timing::production().instance_probe);

// Whether anything at all answers HTTP at the instance file's address within
// `probe` (the proof's request, any status, any body; the secret is never
// sent). For waiting while a previous version goes away, which may be one
// that cannot prove itself; never a reason to trust the answer.
bool instance_answers(const std::filesystem::path& dir,
                      Duration probe = Timing::production().instance_probe);

// Asks the instance at `url` to show its window: POST <url>"api/show" with the
// body "{}" and the headers "X-Brisel: 1" and "Content-Type: application/json".
// True only when it answers 200 within `probe`.
bool show_running(const std::string& url, Duration probe = Timing::production().instance_probe);

// Opens a running instance's page URL in the default browser without putting
// it on a command line (any local user can read those): writes a page that
// forwards to it, "open-page.html" in `dir` (which must exist) with mode
// 0600, and opens that file's absolute path with this system's opener
// (host/browser.hpp). Nothing is opened when the file cannot be written.
void open_page(const std::filesystem::path& dir, const std::string& url);

// The same with `program` in place of the system's opener, as
// open_browser(url, program) takes it.
void open_page(const std::filesystem::path& dir, const std::string& url,
               const std::string& program);

}  // namespace brisel::host
