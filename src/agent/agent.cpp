#include "agent/agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <condition_variable>
#include <future>
#include <thread>

#include "hub/hub_dial.hpp"
#include "mux/session.hpp"
#include "relay/rate_gate.hpp"
#include "relay/relay.hpp"
#include "util/build_settings.hpp"
#include "util/run_context.hpp"
#include "util/sizes.hpp"

namespace brisel::agent {

namespace asio = boost::asio;

namespace {

class AgentCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "agent"; }
  // Internal texts, never shown to the user.
  std::string message(int ev) const override {
    switch (static_cast<AgentErrc>(ev)) {
      case AgentErrc::kRejected:
        return "the hub rejected the token: the device is unknown or was deleted";
      case AgentErrc::kPaused:
        return "the hub says the device is paused";
    }
    return "agent error";
  }
};

}  // namespace

const std::error_category& agent_category() {
  static const AgentCategory c;
  return c;
}

std::string default_hub_url() {
  return "wss://" + std::string(build::kServiceHost) + "/node/connect";
}

// ---- the agent's thread and its run ----

struct Agent::Impl {
  explicit Impl(Agent& a)
      : agent(a),
        counters(a.opts_.counters ? a.opts_.counters : std::make_shared<Counters>()),
        base_up(counters->relays.up.load(std::memory_order_relaxed)),
        base_down(counters->relays.down.load(std::memory_order_relaxed)),
        work(asio::make_work_guard(io)),
        to_hub(io.get_executor(), *a.opts_.clock, a.opts_.timing),
        from_hub(io.get_executor(), *a.opts_.clock, a.opts_.timing),
        resolver(io.get_executor(), a.opts_.resolver) {
    thread = std::thread([this] { io.run(); });
  }

  Agent& agent;
  // Before the io context: relays that never ended are destroyed with it and
  // still count themselves out.
  const std::shared_ptr<Counters> counters;
  // The bytes counted before this agent was made: its own are those after.
  const std::int64_t base_up;
  const std::int64_t base_down;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  // The bandwidth caps, shared by every relay of every session.
  relay::RateGate to_hub;
  relay::RateGate from_hub;
  // Every name lookup of the hub dial and the relays, side by side on the
  // io thread.
  net::Resolver resolver;

  // On the io thread only: what a nudge acts on.
  asio::steady_timer* backoff = nullptr;  // the run loop's wait while it waits out a backoff
  std::weak_ptr<mux::Session> online;     // the session while one is established
  bool established = false;               // the run loop's last attempt reached the hub
  // The run loop's policy while it waits out a backoff: whether a nudge ends it.
  ReconnectPolicy* backoff_policy = nullptr;

  std::atomic<std::int64_t> rtt_ns{-1};  // the current session's last round trip; -1: none
  void session_failed(std::string kind) {
    counters->session_failed(std::move(kind), agent.opts_.clock->wall_now());
  }

  // Guarded by the agent's mu_.
  std::shared_ptr<RunContext> cancel;
  std::shared_future<void> done;

  // Relay tasks still running (on the agent's thread only, read under lock).
  std::mutex tasks_mu;
  std::condition_variable_any tasks_cv;
  int tasks = 0;

  asio::awaitable<void> run(std::shared_ptr<RunContext> ctx, std::string token);
  asio::awaitable<std::error_code> session(RunContext& ctx, const std::string& token);
  asio::awaitable<void> relay_task(mux::Stream stream, std::shared_ptr<relay::Options> opts);
  asio::awaitable<void> accept_loop(std::shared_ptr<mux::Session> s);
};

