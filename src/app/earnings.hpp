// The user's earnings as the service reports them, and the cache that keeps
// the last answer so that building a snapshot never waits on the network.
//
// The service is asked with GET api_base(hub URL) + "/api/node/me" and the
// header "Authorization: Bearer <device token>"; the answer counts only with
// status 200 and a body whose first JSON value decodes. Amounts are in
// millionths of USDT.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "net/clock.hpp"
#include "util/json.hpp"
#include "util/timing.hpp"

namespace brisel::app {

// The node's standing in the genesis-operator scheme.
struct Genesis {
  std::optional<std::int64_t> slot;  // the genesis number once one is held
  std::int64_t hours = 0;            // hours online counted so far
  std::int64_t required = 0;         // hours online required for a spot
  std::int64_t taken = 0;            // spots taken
  std::int64_t cap = 0;              // number of spots

  bool operator==(const Genesis&) const = default;
};

// For the optional members, absent differs from zero.
struct EarningsDTO {
  std::int64_t score = 0;            // the node's IP score
  std::optional<double> speed_mbps;  // measured speed, megabits per second
  std::int64_t earned_micro = 0;     // earned so far
  std::int64_t yearly_micro = 0;     // estimated per year
  std::optional<bool> sales_open;    // false while the service's proxy sales are paused
  std::optional<Genesis> genesis;

  bool operator==(const EarningsDTO&) const = default;
};

// Decodes the first JSON value of `body`, which must be an object; whatever
// follows it is ignored. Member names match without regard to letter case (an
// exact spelling wins), unknown members are ignored, null reads as absent (and
// absent integers as 0). "score", "earnedMicro", "yearlyMicro" and the members
// of "genesis" must be JSON integers that fit 64 bits ("slot" may be null);
// "speedMbps" may be any number. Any member of the wrong type fails the whole
// decode. On failure `out` is left untouched.
bool decode_earnings(std::string_view body, EarningsDTO& out);

// Writes `e` as one object with the members "score", "speedMbps" (null when
// absent), "earnedMicro", "yearlyMicro", "salesOpen" (left out when absent),
// "genesis" (left out when absent; its "slot" null when absent, then "hours",
// "required", "taken", "cap").
void write_earnings(json::Writer& w, const EarningsDTO& e);

// The service's base URL for the hub's WebSocket URL: the scheme's first "wss"
// becomes "https", then its first "ws" becomes "http"; the path is emptied;
// user information, host, port, query and fragment stay. Empty when `hub_url`
// is not an absolute URL.
std::string api_base(std::string_view hub_url);

// One earnings query as the service expects it, on the calling thread, within
// `deadline`; nullopt on any failure (no base URL, transport, time-out, stop
// requested, status other than 200, a body that does not decode).
std::optional<EarningsDTO> fetch_earnings(std::string_view hub_url, const std::string& token,
                                          Duration deadline, std::stop_token stop = {});

// The last good earnings answer, refreshed in the background while something
// asks for it.
//
// One cache serves the whole process. get() is cheap and never waits on the
// network: it hands out the last answer and, when a query is due, starts one
// on a thread that the cache owns. A query is due when the token is not empty,
// no query is in flight, and more than `interval` has passed since the last
// attempt ended (the first attempt is always due). A failed query keeps the
// previous answer; success or failure, the next one waits a full interval.
// A published answer is never changed, so callers may keep the pointer.
//
// Lock order: the cache's lock comes before the application's; get() calls
// `read_token` while holding the cache's lock, and the query thread takes the
// cache's lock only to publish its result, never while calling the query.
// The destructor stops a query in flight (through its stop token) and joins
// its thread.
class EarningsCache {
 public:
  // Runs on the query thread; returns the answer or nullopt on failure, and
  // should end promptly once `stop` is requested.
  using Query =
      std::function<std::optional<EarningsDTO>(const std::string& token, std::stop_token stop)>;
  // `timing` gives the interval and the query's deadline; the interval is
  // measured on `clock`. An empty `query` asks the service for `hub_url`
  // with fetch_earnings().
  explicit EarningsCache(std::string hub_url, const Timing& timing = Timing::production(),
                         Query query = {}, const Clock& clock = system_clock());
  ~EarningsCache();
  EarningsCache(const EarningsCache&) = delete;
  EarningsCache& operator=(const EarningsCache&) = delete;

  // The last answer (null when there is none yet); starts a query when one is
  // due. `read_token` returns the stored device token; it is called once,
  // under the cache's lock.
  std::shared_ptr<const EarningsDTO> get(const std::function<std::string()>& read_token);

  // Waits until no query is in flight, at most `limit`; true when none is.
  bool wait_idle(Duration limit);

 private:
  void run_query(const std::string& token, std::stop_token stop);

  const Duration interval_;
  Query query_;
  const Clock& clock_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::shared_ptr<const EarningsDTO> last_;
  std::optional<SteadyTime> last_attempt_;  // none: never
  bool in_flight_ = false;
  std::jthread worker_;  // the current or last query; joined before the next starts
};

}  // namespace brisel::app
