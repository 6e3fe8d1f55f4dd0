/*
 * Asks the service for the user's earnings, converts the record from and to JSON, and caches the
 * last good one. get() reads the token and may start a thread; on that thread run_query() calls
 * the query, by default fetch_earnings(), and stores the result in `last_` for a later get().
 * `in_flight_` ties the two sides together: get() sets it, run_query() clears it and wakes
 * wait_idle(). A failed query leaves `last_` as it was.
 */
#include "app/earnings.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <system_error>

#include "net/http_client.hpp"
#include "util/text.hpp"

namespace brisel::app {
namespace {

// An answer larger than this is not an earnings record.
constexpr std::size_t kMaxEarningsBody = 1 << 20;

// Fills `out` member by member and stops at the first bad one, so a failure can leave it half
// written; the caller passes a local for that reason.
bool decode_genesis(const boost::json::value& v, Genesis& out) {
  if (!v.is_object()) return false;
  const auto& o = v.get_object();
  return json::read_int64(o, "slot", out.slot) && json::read_int64(o, "hours", out.hours) &&
         json::read_int64(o, "required", out.required) && json::read_int64(o, "taken", out.taken) &&
         json::read_int64(o, "cap", out.cap);
}

}  // namespace

bool decode_earnings(std::string_view body, EarningsDTO& out) {
  boost::json::value v;
  if (json::parse_first(body, v) || !v.is_object()) return false;
  const auto& o = v.get_object();
  EarningsDTO e;
  if (!json::read_int64(o, "score", e.score) || !json::read_number(o, "speedMbps", e.speed_mbps) ||
      !json::read_int64(o, "earnedMicro", e.earned_micro) ||
      !json::read_int64(o, "yearlyMicro", e.yearly_micro) ||
      !json::read_bool(o, "salesOpen", e.sales_open))
    return false;
  if (const auto* g = json::member(o, "genesis")) {
    Genesis genesis;
    if (!decode_genesis(*g, genesis)) return false;
    e.genesis = genesis;
  }
  out = e;
  return true;
}

void write_earnings(json::Writer& w, const EarningsDTO& e) {
  w.begin_object();
  w.key("score").integer(e.score);
  w.key("speedMbps");
  if (e.speed_mbps) {
    w.number(*e.speed_mbps);
  } else {
    w.null();
  }
  w.key("earnedMicro").integer(e.earned_micro);
  w.key("yearlyMicro").integer(e.yearly_micro);
  if (e.sales_open) w.key("salesOpen").boolean(*e.sales_open);
  if (e.genesis) {
    const Genesis& g = *e.genesis;
    w.key("genesis").begin_object();
    w.key("slot");
    if (g.slot) {
      w.integer(*g.slot);
    } else {
      w.null();
    }
    w.key("hours").integer(g.hours);
    w.key("required").integer(g.required);
    w.key("taken").integer(g.taken);
    w.key("cap").integer(g.cap);
    w.end_object();
  }
  w.end_object();
}

std::string api_base(std::string_view hub_url) {
  auto parsed = boost::urls::parse_uri(hub_url);
  if (!parsed) return {};
  try {
    boost::urls::url u(*parsed);
    std::string scheme = text::ascii_lower(u.scheme());
    if (auto p = scheme.find("wss"); p != std::string::npos) scheme.replace(p, 3, "https");
    if (auto p = scheme.find("ws"); p != std::string::npos) scheme.replace(p, 2, "http");
    u.set_scheme(scheme);
    u.set_encoded_path("");
    return std::string(u.buffer());
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<EarningsDTO> fetch_earnings(std::string_view hub_url, const std::string& token,
                                          Duration deadline, std::stop_token stop) {
  const std::string base = api_base(hub_url);
  if (base.empty()) return std::nullopt;
  net::Request req;
  req.url = base + "/api/node/me";
  req.headers = {{"Authorization", "Bearer " + token}};
  req.deadline = deadline;
  req.max_body = kMaxEarningsBody;
  req.stop = std::move(stop);
  net::Response resp;
  if (net::exchange(req, resp) || resp.status != 200) return std::nullopt;
  EarningsDTO e;
  if (!decode_earnings(resp.body, e)) return std::nullopt;
  return e;
}

EarningsCache::EarningsCache(std::string hub_url, const Timing& timing, Query query,
                             const Clock& clock)
    : interval_(timing.earnings_interval), query_(std::move(query)), clock_(clock) {
  if (!query_) {
    // The lambda holds its own hub URL and deadline, so it needs neither constructor argument
    // later; `clock_` is a reference, and that clock must outlive the cache.
    query_ = [hub = std::move(hub_url), deadline = timing.earnings_query](const std::string& token,
                                                                          std::stop_token stop) {
      return fetch_earnings(hub, token, deadline, std::move(stop));
    };
  }
}

EarningsCache::~EarningsCache() {
  // Joins without taking mu_, since run_query() needs that lock to finish, and before the members
  // that the thread uses are destroyed.
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

std::shared_ptr<const EarningsDTO> EarningsCache::get(
    const std::function<std::string()>& read_token) {
  std::lock_guard lock(mu_);
  const std::string token = read_token();
  // The comparison is strict: with an interval of 60 s and an attempt that ended at 100 s, a call
  // at 160 s starts nothing and one at 161 s does.
  if (!token.empty() && !in_flight_ &&
      (!last_attempt_ || clock_.now() - *last_attempt_ > interval_)) {
    // The previous query has already published its result under this lock;
    // its thread is at most returning, so the join is short.
    if (worker_.joinable()) worker_.join();
    in_flight_ = true;
    try {
      worker_ =
          std::jthread([this, token](const std::stop_token& stop) { run_query(token, stop); });
    } catch (const std::system_error&) {
      // No thread was started and `last_attempt_` is unchanged, so the next get() may try again
      // without waiting an interval.
      in_flight_ = false;
    }
  }
  return last_;
}

bool EarningsCache::wait_idle(Duration limit) {
  std::unique_lock lock(mu_);
  // The wait releases mu_, which run_query() needs to publish.
  return idle_.wait_for(lock, limit, [this] { return !in_flight_; });
}

void EarningsCache::run_query(const std::string& token, std::stop_token stop) {
  std::shared_ptr<const EarningsDTO> fresh;
  try {
    if (auto got = query_(token, std::move(stop))) {
      fresh = std::make_shared<const EarningsDTO>(*got);
    }
  } catch (const std::exception&) {
    // A query that throws has failed like any other.
  }
  {
    std::lock_guard lock(mu_);
    if (fresh) last_ = std::move(fresh);
    // Taken when the query ends, not when it starts: with a 60 s interval, a query that took 20 s
    // puts the next one more than 80 s after its own start.
    last_attempt_ = clock_.now();
    in_flight_ = false;
  }
  idle_.notify_all();
}

}  // namespace brisel::app