asio::awaitable<void> Agent::Impl::run(std::shared_ptr<RunContext> ctx, std::string token) {
  auto ex = co_await asio::this_coro::executor;
  const Timing& t = agent.opts_.timing;
  const Clock& clock = *agent.opts_.clock;
  ReconnectPolicy policy(t);
  asio::steady_timer wake(ex);
  for (;;) {
    if (ctx->cancelled()) co_return;
    agent.set(State::kConnecting);
    const SteadyTime t0 = clock.now();
    established = false;
    const std::error_code err = co_await session(*ctx, token);
    if (ctx->cancelled()) co_return;
    SessionEnd end = SessionEnd::kOther;
    if (err == AgentErrc::kRejected) end = SessionEnd::kRejected;
    if (err == AgentErrc::kPaused) end = SessionEnd::kPaused;
    const NextStep step = policy.after_session(end, clock.now() - t0, established);
    agent.set(step.state);
    if (!step.wait) co_return;
    // The wait ends when the clock says so or the run is cancelled; a backoff
    // also ends when the machine's network changes (nudge()).
    const Alarm alarm = clock.arm(ex, clock.after(*step.wait), [&wake] { wake.cancel(); });
    auto hook = ctx->on_cancel([&wake] { wake.cancel(); });
    if (step.state == State::kRetrying) {
      backoff = &wake;
      backoff_policy = &policy;
    }
    wake.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    backoff = nullptr;
    backoff_policy = nullptr;
  }
}

asio::awaitable<std::error_code> Agent::Impl::session(RunContext& ctx, const std::string& token) {
  const Options& o = agent.opts_;
  hub::DialParams params;
  params.url = o.hub.empty() ? default_hub_url() : o.hub;
  params.token = token;
  params.user_agent = "brisel-node/" + std::string(build::kVersion);
  params.upstream = o.upstream;
  params.env = o.env;
  params.timing = o.timing;
  params.clock = o.clock;
  params.resolver = &resolver;
  hub::DialResult d = co_await hub::dial_hub(params, ctx);
  if (d.ec) {
    if (d.ec == hub::DialErrc::kStatus && d.http_status == 401) {
      counters->sessions_rejected.fetch_add(1, std::memory_order_relaxed);
      co_return AgentErrc::kRejected;
    }
    if (d.ec == hub::DialErrc::kStatus && d.http_status == 403) {
      counters->sessions_paused.fetch_add(1, std::memory_order_relaxed);
      co_return AgentErrc::kPaused;
    }
    if (!ctx.cancelled()) session_failed(failure_kind(d.ec, d.http_status, false));
    co_return d.ec;
  }
  counters->sessions_established.fetch_add(1, std::memory_order_relaxed);
  established = true;
  mux::Config config = mux::Config::with(mux::Role::kServer, o.timing);
  // Kept where any thread may read it (keepalive_rtt).
  config.on_rtt = [this](Duration rtt) {
    rtt_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(rtt).count(),
                 std::memory_order_relaxed);
  };
  auto s = mux::Session::make(std::move(d.stream), std::move(config), *o.clock);
  agent.set(State::kOnline);
  online = s;
  // Cancelling the run closes the multiplexer, which closes the WebSocket
  // connection and ends every stream and so every relay.
  auto hook = ctx.on_cancel([s] { s->close(); });
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, accept_loop(s), asio::detached);
  const std::error_code end = co_await s->run();
  online.reset();
  rtt_ns.store(-1, std::memory_order_relaxed);
  if (!ctx.cancelled()) session_failed(failure_kind(end, 0, true));
  co_return end ? end : std::error_code(mux::Errc::kSessionClosed);
}

asio::awaitable<void> Agent::Impl::accept_loop(std::shared_ptr<mux::Session> s) {
  const Options& o = agent.opts_;
  auto opts = std::make_shared<relay::Options>();
  opts->limit = o.max_conns < 1 ? sizes::kRelayLimit : o.max_conns;
  opts->timing = o.timing;
  opts->clock = o.clock;
  opts->upstream = o.upstream;
  opts->to_hub = &to_hub;
  opts->from_hub = &from_hub;
  opts->resolver = &resolver;
  opts->budget = o.budget.get();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, stream] = co_await s->accept();
    if (ec) {
      // Also when the acknowledgement could not be sent in time.
      s->close();
      co_return;
    }
    {
      std::lock_guard lock(tasks_mu);
      ++tasks;
    }
    asio::co_spawn(ex, relay_task(std::move(stream), opts), asio::detached);
  }
}

