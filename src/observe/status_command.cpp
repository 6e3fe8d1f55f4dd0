/*
 * Finds the running instance, fetches its JSON state over loopback and turns it into text and an
 * exit status. status_command does the finding and fetching, then hands the body to status_report,
 * which needs no network and can be called on any snapshot. Members that are missing or of the
 * wrong type become empty or zero values, so a snapshot from an instance with other fields still
 * gives a report.
 */
#include "observe/status_command.hpp"

#include <boost/json/parse.hpp>
#include <cstdio>

#include "host/single_instance.hpp"
#include "net/http_client.hpp"
#include "observe/diagnosis.hpp"

namespace brisel::observe {
namespace {

// The largest answer accepted, 1 MiB (1,048,576 bytes).
constexpr std::size_t kMaxSnapshot = 1 << 20;

// Returns a reference into `o`, which must outlive it. A missing member gives a shared empty
// object, so nested lookups need no null checks and end in the defaults.
const boost::json::object& member_object(const boost::json::object& o, std::string_view key) {
  static const boost::json::object kEmpty;
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? v->get_object() : kEmpty;
}

std::string member_text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Boost.JSON stores a fraction as a double and a whole number above the int64 range as uint64, so
// both give 0 here.
std::int64_t member_int(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_int64() ? v->get_int64() : 0;
}

// Units are decimal: 1,500,000,000 gives "1.50 GB" and 2,500,000 gives "2.5 MB". Amounts under
// 50,000 bytes show as "0.0 MB".
std::string bytes_text(std::int64_t n) {
  char buf[32];
  if (n >= 1'000'000'000) {
    std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(n) / 1e9);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1e6);
  }
  return buf;
}

}  // namespace

StatusReport status_report(std::string_view snapshot, const std::filesystem::path& instance_file) {
  StatusReport r;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(snapshot, ec);
  if (ec || !v.is_object()) {
    r.exit_status = 2;
    r.text = "Brisel Node answered, but its state could not be read.\n";
    return r;
  }
  const boost::json::object& s = v.get_object();
  const boost::json::object& status = member_object(s, "status");
  const boost::json::object& diag = member_object(s, "diagnosis");
  const boost::json::object& streams = member_object(diag, "streams");
  const std::string state = member_text(status, "state");

  // Rebuilds only the part of the counts that the snapshot's diagnosis carries, so that explain
  // can word it here as it would from live counts. The other fields keep their defaults.
  agent::Counts seen;
  for (const relay::OutcomeNames& o : relay::kOutcomeNames) {
    seen.stream(o.outcome) = member_int(streams, o.member);
  }
  seen.last_failure = member_text(diag, "lastFailure");
  std::string explained;
  const std::string code = member_text(diag, "code");
  // Finds the enum value by its text, which relies on the values running from 0 without gaps and
  // on kOk being the last. An unknown code matches none, and the report then has no diagnosis
  // line.
  for (int d = 0; d <= static_cast<int>(Diagnosis::kOk); ++d) {
    if (to_string(static_cast<Diagnosis>(d)) == code) {
      explained = explain(static_cast<Diagnosis>(d), seen);
    }
  }

  std::string& t = r.text;
  t += "Brisel Node " + member_text(s, "version") + ": " + (state.empty() ? "unknown" : state);
  if (const std::string since = member_text(status, "since"); !since.starts_with("0001")) {
    t += " since " + since;
  }
  t += "\n";
  t += "Shared this session: " + bytes_text(member_int(status, "sharedBytes")) + "\n";
  t += "Connections: " + std::to_string(member_int(status, "conns")) + "\n";
  t += "Streams: " + std::to_string(seen.streams_opened()) + " opened, " +
       std::to_string(seen.streams_refused()) + " refused or failed";
  if (const std::string last = member_text(diag, "lastStreamAt"); !last.empty()) {
    t += " (last opened " + last + ")";
  }
  t += "\n";
  if (!explained.empty()) t += "Diagnosis: " + explained + "\n";
  t += "Control page: its address is the \"url\" in " + instance_file.string() + "\n";
  r.exit_status = state == "online" ? 0 : 1;
  return r;
}

StatusReport status_command(const std::filesystem::path& dir, bool json, Duration probe) {
  // The answer for every failure up to a readable response. With `json` it has no text, so a
  // script finds empty output instead of a sentence that is not JSON.
  StatusReport none{2, json ? std::string() : "Brisel Node is not running.\n"};
  const std::string url = host::running_instance(dir, probe);
  if (url.empty()) return none;
  net::Request req;
  // The path is joined without a separator, so the instance's url must end in a slash.
  req.url = url + "api/state";
  req.deadline = probe;
  req.max_body = kMaxSnapshot;
  // The instance listens on loopback; no proxy stands in between.
  req.use_env_proxy = false;
  net::Response resp;
  // exchange returns an error code, which is true on failure.
  if (net::exchange(req, resp) || resp.status != 200) return none;
  std::string_view body = resp.body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  StatusReport r = status_report(body, host::instance_file(dir));
  // The line ends were trimmed above, so exactly one newline follows the JSON. The snapshot is
  // still parsed for its exit status, and an unreadable one keeps the report's own sentence.
  if (json && r.exit_status != 2) r.text = std::string(body) + "\n";
  return r;
}

}  // namespace brisel::observe
