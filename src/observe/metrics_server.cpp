/*
 * Turns the node's figures into Prometheus text and answers them over HTTP on a loopback address.
 * parse_metrics_address checks the owner's text and yields the address that MetricsServer::start
 * listens on. For a request that passes the gate, the server calls `observe` for a new Observation
 * and metrics_text renders it, so no figures are kept here between requests. Requests may be
 * answered on several threads at once, which metrics_text allows because it writes only to its own
 * locals; `observe` must allow it too.
 */
#include "observe/metrics_server.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <charconv>
#include <sstream>

#include "control/answers.hpp"
#include "net/ip_address.hpp"
#include "util/build_settings.hpp"

namespace brisel::observe {

// A colon inside the address marks it as IPv6, and the brackets keep its own colons apart from the
// one before the port.
std::string MetricsAddress::host() const {
  const bool v6 = ip.find(':') != std::string::npos;
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

std::optional<MetricsAddress> parse_metrics_address(std::string_view text, std::string& why) {
  const std::string shown(text);
  // Set before any check, so that each early return for bad syntax already carries its reason.
  // Only the loopback refusal replaces it, and success clears it.
  why = "\"" + shown + "\" is not an address and port such as 127.0.0.1:9464";
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto end = text.find(']');
    // For "[::1]:9464" the bracket is at 4, the colon must be at 5, the host is the 3 characters
    // from 1 and the port starts at 6. For "[::1]" alone, substr at the very end gives an empty
    // view instead of throwing, and so a refusal.
    if (end == std::string_view::npos || text.substr(end + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, end - 1);
    port = text.substr(end + 2);
  } else {
    // Without brackets only one colon may appear. "::1:9464" splits at its last colon, but the
    // rest, "::1", still holds colons, so it is refused: nothing tells where such an address ends
    // and its port begins.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos ||
        text.substr(0, colon).find(':') != std::string_view::npos) {
      return std::nullopt;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The whole port text must be digits: "9464x" stops early and an empty port is an error. "70000"
  // fits in `n` and is caught by the range, while a number too large for `n` sets `ec`. Port 0 is
  // refused, since it would ask the system to pick a port.
  if (ec != std::errc{} || end != port.data() + port.size() || n == 0 || n > 65535) {
    return std::nullopt;
  }
  const auto ip = net::IpAddress::parse(host);
  if (!ip) return std::nullopt;
  if (!ip->is_loopback()) {
    why = "\"" + shown +
          "\" is not a loopback address: metrics are served only on 127.0.0.1 "
          "(or another 127.x.x.x address) or [::1]";
    return std::nullopt;
  }
  why.clear();
  return MetricsAddress{std::string(host), static_cast<std::uint16_t>(n)};
}

std::string metrics_text(const Observation& o) {
  using prometheus::BuildCounter;
  using prometheus::BuildGauge;
  // The registry lives for one call, so every counter starts at 0 and a single Increment by the
  // running total gives that total. In a lasting registry, totals of 100 and then 150 would read
  // 250 on the second call.
  prometheus::Registry r;
  // Raises a negative figure to 0, since a Prometheus counter must not go down; the quota and cap
  // gauges use it as well.
  const auto count = [](double n) { return n > 0 ? n : 0.0; };

  auto& state = BuildGauge()
                    .Name("brisel_node_state")
                    .Help("1 for the agent's current state, 0 for the others")
                    .Register(r);
  // Every listed state gets a series, so a state that has ended reads 0 instead of vanishing. A
  // state added to the enum must be added here too, or all the series read 0 while it lasts.
  for (const auto s : {agent::State::kStopped, agent::State::kConnecting, agent::State::kOnline,
                       agent::State::kRetrying, agent::State::kPaused, agent::State::kRejected}) {
    state.Add({{"state", std::string(agent::to_string(s))}}).Set(s == o.status.state ? 1 : 0);
  }
  // Unlike the state, only the current code has a series: when the diagnosis changes, the old
  // label is absent from the next text.
  BuildGauge()
      .Name("brisel_node_diagnosis")
      .Help("1 for what holds the node back now (ok when nothing does)")
      .Register(r)
      .Add({{"code", std::string(to_string(o.diagnosis))}})
      .Set(1);

  auto& bytes = BuildCounter()
                    .Name("brisel_node_relayed_bytes_total")
                    .Help("Bytes relayed since the program started, by direction")
                    .Register(r);
  bytes.Add({{"direction", "to_hub"}}).Increment(count(static_cast<double>(o.relayed.up)));
  bytes.Add({{"direction", "from_hub"}}).Increment(count(static_cast<double>(o.relayed.down)));

  BuildGauge()
      .Name("brisel_node_active_relays")
      .Help("Relays open now")
      .Register(r)
      .Add({})
      .Set(static_cast<double>(o.status.conns));

  auto& streams = BuildCounter()
                      .Name("brisel_node_streams_total")
                      .Help("Streams the hub opened, by outcome")
                      .Register(r);
  const agent::Counts& d = o.seen;
  // One series per row of the shared outcome table, zeros included. status_report walks the same
  // table, but under each row's `member` name instead of its `label`.
  for (const relay::OutcomeNames& n : relay::kOutcomeNames) {
    streams.Add({{"outcome", std::string(n.label)}})
        .Increment(count(static_cast<double>(d.stream(n.outcome))));
  }

  auto& sessions = BuildCounter()
                       .Name("brisel_node_hub_sessions_total")
                       .Help("Hub sessions, by outcome")
                       .Register(r);
  const std::array<std::pair<const char*, std::int64_t>, 4> ends{{
      {"established", d.sessions_established},
      {"rejected", d.sessions_rejected},
      {"paused", d.sessions_paused},
      {"failed", d.sessions_failed},
  }};
  for (const auto& [name, n] : ends) {
    sessions.Add({{"outcome", name}}).Increment(count(static_cast<double>(n)));
  }

  auto& paused = BuildGauge()
                     .Name("brisel_node_paused")
                     .Help("1 for the owner's term that pauses sharing now, 0 for the others")
                     .Register(r);
  for (const terms::PauseReason reason : terms::kPauseReasons) {
    // An empty `pause` equals no reason, so every series reads 0 while nothing pauses sharing.
    paused.Add({{"reason", std::string(terms::to_string(reason))}}).Set(o.pause == reason ? 1 : 0);
  }
  BuildGauge()
      .Name("brisel_node_quota_bytes")
      .Help("The data quota for the current period, both directions (0: none)")
      .Register(r)
      .Add({})
      .Set(count(static_cast<double>(o.quota_bytes)));
  BuildGauge()
      .Name("brisel_node_quota_used_bytes")
      .Help("Bytes relayed in the quota's current period, both directions")
      .Register(r)
      .Add({})
      .Set(count(static_cast<double>(o.quota_used_bytes)));
  auto& caps = BuildGauge()
                   .Name("brisel_node_cap_bytes_per_second")
                   .Help("The bandwidth cap, by direction (0: none)")
                   .Register(r);
  caps.Add({{"direction", "to_hub"}}).Set(count(static_cast<double>(o.cap_up_bytes_per_second)));
  caps.Add({{"direction", "from_hub"}})
      .Set(count(static_cast<double>(o.cap_down_bytes_per_second)));

  // With no round trip measured the metric is left out, because a 0 would read as an instant
  // answer.
  if (d.keepalive_rtt) {
    BuildGauge()
        .Name("brisel_node_keepalive_rtt_seconds")
        .Help("Round trip of the last keep-alive ping to the hub")
        .Register(r)
        .Add({})
        .Set(std::chrono::duration<double>(*d.keepalive_rtt).count());
  }
  BuildGauge()
      .Name("brisel_node_uptime_seconds")
      .Help("Seconds since the program started")
      .Register(r)
      .Add({})
      .Set(std::chrono::duration<double>(o.uptime).count());
  // A sample's value can only be a number, so the version travels as a label on a constant 1.
  BuildGauge()
      .Name("brisel_node_build_info")
      .Help("The running version")
      .Register(r)
      .Add({{"version", std::string(build::kVersion)}})
      .Set(1);

  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, r.Collect());
  return out.str();
}

// Listening comes first, because the Host values to accept need the port the server really has.
// The gate and the handler are then handed over together, and the returned object owns the server.
// On failure `observe` is never called.
std::unique_ptr<MetricsServer> MetricsServer::start(const MetricsAddress& at, const Timing& timing,
                                                    std::function<Observation()> observe,
                                                    std::error_code& ec) {
  auto server = control::HttpServer::listen_at(at.ip, at.port, timing, ec);
  if (!server) return nullptr;
  const std::string port = std::to_string(server->port());
  const std::string v6 = at.ip.find(':') != std::string::npos ? "[" + at.ip + "]" : at.ip;
  // The full Host values accepted, port included; for "::1" on 9464 they are "[::1]:9464" and
  // "localhost:9464". The comparison below is exact, so a Host without the port is refused.
  const std::array<std::string, 2> hosts{v6 + ":" + port, "localhost:" + port};
  // Decided on the request line and Host alone: no body is ever read.
  server->serve(
      [observe = std::move(observe)](const control::HttpRequest&) {
        return control::content("text/plain; version=0.0.4; charset=utf-8",
                                metrics_text(observe()));
      },
      [hosts](const control::HttpRequest& req) -> std::optional<control::HttpResponse> {
        const bool host_ok = req.host && (*req.host == hosts[0] || *req.host == hosts[1]);
        // The query is cut off before comparing: "/metrics?x=1" counts as "/metrics". Without a
        // "?", find gives npos and substr keeps the whole target.
        const std::string_view path = req.target.substr(0, req.target.find('?'));
        // A wrong Host, method or path all get the same 404, so the answer does not tell which of
        // them failed.
        if (!host_ok || req.method != "GET" || path != "/metrics") {
          return control::refusal(404, true);
        }
        // No refusal: the request goes on to the handler above.
        return std::nullopt;
      });
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(server)));
}

}  // namespace brisel::observe