asio::awaitable<void> Agent::Impl::relay_task(mux::Stream stream,
                                              std::shared_ptr<relay::Options> opts) {
  co_await relay::handle(std::move(stream), *opts, counters->relays);
  std::lock_guard lock(tasks_mu);
  if (--tasks == 0) tasks_cv.notify_all();
}

// ---- Agent ----

Agent::Agent(Options options) : opts_(std::move(options)), impl_(std::make_unique<Impl>(*this)) {}

Agent::~Agent() {
  stop();
  {
    std::unique_lock lock(impl_->tasks_mu);
    // The relays get `agent_relay_drain` to notice the end of their session
    // before the thread is taken down.
    opts_.clock->wait_until(lock, impl_->tasks_cv, std::stop_token{},
                            opts_.clock->after(opts_.timing.agent_relay_drain),
                            [this] { return impl_->tasks == 0; });
  }
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

void Agent::start(const std::string& token) {
  stop();
  auto ctx = std::make_shared<RunContext>();
  auto done = std::make_shared<std::promise<void>>();
  {
    std::lock_guard lock(mu_);
    impl_->cancel = ctx;
    impl_->done = done->get_future().share();
  }
  asio::co_spawn(impl_->io, impl_->run(ctx, token),
                 [done](std::exception_ptr) { done->set_value(); });
}

void Agent::stop() {
  assert(std::this_thread::get_id() != impl_->thread.get_id());
  std::shared_ptr<RunContext> cancel;
  std::shared_future<void> done;
  {
    std::lock_guard lock(mu_);
    cancel = std::exchange(impl_->cancel, nullptr);
    done = std::exchange(impl_->done, {});
  }
  if (!cancel) return;
  asio::post(impl_->io, [cancel] { cancel->cancel(); });
  done.wait();
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kRejected && state_ != State::kStopped) {
      state_ = State::kStopped;
      since_ = opts_.clock->wall_now();
      changed = true;
    }
  }
  if (changed && opts_.on_state) opts_.on_state(State::kStopped);
}

Status Agent::status() const {
  std::lock_guard lock(mu_);
  Status s;
  s.state = state_.value_or(State::kStopped);
  s.since = since_;
  const relay::Counters& c = impl_->counters->relays;
  s.up_bytes = c.up.load(std::memory_order_relaxed) - impl_->base_up;
  s.down_bytes = c.down.load(std::memory_order_relaxed) - impl_->base_down;
  s.shared_bytes = s.up_bytes + s.down_bytes;
  s.conns = c.active.load(std::memory_order_relaxed);
  return s;
}

Counts Agent::counts() const {
  Counts c = impl_->counters->snapshot();
  c.keepalive_rtt = keepalive_rtt();
  return c;
}

std::optional<std::chrono::nanoseconds> Agent::keepalive_rtt() const {
  const std::int64_t rtt = impl_->rtt_ns.load(std::memory_order_relaxed);
  if (rtt < 0) return std::nullopt;
  return std::chrono::nanoseconds(rtt);
}

void Agent::set_caps(std::int64_t to_hub, std::int64_t from_hub) {
  asio::post(impl_->io, [impl = impl_.get(), to_hub, from_hub] {
    impl->to_hub.set_rate(to_hub);
    impl->from_hub.set_rate(from_hub);
  });
}

void Agent::nudge() {
  asio::post(impl_->io, [impl = impl_.get()] {
    if (impl->backoff != nullptr) {
      // Once per backoff step: a flapping interface must not hammer the hub.
      if (impl->backoff_policy->nudge()) impl->backoff->cancel();
    } else if (auto s = impl->online.lock()) {
      s->ping();
    }
  });
}

void Agent::set(State s) {
  {
    std::lock_guard lock(mu_);
    if (state_ == s) return;
    state_ = s;
    since_ = opts_.clock->wall_now();
  }
  if (opts_.on_state) opts_.on_state(s);
}

}  // namespace brisel::agent
