// One running instance per user.
//
// The running instance names its page URL in "instance.json" in the
// configuration folder: compact {"url":"http://127.0.0.1:<port>/<prefix>/"}.
// The file is a hint, never locked: a start that finds it probes the URL's
// "api/ping" and treats the instance as absent unless it answers 200. A start
// that finds a live instance asks it to show its window ("api/show") and, when
// that fails, opens its page in the default browser.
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

namespace brisel::desktop {

inline constexpr std::string_view kInstanceFileName = "instance.json";

// `dir` / "instance.json".
std::filesystem::path instance_file(const std::filesystem::path& dir);

// Writes {"url":<url>} to the instance file in `dir` (which must exist) with
// mode 0600, replacing any earlier file in one rename so that a reader sees
// the old or the new content, never a part.
std::error_code write_instance_file(const std::filesystem::path& dir, std::string_view url);

// Removes the instance file; a missing file counts as success.
std::error_code remove_instance_file(const std::filesystem::path& dir);

// The "url" member of an instance file's text; empty when the text is not one
// JSON object with only white space after it, or when "url" (matched without
// regard to letter case) is missing, null, not a string or empty.
std::string read_instance_url(std::string_view text);

// The page URL of a running instance that answers: the instance file's URL
// when GET <url>"api/ping" gets status 200 within `probe`; empty otherwise
// (no or unusable file, refused, timed out, any other status). Never fails.
std::string running_instance(const std::filesystem::path& dir,
                             Duration probe = Timing::production().instance_probe);

// Asks the instance at `url` to show its window: POST <url>"api/show" with the
// body "{}" and the headers "X-Brisel: 1" and "Content-Type: application/json".
// True only when it answers 200 within `probe`.
bool show_running(const std::string& url, Duration probe = Timing::production().instance_probe);

// Opens `url` with the desktop's default handler ("xdg-open"). The command is
// found through PATH and started without a shell, with the URL as its only
// argument; it is neither waited for nor kept as a child (a double fork hands
// it to the system's reaper). Failures are ignored.
void open_browser(const std::string& url);

// The same with another command in place of "xdg-open": a name is looked up
// through PATH, a name holding "/" is used as it is.
void open_browser(const std::string& url, const std::string& program);

}  // namespace brisel::desktop
