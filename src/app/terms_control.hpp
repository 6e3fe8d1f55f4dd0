// The owner's terms at work: decides the current quota period (the usage
// meter counts it), holds the quota by the byte budget the relays draw from,
// pauses and resumes sharing by the quota, the schedule and the machine's
// conditions (on battery, a metered connection: terms/decide.hpp decides),
// and sets the bandwidth caps every agent runs with.
//
// The count is the usage meter's (usage/meter.hpp), read at every look. The
// quota is held by the bytes
// themselves: the budget (relay/byte_budget.hpp) is set to what the period
// has left whenever the quota or the period changes, every relay takes what
// it moves from it, and the relay that finds it spent wakes this unit at
// once, which pauses sharing; nobody has to look at the figures for that,
// and no timer samples them. A budget found spent counts as the quota
// reached.
//
// The meter saves the count at its own cadence; this unit has it saved at
// once when the quota is reached and at a period's turn. A new period starts
// from zero; counts recorded for a period that overlaps the current one (the
// owner moved the period's start) stay.
//
// It looks again when the terms change, when the budget is found spent, when
// the decision's next change is due (a window starts or ends, a period
// turns), at least every `terms_recheck` (the wall clock
// may have been set forward or back, which no steady timer sees), and when
// kicked (the machine woke from sleep, which steady clocks do not count on
// Linux, or its conditions changed). Every deadline is re-armed once it has passed, whether or not
// there was anything to do: an idle node looks about once a minute.
//
// Threading: a thread of its own waits on the clock; every method may be
// called from any thread. Lock order: this unit's lock before NodeControl's
// `mu_` and the meter's; NodeControl's changes (which take `ops_mu_`) are called with no lock
// of this unit held. The budget's callback only takes this unit's `mu_`.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "app/node_control.hpp"
#include "net/clock.hpp"
#include "terms/decide.hpp"
#include "terms/terms.hpp"
#include "usage/meter.hpp"
#include "util/timing.hpp"

namespace brisel::app {

class TermsControl {
 public:
  // Sets the caps and decides once (both before the agent is first started)
  // and starts its thread. `node` and `meter` must outlive it.
  TermsControl(NodeControl& node, usage::Meter& meter, const Clock& clock, Timing timing);
  ~TermsControl();
  TermsControl(const TermsControl&) = delete;
  TermsControl& operator=(const TermsControl&) = delete;

  // Applies `c` to the terms (terms::apply: a refused change returns its
  // terms::Errc and changes nothing), saves them (NodeControl::set_terms: a
  // failed save returns its error and changes nothing) and acts on them at
  // once: the caps apply, a pause begins or ends before this returns.
  std::error_code change(const terms::Change& c);

  // Looks again now (the machine woke from sleep). Returns at once.
  void kick();

  // The machine's conditions changed (the platform's power watch tells):
  // kept, and looked at again by the unit's thread at once. Returns at once,
  // so the watch's thread never waits for an agent to stop.
  void set_conditions(const terms::Conditions& c);
  // Looks again on the calling thread: a pause the conditions call for has
  // begun when this returns.
  void recheck() { run_step(false); }

  struct View {
    terms::Terms terms;
    usage::Traffic used;  // in the current period
    terms::Period period;
    std::optional<TermsPause> pause;
  };
  // The current figures, the bytes relayed up to now included. A read: the
  // quota reached is acted on by the budget's wake, not by whoever looks.
  View view();

 private:
  struct Step {
    std::optional<TermsPause> pause;
    bool save = false;  // the meter's record, at once
  };
  // Reads the count and decides; the caller holds mu_.
  Step look(bool save_now);
  // Sets the budget's allowance when the quota or the period has changed
  // since it was last set; the caller holds mu_.
  void set_budget(const usage::PeriodUsage& used);
  // One look and what it calls for; called with no lock held.
  void run_step(bool save_now);
  void loop(const std::stop_token& stop);

  NodeControl& node_;
  usage::Meter& meter_;
  const Clock& clock_;
  const Timing timing_;

  std::mutex change_mu_;  // one change at a time, before step_mu_
  std::mutex step_mu_;    // one step at a time, before mu_
  std::mutex mu_;         // guards what follows
  std::condition_variable_any cv_;
  bool kicked_ = false;
  std::optional<std::pair<std::int64_t, std::string>> budget_for_;  // quota, period's first day
  terms::Decision decision_;
  terms::Terms terms_;
  terms::Conditions conditions_;
  std::jthread thread_;
};

}  // namespace brisel::app
